#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "web/WrongAttempts.h"

// The console's sessions and its lock-outs after wrong passwords, in memory only; every call may
// come from any thread. Times are handed in, so tests can move them.
class ConsoleSessions {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kIdleLimit = std::chrono::minutes(30);
    // Wrong passwords: kept by WrongAttempts (five in a row, then a wait from 1 s doubling to 5 minutes).
    static constexpr int kWrongPasswords = WrongAttempts::kWrongTries;
    // Sessions nobody logged out of are bounded: past this many, the least recently used one ends.
    static constexpr std::size_t kMostSessions = 64;

    // True while `token` names a session used within the idle limit; the use starts its idle time
    // again. A session idle longer ends here.
    bool Use(const std::string& token, Clock::time_point now);
    // A new session after the right password from `peer`, whose wrong passwords are forgiven:
    // gives its random token. Throws std::runtime_error when the system gives no random bytes.
    std::string Open(const std::string& peer, Clock::time_point now);
    void Close(const std::string& token);

    // How long `peer` must still wait before its next try is checked; zero when it need not.
    Clock::duration WaitLeft(const std::string& peer, Clock::time_point now) {
        return attempts_.WaitLeft(peer, now);
    }
    // Counts a wrong password from `peer`: the wait it must now keep before its next try.
    Clock::duration Wrong(const std::string& peer, Clock::time_point now) {
        return attempts_.Wrong(peer, now);
    }

private:
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> sessions_;  // token -> last request
    WrongAttempts attempts_;
};
