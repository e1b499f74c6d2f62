#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

// Lock-outs after wrong secrets (the console's password, the key API's tokens), by address, in
// memory only; every call may come from any thread. Times are handed in, so tests can move them.
class WrongAttempts {
public:
    using Clock = std::chrono::steady_clock;
    // After this many wrong tries in a row an address waits before its next try is even checked:
    // first kFirstWait, doubled after each further wrong one, at most kLongestWait.
    static constexpr int kWrongTries = 5;
    static constexpr auto kFirstWait = std::chrono::seconds(1);
    static constexpr auto kLongestWait = std::chrono::minutes(5);
    // An address that has not tried for this long starts afresh.
    static constexpr auto kForgetAfter = std::chrono::minutes(15);

    // How long `peer` must still wait before its next try is checked; zero when it need not.
    // A try within the wait is not checked and does not count.
    Clock::duration WaitLeft(const std::string& peer, Clock::time_point now);
    // Counts a wrong try from `peer`: the wait it must now keep before its next try (zero while
    // it has had fewer than kWrongTries in a row).
    Clock::duration Wrong(const std::string& peer, Clock::time_point now);
    // A right one: the address's wrong tries are forgiven.
    void Forgive(const std::string& peer);

private:
    struct Attempts {
        int wrong = 0;
        Clock::duration wait{};
        Clock::time_point nextTry{};
        Clock::time_point lastTry{};
    };
    std::mutex mutex_;
    std::map<std::string, Attempts> attempts_;
};
