#pragma once
// A look at whether a database file changed: SQLite's data version, asked of a connection of its
// own that never writes, so that every commit (by the pool's connections or another process's)
// is one it sees.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"

namespace kyv::todo::db {

class Conn;

class ChangeWatch {
public:
    // `path` as the pool opened it (DB::path).
    explicit ChangeWatch(std::string path);
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // A number that moves whenever a change was committed to the file since the last answer;
    // only comparable with this watch's own answers. The connection opens on the first call.
    Result<int64_t> Version();

private:
    std::string path_;
    std::mutex mu_;
    std::unique_ptr<Conn> conn_;
};

}  // namespace kyv::todo::db
