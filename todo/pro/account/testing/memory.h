/*
 * Keeps settings rows and credentials in maps, so code written against KV and SecretOps runs
 * without a database or a system credential store. A test prepares failures and contents directly
 * on the two structs, and Row, Get and Set work even while failures are switched on. Each object
 * has one mutex that its methods take, but the public maps and flags are unguarded when touched
 * from outside.
 */
#pragma once
// In-memory stand-ins for the account package's tests: the settings rows and the credential
// store, each counting writes and able to fail.
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "todo/pro/account/client.h"
#include "todo/pro/account/manager.h"

namespace kyv::todo::pro::account::testing {

struct MemKV final : KV {
    std::mutex mu;
    std::map<std::string, std::string> rows;
    int writes = 0;
    bool fail_writes = false;
    // A missing key reads as an empty string without an error, just like a stored empty value.
    // fail_writes has no effect here.
    Result<std::string> GetSetting(std::string_view key) override {
        std::lock_guard lk(mu);
        auto it = rows.find(std::string(key));
        return it == rows.end() ? std::string() : it->second;
    }
    Status SetSetting(std::string_view key, std::string_view value) override {
        std::lock_guard lk(mu);
        // A refused write leaves the row and the count untouched.
        if (fail_writes) return fail("disk full");
        ++writes;
        rows[std::string(key)] = std::string(value);
        return ok();
    }
    std::string Row(const std::string& key) {
        std::lock_guard lk(mu);
        return rows.count(key) ? rows[key] : std::string();
    }
};

struct MemSecrets {
    std::mutex mu;
    std::map<std::string, std::string> items;
    std::string fail_text;  // every operation fails with it when set

    // The closures capture this, so the object must outlive the returned SecretOps and its copies.
    SecretOps Ops() {
        SecretOps o;
        o.save = [this](std::string_view e, std::string_view v) -> Status {
            std::lock_guard lk(mu);
            if (!fail_text.empty()) return fail(fail_text);
            items[std::string(e)] = std::string(v);
            return ok();
        };
        o.get = [this](std::string_view e) -> Result<std::string> {
            std::lock_guard lk(mu);
            if (!fail_text.empty()) return fail(fail_text);
            auto it = items.find(std::string(e));
            return it == items.end() ? std::string() : it->second;
        };
        o.del = [this](std::string_view e) -> Status {
            std::lock_guard lk(mu);
            if (!fail_text.empty()) return fail(fail_text);
            // Erasing an absent entry also succeeds.
            items.erase(std::string(e));
            return ok();
        };
        return o;
    }
    std::string Get(const std::string& e) {
        std::lock_guard lk(mu);
        return items.count(e) ? items[e] : std::string();
    }
    void Set(const std::string& e, std::string v) {
        std::lock_guard lk(mu);
        items[e] = std::move(v);
    }
};

}  // namespace kyv::todo::pro::account::testing
