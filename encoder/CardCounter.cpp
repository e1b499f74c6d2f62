#include "encoder/CardCounter.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <string>
#include <utility>

#include "encoder/DoorLockOptionsUnit.h"
#include "encoder/VorpadeUnit.h"
#include "platform/CardSerial.h"
#include "platform/OwnedThread.h"
#include "shell/LogFileUnit.h"

// Writes Option.ini's copy of a counter the shared store keeps, on a thread of its own, so an
// issue never waits for the file. The copy is written within a fraction of a second of a post;
// posts that arrive meanwhile or while a write runs are covered by the next write. A failed
// write is logged once per run of failures and tried again a few seconds later. The destructor
// writes what is still pending, then joins.
class CardCounter::CopyWriter {
public:
    explicit CopyWriter(TDoorLockOptions& options) : options_(options), thread_([this] { Run(); }) {}
    CopyWriter(const CopyWriter&) = delete;
    CopyWriter& operator=(const CopyWriter&) = delete;
    ~CopyWriter() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.Join();
    }

    void Post() {
        {
            std::lock_guard lock(mutex_);
            pending_ = true;
        }
        wake_.notify_one();
    }

private:
    static constexpr std::chrono::milliseconds kGatherFor{200};
    static constexpr std::chrono::seconds kRetryAfter{5};

    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return pending_ || stopping_; });
            if (!pending_) return;
            // Numbers taken in the next moment go into the same write: a busy desk replaces
            // the file a few times a second, not once per card.
            wake_.wait_for(lock, kGatherFor, [this] { return stopping_; });
            pending_ = false;
            lock.unlock();
            const bool written = Write();
            lock.lock();
            if (written) continue;
            pending_ = true;
            if (stopping_) return;
            wake_.wait_for(lock, kRetryAfter, [this] { return stopping_; });
        }
    }

    bool Write() noexcept {
        std::string failure;
        try {
            options_.SaveCardNoCopy();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "Unknown error";
        }
        try {
            if (failure.empty() && failing_) WriteLog("卡号已重新写入 Option.ini");
            if (!failure.empty() && !failing_) WriteLog("卡号未能写入 Option.ini: " + failure);
        } catch (...) {
        }
        failing_ = !failure.empty();
        return !failing_;
    }

    TDoorLockOptions& options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stopping_ = false;
    bool failing_ = false;          // the writer thread's own
    platform::OwnedThread thread_;  // last: started once the fields above exist
};

CardCounter::CardCounter(TDoorLockOptions& options) : options_(options) {}

CardCounter::~CardCounter() {
    ShareThrough({});
}

void CardCounter::ShareThrough(SharedCardCounter counter) {
    std::shared_ptr<CopyWriter> previous;
    {
        std::lock_guard lock(mutex_);
        shared_ = std::move(counter);
        previous = std::move(copyWriter_);
        if (shared_) copyWriter_ = std::make_shared<CopyWriter>(options_);
    }
    // Writes the copy still pending and joins, outside the lock.
    previous.reset();
}

void CardCounter::ObserveWith(std::function<void(int64_t cardNo)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

int64_t CardCounter::Next() {
    // A shared store hands out the numbers of every desk; Option.ini still shows the last one.
    // The file's counter is only the seed of a hotel flag the store has not seen yet. A store
    // that cannot be reached throws before the file changes, so no number is used.
    SharedCardCounter counter;
    std::shared_ptr<CopyWriter> copyWriter;
    std::function<void(int64_t)> observer;
    {
        std::lock_guard lock(mutex_);
        counter = shared_;
        copyWriter = copyWriter_;
        observer = observer_;
    }
    // Told inside the take, so a later number is never shown before an earlier one.
    const auto observed = [&observer](int64_t cardNo) {
        if (observer) observer(cardNo);
        return cardNo;
    };
    if (counter) {
        const int32_t hotelFlag = StrToDecimalInt(options_.HotelFlagNow());
        // The store's commit makes the number durable; the file's copy is only shown, and is
        // written on the copy writer's thread, off the request's way. A crash before that write,
        // or one that brings back the previous copy, only changes the seed of a hotel flag the
        // store has not seen, and every flag used here has its row already.
        const int64_t cardNo =
            options_.TakeCardNo([&](int64_t current) { return observed(counter(hotelFlag, current)); });
        copyWriter->Post();
        return cardNo;
    }
    // Read, advanced and saved under the lock of Option.ini, so processes sharing the file
    // never take one number twice. A hand-edited negative counter still gives a serial in range.
    return options_.AdvanceCardNo(
        [&observed](int64_t current) { return observed(platform::NextSerialAfter(current)); });
}
