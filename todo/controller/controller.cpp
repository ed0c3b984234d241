/*
 * Keeps the process-wide database and controller pointers behind one mutex, so threads can read
 * and replace them.
 */
#include "todo/controller/controller.h"

#include <mutex>

namespace kyv::todo::controller {
namespace {

std::mutex g_shared_mu;
std::shared_ptr<db::DB> g_db;
std::shared_ptr<Controller> g_controller;

}  // namespace

std::shared_ptr<db::DB> SharedDB() {
    std::lock_guard lock(g_shared_mu);
    // Returns a copy of the pointer, so the caller's database stays alive even if SetSharedDB
    // replaces it meanwhile; null until one is set.
    return g_db;
}
void SetSharedDB(std::shared_ptr<db::DB> db) {
    std::lock_guard lock(g_shared_mu);
    g_db = std::move(db);
}
std::shared_ptr<Controller> SharedController() {
    std::lock_guard lock(g_shared_mu);
    return g_controller;
}
void SetSharedController(std::shared_ptr<Controller> c) {
    std::lock_guard lock(g_shared_mu);
    g_controller = std::move(c);
}

}  // namespace kyv::todo::controller
