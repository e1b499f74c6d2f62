#include "encoder/VorpadeUnit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "cardenc/CardEncApi.h"
#include "encoder/DoorLockOptionsUnit.h"
#include "platform/AnsiCodec.h"
#include "platform/Errors.h"
#include "shell/LogFileUnit.h"
#include "shell/SharedObjects.h"

namespace {

// The one port handle of the program: 0 at start, set only by Connect, forgotten when the
// port closes so a closed handle never reaches the library again.
std::atomic<int32_t> hCommDev{0};

TDoorLockOptions& Options() {
    if (DoorLockOptions == nullptr) throw std::logic_error("door-lock options are not loaded");
    return *DoorLockOptions;
}

// Writes Option.ini's copy of a counter the shared store keeps, on a thread of its own, so an
// issue never waits for the file. The copy is written within a fraction of a second of a post;
// posts that arrive meanwhile or while a write runs are covered by the next write. A failed
// write is logged once per run of failures and tried again a few seconds later. The destructor
// writes what is still pending, then joins.
class CardNoCopyWriter {
public:
    CardNoCopyWriter() : thread_([this] { Run(); }) {}
    CardNoCopyWriter(const CardNoCopyWriter&) = delete;
    CardNoCopyWriter& operator=(const CardNoCopyWriter&) = delete;
    ~CardNoCopyWriter() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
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
            Options().SaveCardNoCopy();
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

    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stopping_ = false;
    bool failing_ = false;  // the writer thread's own
    std::thread thread_;    // last: started once the fields above exist
};

std::mutex hookMutex;
std::function<void()> settingsHook;
SharedCardCounter sharedCardCounter;
std::shared_ptr<CardNoCopyWriter> cardNoCopyWriter;

}  // namespace

int32_t StrToDecimalInt(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) throw platform::InvalidInteger(text);
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') throw platform::InvalidInteger(text);
        value = value * 10 + (text[i] - '0');
        if (value > int64_t{2147483648}) throw platform::InvalidInteger(text);
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) throw platform::InvalidInteger(text);
    return static_cast<int32_t>(value);
}

void SetDoorlockSettingsHook(std::function<void()> hook) {
    std::lock_guard lock(hookMutex);
    settingsHook = std::move(hook);
}

int32_t PortNumberOf(const std::string& commPort) {
    if (commPort.size() == 4 && commPort.compare(0, 3, "COM") == 0 && commPort[3] >= '1' &&
        commPort[3] <= '8') {
        return commPort[3] - '0';
    }
    return 0;
}

TRfDoorlock::TRfDoorlock() : handle_(&hCommDev) {}

TRfDoorlock::TRfDoorlock(std::string commPort) : fixedPort_(std::move(commPort)), handle_(&ownHandle_) {}

void SetSharedCardCounter(SharedCardCounter counter) {
    std::shared_ptr<CardNoCopyWriter> previous;
    {
        std::lock_guard lock(hookMutex);
        sharedCardCounter = std::move(counter);
        previous = std::move(cardNoCopyWriter);
        if (sharedCardCounter) cardNoCopyWriter = std::make_shared<CardNoCopyWriter>();
    }
    // Writes the copy still pending and joins, outside the hook's lock.
    previous.reset();
}

int32_t TRfDoorlock::PortHandle() {
    return hCommDev.load();
}

void TRfDoorlock::ShowSettings() {
    std::function<void()> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = settingsHook;
    }
    if (hook) hook();
}

bool TRfDoorlock::Connect() {
    std::string portName;
    int32_t portNo = 0;
    if (fixedPort_) {
        portName = *fixedPort_;
        portNo = PortNumberOf(portName);
    } else {
        TDoorLockOptions& options = Options();
        portNo = options.GetPortNo();
        portName = options.CommPortNow();
    }
    *handle_ = OpenPort(portNo, kCardEncDefaultBaud);
    if (*handle_ >= 1) {
        Beep();
        WriteLog("端口打开成功: " + portName);
        return true;
    }
    WriteLog("端口打开失败: " + portName);
    return false;
}

void TRfDoorlock::Beep() {
    Buzzer(*handle_);
}

bool TRfDoorlock::Disconnect() {
    if (*handle_ <= 0) return true;
    if (ClosePort(*handle_) != 1) return false;
    *handle_ = 0;
    return true;
}

