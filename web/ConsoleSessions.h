#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

// The console's sessions and its lock-outs after wrong passwords, in memory only; every call may
// come from any thread. Times are handed in, so tests can move them.
class ConsoleSessions {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kIdleLimit = std::chrono::minutes(30);
    static constexpr int kWrongPasswords = 5;
    static constexpr auto kLockOut = std::chrono::minutes(1);
    // Sessions nobody logged out of are bounded: past this many, the least recently used one ends.
    static constexpr std::size_t kMostSessions = 64;

    // True while `token` names a session used within the idle limit; the use starts its idle time
    // again. A session idle longer ends here.
    bool Use(const std::string& token, Clock::time_point now);
    // A new session after the right password from `peer`, whose wrong passwords are forgiven:
    // gives its random token. Throws std::runtime_error when the system gives no random bytes.
    std::string Open(const std::string& peer, Clock::time_point now);
    void Close(const std::string& token);

    // True while `peer` is locked out.
    bool LockedOut(const std::string& peer, Clock::time_point now);
    // Counts a wrong password from `peer`; true when it is the one that locks `peer` out.
    bool Wrong(const std::string& peer, Clock::time_point now);

private:
    struct Attempts {
        int wrong = 0;
        Clock::time_point lockedUntil{};
    };
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> sessions_;  // token -> last request
    std::map<std::string, Attempts> attempts_;           // by peer address
};
