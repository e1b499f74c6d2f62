#pragma once

#include <string>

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
// reply on the connection. The listener holds the operation lock around the call.
class TMessageHandler {
public:
    explicit TMessageHandler(IInfoMemo* memo) : Memo(memo) {}
    virtual ~TMessageHandler() = default;
    TMessageHandler(const TMessageHandler&) = delete;
    TMessageHandler& operator=(const TMessageHandler&) = delete;

    virtual void HandleMessage(platform::Connection& connection, const std::string& text) = 0;

protected:
    IInfoMemo* Memo;
};
