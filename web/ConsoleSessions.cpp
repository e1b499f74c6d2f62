/*
 * Keeps sessions as a map from random token to time of last use, under one mutex. Open adds an
 * entry, Use checks and renews it, Close removes it. An expired entry stays until its own token is
 * presented or the next Open sweeps it out.
 */
#include "web/ConsoleSessions.h"

#include <sys/random.h>

#include <algorithm>
#include <stdexcept>

namespace {

std::string NewToken() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked, so it is called until all 32 are there;
        // they become 64 hex digits.
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) throw std::runtime_error("no random bytes");
        got += static_cast<std::size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        token += kHex[byte >> 4];
        token += kHex[byte & 15];
    }
    return token;
}

}  // namespace

bool ConsoleSessions::Use(const std::string& token, Clock::time_point now) {
    if (token.empty()) return false;
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(token);
    if (found == sessions_.end()) return false;
    if (now - found->second > kIdleLimit) {
        sessions_.erase(found);
        return false;
    }
    found->second = now;
    return true;
}

std::string ConsoleSessions::Open(const std::string& peer, Clock::time_point now) {
    // Made before anything changes, so a throw leaves sessions and attempts as they were.
    const std::string token = NewToken();
    std::lock_guard lock(mutex_);
    attempts_.Forgive(peer);
    // Expired entries go first; a live session, the least recently used, is dropped only if the
    // table is still full.
    std::erase_if(sessions_, [now](const auto& s) { return now - s.second > kIdleLimit; });
    if (sessions_.size() >= kMostSessions) {
        sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    sessions_[token] = now;
    return token;
}

void ConsoleSessions::Close(const std::string& token) {
    std::lock_guard lock(mutex_);
    sessions_.erase(token);
}
