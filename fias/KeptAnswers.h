#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "fias/FiasRecord.h"

namespace fias {

// Answers of records that made (or erased) a card after their connection had gone, kept for the
// next connection so the PMS learns of every key that was made: at most kMax, each for a set
// time. Each kept answer ends exactly once, through its `finish`: sent on a later connection, or
// not at all (expired, pushed out by newer ones, or the link stopped). Safe from any thread;
// `finish` runs without the keeper's lock.
class KeptAnswers {
public:
    using Clock = std::chrono::steady_clock;
    // true: the answer went out on a later connection.
    using Finish = std::function<void(bool sentLater)>;
    struct Entry {
        Record answer;
        Finish finish;
        Clock::time_point kept;
    };
    static constexpr std::size_t kMax = 100;

    // 0 seconds or less: nothing is kept.
    explicit KeptAnswers(int keepSeconds);
    ~KeptAnswers();
    KeptAnswers(const KeptAnswers&) = delete;
    KeptAnswers& operator=(const KeptAnswers&) = delete;

    bool Enabled() const { return keep_.count() > 0; }
    // Keeps an answer (an entry given back keeps its first time); the oldest ends unsent when kMax
    // are kept already.
    void Keep(Entry entry);
    // Every answer still within its time, oldest first, taken out; expired ones end unsent.
    std::vector<Entry> Take();
    // Ends the expired answers (every one with `all`) unsent.
    void Expire(bool all = false);

private:
    static void EndUnsent(std::vector<Entry>& ended);

    const std::chrono::seconds keep_;
    std::mutex mutex_;
    std::deque<Entry> kept_;
};

}  // namespace fias
