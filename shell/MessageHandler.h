#pragma once

#include <string>

#include "shell/OperationLock.h"

namespace platform {
class Connection;
}

// The main window's memo as core code sees it. Only the window thread writes to it;
// request handlers keep the reference but never write to it.
class IInfoMemo {
public:
    virtual ~IInfoMemo() = default;
    virtual void AddLine(const std::string& line) = 0;
};

// Work the main window keeps running beside its listener, such as a link to another system.
// Destroying it stops it; the window does that before its memo goes away.
class TSideService {
public:
    virtual ~TSideService() = default;
};

// The shape every request handler shares: built with the memo, then HandleMessage is
// called once with the connection and the decoded request text. It writes at most one
// reply on the connection. The listener calls it through Serve, which holds the lock.
class TMessageHandler {
public:
    explicit TMessageHandler(IInfoMemo* memo) : Memo(memo) {}
    virtual ~TMessageHandler() = default;
    TMessageHandler(const TMessageHandler&) = delete;
    TMessageHandler& operator=(const TMessageHandler&) = delete;

    virtual void HandleMessage(platform::Connection& connection, const std::string& text) = 0;

    // What the listener calls: HandleMessage under the operation lock. A handler whose
    // requests go to one of several encoders takes that encoder's lock instead.
    virtual void Serve(platform::Connection& connection, const std::string& text) {
        OperationGuard guard;
        HandleMessage(connection, text);
    }
    // The request passed the length limit; the default answers nothing.
    virtual void RequestTooLong(platform::Connection& connection) { (void)connection; }

protected:
    IInfoMemo* Memo;
};
