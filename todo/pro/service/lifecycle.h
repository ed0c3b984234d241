#pragma once
// A subsystem's part in the extension's life. The composition root (todo/pro/pro.cpp) calls each
// of these on its subsystems in the one order it states for it; the account's changes reach a
// subsystem only through the root (account::Followers), never from the account manager directly.
#include "common/error.h"

namespace kyv::todo::pro {

class Lifecycle {
public:
    virtual ~Lifecycle() = default;
    // Start-up, once the store is migrated and the service attached.
    virtual Status Start() { return ok(); }
    // Shutdown: the subsystem's background work ends; returns once it has.
    virtual void Stop() {}
    // A sign-in is about to start, or a sign-out, or the application goes: work bound to the
    // current account ends here.
    virtual void AccountChanging() {}
    // The account held in memory changed (the start's load, a sign-in, a sign-out, a new profile).
    virtual void AccountChanged() {}
};

}  // namespace kyv::todo::pro
