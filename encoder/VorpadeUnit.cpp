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
#include "encoder/CardCounter.h"
#include "encoder/DoorLockOptionsUnit.h"
#include "platform/AnsiCodec.h"
#include "platform/Errors.h"
#include "shell/LogFileUnit.h"

namespace {

// The one port handle of the program: 0 at start, set only by Connect, forgotten when the
// port closes so a closed handle never reaches the library again.
std::atomic<int32_t> hCommDev{0};

std::mutex hookMutex;
std::function<void()> settingsHook;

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

CardReason ReasonOfEncoderResult(int32_t result) {
    switch (result) {
        case 0:   // no valid card on the reader
        case -6:  // no card on the reader
            return CardReason::NoCard;
        case -7:  // the card did not take the write
            return CardReason::WriteRefused;
        case -1:  // a port number the library does not serve
        case -2:  // the encoder does not answer
        case -3:  // another process holds the port
        case -4:  // no port open
            return CardReason::EncoderNotConnected;
        default:
            return CardReason::EncoderFault;
    }
}

TRfDoorlock::TRfDoorlock(TDoorLockOptions& options, CardCounter& counter)
    : options_(options), counter_(counter), handle_(&hCommDev) {}

TRfDoorlock::TRfDoorlock(std::string commPort, TDoorLockOptions& options, CardCounter& counter)
    : options_(options), counter_(counter), fixedPort_(std::move(commPort)), handle_(&ownHandle_) {}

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
        portNo = options_.GetPortNo();
        portName = options_.CommPortNow();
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
    int32_t coID = StrToDecimalInt(options_.HotelFlagNow());
    // The lock number area holds six characters; cutting a longer room number could make
    // a card for another door, so the write is refused before a number is used up.
    std::string lockNo = platform::Utf8ToAnsi(roomNo);
    if (lockNo.size() > kCardEncLockNoLength) {
        throw platform::ConvertError("Room number '" + roomNo +
                                     "' is longer than the six-character lock number");
    }

    cardNo = counter_.Next();

    char lockArea[kCardEncLockNoLength + 1] = {};
    std::memcpy(lockArea, lockNo.data(), lockNo.size());
    std::string eTimeText =
        platform::FormatCardDate(endDate) + platform::FormatCardTime(endTime).substr(6, 4);
    char eTime[11] = {};
    std::memcpy(eTime, eTimeText.data(), std::min<std::size_t>(eTimeText.size(), 10));
    char cardData[kCardEncHexSize];
    std::memset(cardData, ' ', sizeof cardData);

    int32_t result = GuestCard(*handle_, coID, static_cast<int32_t>(cardNo), lockArea, eTime, 0, 0, cardData);
    if (result != 1) {
        lastFailure_ = ReasonOfEncoderResult(result);
        return false;
    }
    Beep();
    return true;
}

bool TRfDoorlock::ReadCardNo(int64_t& cardNo) {
    char cardInfo[kCardEncInfoSize] = {};
    int32_t result = GetCardInfo(*handle_, cardInfo);
    cardNo = result;
    if (result >= 1 && result <= kCardEncBlankCard) {
        Beep();
        return true;
    }
    lastFailure_ = ReasonOfEncoderResult(result);
    return false;
}

bool TRfDoorlock::ReadCardContent(CardContent& content) {
    char cardInfo[kCardEncInfoSize] = {};
    const int32_t result = GetCardInfo(*handle_, cardInfo);
    if (result < 1 || result > kCardEncLastSerial) {
        lastFailure_ = result == kCardEncBlankCard ? CardReason::BlankCard : ReasonOfEncoderResult(result);
        return false;
    }
    content = CardContent{};
    content.cardNo = result;
    // Card information: type (1), hotel flag (5), lock number (6), then the card memory as hex:
    // type (1 byte), hotel flag (2), serial (3), then the guest card's digits two to a byte:
    // lock number (6) and check-out "YYMMDDHHNN" (10).
    const std::string info(cardInfo, strnlen(cardInfo, sizeof cardInfo));
    constexpr std::size_t kLockAt = 6;
    constexpr std::size_t kCheckOutAt = 12 + 2 * 6 + kCardEncLockNoLength;
    if (info.size() >= 6) {
        int32_t flag = 0;
        bool digits = true;
        for (std::size_t i = 1; i < 6; ++i) {
            digits = digits && info[i] >= '0' && info[i] <= '9';
            flag = flag * 10 + (info[i] - '0');
        }
        if (digits) {
            content.hotelFlag = flag;
            try {
                content.otherHotel = flag != StrToDecimalInt(options_.HotelFlagNow());
            } catch (const platform::ConvertError&) {
                // No hotel flag of our own to compare with: the card is taken as it reads.
            }
        }
    }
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

CardOnReader TRfDoorlock::LookAtReader(int64_t& cardNo) {
    char cardInfo[kCardEncInfoSize] = {};
    const int32_t result = GetCardInfo(*handle_, cardInfo);
    if (result == 0) return CardOnReader::None;
    if (result == kCardEncBlankCard) return CardOnReader::Blank;
    if (result >= 1 && result <= kCardEncLastSerial) {
        cardNo = result;
        return CardOnReader::Written;
    }
    lastFailure_ = ReasonOfEncoderResult(result);
    return CardOnReader::Unknown;
}

bool TRfDoorlock::EraseGuestCard() {
    if (const int32_t result = EraseCard(*handle_); result != 1) {
        lastFailure_ = ReasonOfEncoderResult(result);
        return false;
    }
    Beep();
    return true;
}
