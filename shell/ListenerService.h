#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "shell/MessageHandler.h"

namespace platform {
class TcpConnection;
class AcceptPolicy;
}  // namespace platform

// Builds the request handler for a kind; the program's handler factory, a fake in tests.
using MessageHandlerFactory = std::function<std::unique_ptr<TMessageHandler>(int kind, IInfoMemo* memo)>;

// Serves one admitted connection on its own thread: one request is read up to its NUL (within
// ReadTimeoutSeconds when set, else without limit), decoded, and handed to the kind's handler's
// Serve. Nothing escapes: an oversized request (unless the handler answers it), a time-out, an
// early close or a failing handler ends the connection without a reply.
void TCPServerExecute(platform::TcpConnection& connection, int kind, IInfoMemo* memo,
                      const MessageHandlerFactory& factory);
// The listener's accept-thread duties: a peer outside the system options' AllowedPeers is closed
// at once without a thread, and its refusals are logged through TRefusalLog; accept failures are
// logged.
std::shared_ptr<platform::AcceptPolicy> MakeListenerPolicy();

// The log lines of refused peers: at most one a minute for each address. The first refusal gets
// its own line; the refusals after it are summed up, with their count, in one line once the minute
// since the last line is over (or when the listener stops).
class TRefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    using Writer = std::function<void(const std::string& line)>;

    explicit TRefusalLog(Writer write);

    void Refused(uint32_t peer, Clock::time_point now);
    // Writes the sums whose minute is over and forgets addresses that went quiet.
    void Tick(Clock::time_point now);
    // Writes every sum still pending.
    void Flush();

private:
    struct Entry {
        Clock::time_point lastLine;
        uint64_t unwritten = 0;
    };
    // Writes the entry's sum when its minute is over; false when the entry can be forgotten.
    bool Settle(uint32_t peer, Entry& entry, Clock::time_point now);
    void WriteSum(uint32_t peer, Entry& entry);

    Writer write_;
    std::unordered_map<uint32_t, Entry> entries_;
};

// The log lines of connections closed because MaxConnections were open: the first gets its own
// line; those after it are summed up in one line once a minute (or when the listener stops).
class TCapacityLog {
public:
    using Clock = std::chrono::steady_clock;
    using Writer = std::function<void(const std::string& line)>;

    explicit TCapacityLog(Writer write);

    void Closed(uint32_t peer, std::size_t limit, Clock::time_point now);
    void Tick(Clock::time_point now);
    void Flush();

private:
    void WriteSum();

    Writer write_;
    std::optional<Clock::time_point> lastLine_;
    uint64_t unwritten_ = 0;
    std::size_t limit_ = 0;
};
