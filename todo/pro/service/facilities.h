#pragma once
// What every subsystem of the extension is made over. The composition root (todo/pro/pro.cpp)
// fills it once and hands it to each subsystem's constructor; nothing reaches these through the
// service shell. What only some subsystems need (the assistant's runtime, its task store, ...) is
// passed to them beside it.
#include <memory>

#include "common/clock.h"
#include "todo/pro/service/service.h"
#include "todo/pro/store/store.h"

namespace kyv::todo::controller {
class Controller;
}
namespace kyv::todo::pro::account {
class Manager;  // the account folder builds on this one, so it is only named here
}

namespace kyv::todo::pro {

struct Facilities {
    service::ProService* service = nullptr;      // readiness, the page's events, the shared transport
    std::shared_ptr<store::Store> store;         // the extension's records
    std::shared_ptr<account::Manager> accounts;  // the account held in memory and its changes
    controller::Controller* tasks = nullptr;     // the shared Controller; null: not set up
    Clock* clock = &SystemClock::instance();
};

}  // namespace kyv::todo::pro
