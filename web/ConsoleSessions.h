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
    // After this many wrong passwords in a row an address waits before its next try is even
    // checked: first kFirstWait, doubled after each further wrong one, at most kLongestWait.
    static constexpr int kWrongPasswords = 5;
    static constexpr auto kFirstWait = std::chrono::seconds(1);
    static constexpr auto kLongestWait = std::chrono::minutes(5);
    // An address that has not tried for this long starts afresh.
    static constexpr auto kForgetAfter = std::chrono::minutes(15);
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
    // A try within the wait is not checked and does not count.
    Clock::duration WaitLeft(const std::string& peer, Clock::time_point now);
    // Counts a wrong password from `peer`: the wait it must now keep before its next try (zero
    // while it has had fewer than kWrongPasswords in a row).
    Clock::duration Wrong(const std::string& peer, Clock::time_point now);

private:
    struct Attempts {
        int wrong = 0;
        Clock::duration wait{};
        Clock::time_point nextTry{};
        Clock::time_point lastTry{};
    };
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> sessions_;  // token -> last request
    std::map<std::string, Attempts> attempts_;           // by peer address
};