bool TRfDoorlock::WriteGuestCard(const std::string&, const std::string&, const std::string&,
                                 const std::string& roomNo, const std::string&, platform::DateTime,
                                 platform::DateTime, platform::DateTime endDate, platform::DateTime endTime,
                                 bool, int64_t& cardNo) {
    int32_t coID = StrToDecimalInt(Options().HotelFlagNow());
    // The lock number area holds six characters; cutting a longer room number could make
    // a card for another door, so the write is refused before a number is used up.
    std::string lockNo = platform::Utf8ToAnsi(roomNo);
    if (lockNo.size() > kCardEncLockNoLength) {
        throw platform::ConvertError("Room number '" + roomNo +
                                     "' is longer than the six-character lock number");
    }

    cardNo = NextCardNo();

    char lockArea[kCardEncLockNoLength + 1] = {};
    std::memcpy(lockArea, lockNo.data(), lockNo.size());
    std::string eTimeText =
        platform::FormatCardDate(endDate) + platform::FormatCardTime(endTime).substr(6, 4);
    char eTime[11] = {};
    std::memcpy(eTime, eTimeText.data(), std::min<std::size_t>(eTimeText.size(), 10));
    char cardData[kCardEncHexSize];
    std::memset(cardData, ' ', sizeof cardData);

    int32_t result = GuestCard(*handle_, coID, static_cast<int32_t>(cardNo), lockArea, eTime, 0, 0, cardData);
    if (result != 1) return false;
    Beep();
    return true;
}

int64_t TRfDoorlock::NextCardNo() {
    TDoorLockOptions& options = Options();
    // A shared store hands out the numbers of every desk; Option.ini still shows the last one.
    // The file's counter is only the seed of a hotel flag the store has not seen yet. A store
    // that cannot be reached throws before the file changes, so no number is used.
    SharedCardCounter counter;
    std::shared_ptr<CardNoCopyWriter> copyWriter;
    {
        std::lock_guard lock(hookMutex);
        counter = sharedCardCounter;
        copyWriter = cardNoCopyWriter;
    }
    if (counter) {
        const int32_t hotelFlag = StrToDecimalInt(options.HotelFlagNow());
        // The store's commit makes the number durable; the file's copy is only shown, and is
        // written on the copy writer's thread, off the request's way. A crash before that write,
        // or one that brings back the previous copy, only changes the seed of a hotel flag the
        // store has not seen, and every flag used here has its row already.
        const int64_t cardNo = options.TakeCardNo(
            [&counter, hotelFlag](int64_t current) { return counter(hotelFlag, current); });
        copyWriter->Post();
        return cardNo;
    }
    // Read, advanced and saved under the lock of Option.ini, so processes sharing the file
    // never take one number twice.
    return options.AdvanceCardNo([](int64_t current) {
        // A hand-edited negative counter must not give a negative serial: the remainder is
        // taken as non-negative, so the serial is always 1..16777214.
        int64_t rest = current % kCardEncLastSerial;
        if (rest < 0) rest += kCardEncLastSerial;
        return rest + 1;
    });
}

bool TRfDoorlock::ReadCardNo(int64_t& cardNo) {
    char cardInfo[kCardEncInfoSize] = {};
    int32_t result = GetCardInfo(*handle_, cardInfo);
    cardNo = result;
    if (result >= 1 && result <= kCardEncBlankCard) {
        Beep();
        return true;
    }
    return false;
}

bool TRfDoorlock::ReadCardContent(CardContent& content) {
    char cardInfo[kCardEncInfoSize] = {};
    const int32_t result = GetCardInfo(*handle_, cardInfo);
    if (result < 1 || result > kCardEncLastSerial) return false;
    content = CardContent{};
    content.cardNo = result;
    // Card information: type (1), hotel flag (5), lock number (6), then the card memory as hex:
    // type (1 byte), hotel flag (2), serial (3), then the guest card's digits two to a byte:
    // lock number (6) and check-out "YYMMDDHHNN" (10).
    const std::string info(cardInfo, strnlen(cardInfo, sizeof cardInfo));
    constexpr std::size_t kLockAt = 6;
    constexpr std::size_t kCheckOutAt = 12 + 2 * 6 + kCardEncLockNoLength;
    if (info.size() >= kCheckOutAt + 10 && info[0] == '6') {
        content.guestCard = true;
        content.lockNo = info.substr(kLockAt, kCardEncLockNoLength);
        const std::string t = info.substr(kCheckOutAt, 10);
        content.checkOut =
            platform::ParseDateTime("20" + t.substr(0, 2) + "-" + t.substr(2, 2) + "-" + t.substr(4, 2) +
                                    " " + t.substr(6, 2) + ":" + t.substr(8, 2) + ":00");
    }
    Beep();
    return true;
}

bool TRfDoorlock::EraseGuestCard() {
    if (EraseCard(*handle_) != 1) return false;
    Beep();
    return true;
}
