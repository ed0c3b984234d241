/*
 * Gives the areas one shared database and clock and creates their tables in a single transaction;
 * Epochs has no migration because its counters are settings rows.
 */
#include "todo/pro/store/store.h"

namespace kyv::todo::pro::store {

// db_ is declared before the areas, so it is set when they copy it.
Store::Store(std::shared_ptr<db::DB> db, Clock* clock)
    : db_(std::move(db)), settings(db_, clock), chat(db_, clock), journal(db_, clock), briefs(db_, clock), epochs(db_, clock) {}

Status Store::AutoMigrate() {
    if (!db_) return fail(std::string(kNotInitialized));
    return db_->WriteTx(Migrate);
}

Status Store::Migrate(db::Tx& tx) {
    KYV_TRY(Settings::Migrate(tx));
    KYV_TRY(Chat::Migrate(tx));
    KYV_TRY(Journal::Migrate(tx));
    KYV_TRY(Briefs::Migrate(tx));
    return ok();
}

}  // namespace kyv::todo::pro::store
