/*
 * Ties a temporary folder and the database inside it to one object's lifetime, and runs a test's
 * SQL in read or write transactions on that database. Failures become non-fatal gtest
 * expectations, so the test carries on after them. The query helpers dereference `db`, so they
 * need an init that succeeded.
 */
#pragma once
// A database made by the real start-up's init in a private temporary folder, with helpers to look
// at its rows, for the sync package's tests.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "todo/db/db.h"
#include "todo/db/init.h"

namespace kyv::todo::pro::sync::testing {

class Database {
public:
    Database() {
        // Process id plus count keeps folders apart, both between programs running at once and
        // within one: process 42 gets kyv-sync-42-0, then kyv-sync-42-1.
        static int counter = 0;
        dir_ = std::filesystem::temp_directory_path() /
               ("kyv-sync-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // Process ids come round again, so an earlier run may have left this folder; its rows must
        // not reach the new database.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        auto opened = db::InitializeDBAt(dir_.string(), "stable");
        EXPECT_TRUE(opened) << opened.error().message;
        if (opened) db = *opened;
    }
    ~Database() {
        // `db` is null when init failed. Closing comes before the files are removed.
        if (db) (void)db->Close();
        std::filesystem::remove_all(dir_);
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

    // The first column of every row, as text ("NULL" for NULL).
    std::vector<std::string> Column(std::string_view sql, const db::Values& args = {}) {
        std::vector<std::string> out;
        auto st = db->ReadTx([&](db::Tx& tx) {
            return tx.Query(sql, args, [&](const db::Row& r) -> Status {
                out.push_back(r.IsNull(0) ? "NULL" : r.Text(0));
                return ok();
            });
        });
        EXPECT_TRUE(st) << st.error().message;
        return out;
    }
    std::string One(std::string_view sql, const db::Values& args = {}) {
        auto c = Column(sql, args);
        // No rows and an empty text both give "", while a NULL gives "NULL".
        return c.empty() ? "" : c.front();
    }
    void Exec(std::string_view sql, const db::Values& args = {}) {
        auto st = db->WriteTx([&](db::Tx& tx) -> Status {
            KYV_TRY(tx.Exec(sql, args));
            return ok();
        });
        EXPECT_TRUE(st) << st.error().message;
    }

    std::shared_ptr<db::DB> db;

private:
    std::filesystem::path dir_;
};

}  // namespace kyv::todo::pro::sync::testing
