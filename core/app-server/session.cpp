/*
 * Keeps the open product sessions by id and supersedes those of older epochs. Inserting refuses an
 * epoch below the newest recorded for the scope, closes that scope's older sessions, then enters
 * the new one. The public methods take the table's lock; CloseLocked relies on its caller holding
 * it.
 */
#include "core/app-server/session.h"

namespace kyv::core::app_server {

std::string ScopeKey(const ProductScope& s) {
    Json key = Json::array({s.product, s.environment, s.principal, s.resource});
    return json::Write(key);
}

std::shared_ptr<ProductSession> SessionTable::get(const std::string& id, const ProductScope& scope) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || !(it->second->scope == scope) || it->second->cancelled->load()) return nullptr;
    return it->second;
}

void SessionTable::CloseLocked(const std::string& id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    auto session = std::move(it->second);
    sessions_.erase(it);
    session->cancelled->store(true);
    // The id is used after the erase, so it must not refer to the map's own key.
    PurgeSessionRecords(*callbacks_, id);
}

Result<std::string> SessionTable::insert(std::shared_ptr<ProductSession> session) {
    std::string key = ScopeKey(session->scope);
    std::lock_guard lock(mu_);
    auto newest = newest_epochs_.find(key);
    // The recorded epoch outlasts its session: with epoch 5 closed, epoch 4 is still refused.
    if (newest != newest_epochs_.end() && newest->second > session->scope.epoch)
        return fail("stale scope epoch; late result dropped", "StaleEpoch");
    std::vector<std::string> superseded;
    // Sessions of an equal epoch stay. Ids are copied first because closing erases from the map
    // being walked.
    for (const auto& [id, s] : sessions_)
        if (s->scope.epoch < session->scope.epoch && ScopeKey(s->scope) == key) superseded.push_back(id);
    for (const auto& id : superseded) CloseLocked(id);
    newest_epochs_[key] = session->scope.epoch;
    std::string id = session->session_id;
    sessions_[id] = std::move(session);
    return id;
}

bool SessionTable::close(const std::string& id, const ProductScope& scope) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || !(it->second->scope == scope)) return false;
    CloseLocked(id);
    return true;
}

bool SessionTable::contains(const std::string& id) {
    std::lock_guard lock(mu_);
    return sessions_.contains(id);
}

}  // namespace kyv::core::app_server
