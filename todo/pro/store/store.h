#pragma once
// The extension's own records, in tables beginning "pro_" of the shared database, one store per
// area: settings (settings.h), chat conversations and deliveries (chat.h), the request journal
// (journal.h), the brief history (briefs.h) and execution epochs (epochs.h). A subsystem that keeps
// records of its own adds an area: a header and class with its table declarations, a member here
// and its migration in AutoMigrate. No cache and no lock of its own: competing writers are
// separated by transactions, inserts that do nothing on conflict, and conditional updates of
// which exactly one wins.
#include <memory>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "todo/db/db.h"
#include "todo/pro/store/briefs.h"
#include "todo/pro/store/chat.h"
#include "todo/pro/store/epochs.h"
#include "todo/pro/store/journal.h"
#include "todo/pro/store/settings.h"

namespace kyv::todo::pro::store {

inline constexpr std::string_view kNotInitialized = "pro store is not initialized";

// The settings key of the proxy settings.
inline constexpr std::string_view kNetworkProxyKey = "network_proxy";

class Store {
public:
    // A store without a database fails every operation with "pro store is not initialized".
    explicit Store(std::shared_ptr<db::DB> db, Clock* clock = &SystemClock::instance());

    // Every area's tables, in one transaction.
    Status AutoMigrate();
    // The same in the caller's transaction.
    static Status Migrate(db::Tx& tx);
    const std::shared_ptr<db::DB>& DB() const { return db_; }

private:
    std::shared_ptr<db::DB> db_;

public:
    Settings settings;
    Chat chat;
    Journal journal;
    Briefs briefs;
    Epochs epochs;
};

}  // namespace kyv::todo::pro::store
