#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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
    // A line the log has as well: a memo that shows the log already (the service's, whose log
    // goes to the journal) leaves it out, so the journal has each line once.
    virtual void AddLoggedLine(const std::string& line) { AddLine(line); }
};

// Work the main window keeps running beside its listener, such as a link to another system.
// Destroying it stops it; the window does that before its memo goes away.
class SideService {
public:
    virtual ~SideService() = default;
};

// One request as the listener read it: the decoded text and what is known of its connection.
struct HandlerRequest {
    std::string text;
    // The peer's IPv4 address in host byte order, when the connection has one.
    std::optional<uint32_t> peer;
    // True once the peer has closed its connection; none: it never goes.
    std::function<bool()> peerGone;
    // The name the peer proved with its TLS certificate; empty on a plain connection.
    std::string peerName;

    bool PeerGone() const { return peerGone && peerGone(); }
    // Who sent it, for the log and the card trail: "name (address)" with a certificate name,
    // else the address ("?" when there is none).
    std::string Workstation() const;
};

// What a handler answers. The listener writes `bytes` when there are any and the peer is still
// there, then calls `done` with whether every byte went out (false too when there was nothing to
// write), so a record of the request can say whether its reply reached the peer.
struct HandlerReply {
    std::optional<std::string> bytes;
    // Why there is no reply, for whoever reports it; empty when there is one.
    std::string noReplyReason;
    // Labels of the request for the metrics: the request type it named ("other" when it named
    // none the handler knows) and the reply's result code ("sent" for a reply without one).
    std::string type = "other";
    std::string resultCode;
    std::function<void(bool sent)> done;
    // True when `done` counts the request in the metrics itself; the listener counts the others.
    bool countedWhenDone = false;

    // The result label of the metrics: the code, "sent" for a reply without one, "none" for no reply.
    std::string ResultLabel() const;
};

// Writes the reply on the connection (one write) unless the peer has closed it, and runs its
// `done`; gives whether it was sent. Never throws.
bool WriteReply(platform::Connection& connection, HandlerReply& reply) noexcept;

// The shape every request handler shares: built with the memo and what it serves with, then
// Serve is called once with the request and gives at most one reply, which the caller writes.
// Serve takes whatever lock the request's work needs.
class MessageHandler {
public:
    explicit MessageHandler(IInfoMemo* memo) : Memo(memo) {}
    virtual ~MessageHandler() = default;
    MessageHandler(const MessageHandler&) = delete;
    MessageHandler& operator=(const MessageHandler&) = delete;

    virtual HandlerReply Serve(const HandlerRequest& request) = 0;
    // The request passed the length limit; the default answers nothing.
    virtual HandlerReply RequestTooLong(const HandlerRequest& request) {
        (void)request;
        return {};
    }

    // Serves `text` as a request of the connection's peer and writes the reply on it.
    void HandleMessage(platform::Connection& connection, const std::string& text);

protected:
    IInfoMemo* Memo;
};
