#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class TDoorLockOptions;

// The card counter of a record store shared by several desks: gives the serial after `seed` for
// a hotel flag, taken in the store (seed is Option.ini's counter, used for a flag the store has
// not seen yet); throws when the store cannot be reached.
using SharedCardCounter = std::function<int64_t(int32_t hotelFlag, int64_t seed)>;

// Numbers the cards of every encoder of the program, so numbers stay distinct and consecutive
// across encoders. Option.ini's CurrentCardNo is the counter, advanced and saved flushed under
// the lock every process respects before a card is written; with a shared store's counter in
// use the number is the store's, and Option.ini's copy of it is written on a thread of its own,
// off the request's way. The destructor writes the copy still pending.
class CardCounter {
public:
    explicit CardCounter(TDoorLockOptions& options);
    ~CardCounter();
    CardCounter(const CardCounter&) = delete;
    CardCounter& operator=(const CardCounter&) = delete;

    // Takes numbers from `counter` from now on (none: Option.ini's counter again). Set at
    // start-up, before any card is written.
    void ShareThrough(SharedCardCounter counter);

    // Told every number taken, in the order they were taken (one at a time); none by default.
    // Set at start-up, before any card is written.
    void ObserveWith(std::function<void(int64_t cardNo)> observer);

    // The next card serial (1..16777214, then 1 again). Raises platform::ConvertError for a
    // HotelFlag that is not a decimal integer under a shared counter, platform::IniWriteError
    // when Option.ini's counter cannot be saved, and the shared counter's own errors; no number
    // is used up then.
    int64_t Next();

private:
    class CopyWriter;

    TDoorLockOptions& options_;
    std::mutex mutex_;  // shared_, copyWriter_
    SharedCardCounter shared_;
    std::function<void(int64_t)> observer_;
    std::shared_ptr<CopyWriter> copyWriter_;
};
