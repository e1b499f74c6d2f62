/*
 * Keeps a count of wrong tries and a growing wait for each address, under one mutex; a caller asks
 * WaitLeft before checking a secret, then reports the outcome to Wrong or Forgive.
 */
#include "web/WrongAttempts.h"

#include <algorithm>

WrongAttempts::Clock::duration WrongAttempts::WaitLeft(const std::string& peer, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto found = attempts_.find(peer);
    if (found == attempts_.end() || found->second.nextTry <= now) return Clock::duration::zero();
    return found->second.nextTry - now;
}

WrongAttempts::Clock::duration WrongAttempts::Wrong(const std::string& peer, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Addresses that stopped trying are forgotten, so the table stays small.
    if (attempts_.size() > 1024) {
        std::erase_if(attempts_, [now](const auto& a) { return now - a.second.lastTry > kForgetAfter; });
    }
    Attempts& attempts = attempts_[peer];
    // Must come before lastTry is overwritten, or the gap would be zero and old tries would never
    // lapse.
    if (attempts.wrong > 0 && now - attempts.lastTry > kForgetAfter) attempts = Attempts{};
    attempts.lastTry = now;
    if (++attempts.wrong < kWrongTries) return Clock::duration::zero();
    // The fifth wrong try gives 1 second, the sixth 2, the thirteenth 256; the fourteenth would
    // give 512 and is held at 300.
    attempts.wait = attempts.wait == Clock::duration::zero()
                        ? Clock::duration(kFirstWait)
                        : std::min<Clock::duration>(attempts.wait * 2, kLongestWait);
    attempts.nextTry = now + attempts.wait;
    return attempts.wait;
}

void WrongAttempts::Forgive(const std::string& peer) {
    std::lock_guard lock(mutex_);
    attempts_.erase(peer);
}
