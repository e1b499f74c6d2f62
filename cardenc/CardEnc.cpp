// libcardenc.so: the encoder library's 19 functions, driving a simulated encoder whose
// state lives in files (cardenc/SimState.h), so that the programs, the tests and
// cardenc-sim all see the same encoder.
//
// Card types (character 1 of CardInfo, key "type" of cardenc-sim show, key "kind" names it):
//
//   type  kind       function        extra arguments kept in "args", in call order
//   6     guest      GuestCard       LockNo eTime Dai Deadbolt
//   1     system     SystemCard      -
//   2     seal       SealCard        -
//   3     record     RecordCard      -
//   4     roomset    RoomSetCard     LockNo
//   5     timeset    TimeSetCard     ClockTime
//   7     limit      LimitCard       LostCardNo
//   8     groupset   GroupCardSet    TypeNo GroupNo
//   9     group      GroupCard       GroupNo BeginTime EndTime EndDate
//   A     emergency  EmergencyCard   -
//   B     master     MasterCard      -
//   C     floor      FloorCard       FloorNo BeginTime EndTime EndDate
//   D     building   BuildingCard    BuildingNo BeginTime EndTime EndDate
//
// Results: handles are 1 or more; 1 is success for the card and port calls; GetCardInfo
// gives the serial, 16777215 for a blank card, 0 for no card. Error codes are negative
// (the k... constants below; cardenc/README.md lists them).

#include "cardenc/CardEncApi.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cardenc/SimState.h"

namespace {

using cardenc::PortState;

constexpr int32_t kBadPort = -1;       // port number outside 1..8
constexpr int32_t kNoEncoder = -2;     // the encoder does not answer (detached)
constexpr int32_t kPortBusy = -3;      // another process holds the port open
constexpr int32_t kBadHandle = -4;     // not a handle this process holds open
constexpr int32_t kStateError = -5;    // the simulator's state cannot be read or written
constexpr int32_t kNoCard = -6;        // no card on the reader
constexpr int32_t kWriteRefused = -7;  // the card did not take the write
constexpr int32_t kBadArgument = -8;   // an argument outside its range or format

constexpr int32_t kHandlePorts = 16;  // handle = generation * 16 + port
constexpr int64_t kMaxGeneration = 100000000;

// Runs `operation` on the port's state under its lock. The configured delay is slept
// before, outside the lock, so cardenc-sim show still answers meanwhile; without a delay
// the operation runs under the first lock at once.
template <typename Operation>
int32_t OnPort(int port, Operation operation) {
    std::string dir = cardenc::PortDir(cardenc::StateRoot(), port);
    int64_t delay = 0;
    {
        cardenc::PortLock lock(dir);
        PortState state;
        if (!lock.ok() || !lock.Load(state)) return kStateError;
        delay = state.delay;
        if (delay <= 0) {
            bool changed = false;
            int32_t result = operation(state, changed);
            if (changed && !lock.Save(state)) return kStateError;
            return result;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    cardenc::PortLock lock(dir);
    PortState state;
    if (!lock.ok() || !lock.Load(state)) return kStateError;
    bool changed = false;
    int32_t result = operation(state, changed);
    if (changed && !lock.Save(state)) return kStateError;
    return result;
}

// The port a handle stands for, or 0.
int PortOfHandle(int32_t handle) {
    if (handle <= 0) return 0;
    int port = handle % kHandlePorts;
    return (port >= cardenc::kFirstPort && port <= cardenc::kLastPort) ? port : 0;
}

bool HeldByThisProcess(const PortState& state, int32_t handle) {
    return state.open && state.handle == handle && state.pid == static_cast<int64_t>(cardenc::CurrentPid());
}

// The handle must be the one this process holds open; then the encoder must answer.
int32_t CheckHandle(const PortState& state, int32_t handle) {
    if (!HeldByThisProcess(state, handle)) return kBadHandle;
    if (!state.attached) return kNoEncoder;
    return 1;
}

template <typename Operation>
int32_t WithHandle(int32_t handle, Operation operation) {
    int port = PortOfHandle(handle);
    if (port == 0) return kBadHandle;
    return OnPort(port, [&](PortState& state, bool& changed) {
        int32_t check = CheckHandle(state, handle);
        if (check != 1) return check;
        return operation(state, changed);
    });
}

bool IsDigits(const char* text, std::size_t length) {
    if (text == nullptr || std::strlen(text) != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

int TwoDigits(const char* text) {
    return (text[0] - '0') * 10 + (text[1] - '0');
}

bool IsHourMinute(const char* text) {  // "HHNN"
    return IsDigits(text, 4) && TwoDigits(text) <= 23 && TwoDigits(text + 2) <= 59;
}

bool IsDate(const char* text) {  // "YYMMDD"
    if (!IsDigits(text, 6)) return false;
    int month = TwoDigits(text + 2);
    int day = TwoDigits(text + 4);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

bool IsDateTime(const char* text) {  // "YYMMDDHHNN"
    if (!IsDigits(text, 10)) return false;
    char date[7];
    std::memcpy(date, text, 6);
    date[6] = '\0';
    return IsDate(date) && IsHourMinute(text + 6);
}

std::string Padded(int64_t value, int width) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*lld", width, static_cast<long long>(value));
    return buffer;
}

// What one card write puts on the card.
struct CardImage {
    char type;
    std::string kind;
    std::vector<std::string> args;  // extra arguments as text, in call order
    std::string digits;             // the same, fixed-width, packed into the card memory
};

// Common path of the 13 card-writing functions; the arguments were checked by the caller.
int32_t WriteCard(int32_t handle, int32_t coID, int32_t cardNo, const CardImage& image, char* cardHexStr) {
    if (coID < 1 || coID > 16382 || cardNo < 1 || cardNo > kCardEncLastSerial || cardHexStr == nullptr) {
        return kBadArgument;
    }
    return WithHandle(handle, [&](PortState& state, bool& changed) -> int32_t {
        if (state.card == "none") return kNoCard;
        if (state.fail > 0) {
            --state.fail;
            changed = true;
            return kWriteRefused;
        }
        state.ClearCard("written");
        state.serial = std::to_string(cardNo);
        state.type = std::string(1, image.type);
        state.hotel = std::to_string(coID);
        state.kind = image.kind;
        for (std::size_t i = 0; i < image.args.size(); ++i) {
            state.args += (i == 0 ? "" : " ") + image.args[i];
        }
        if (image.kind == "guest") {
            state.lock = image.args[0];
            state.etime = image.args[1];
            state.dai = image.args[2];
            state.deadbolt = image.args[3];
        }
        state.raw = cardenc::CardMemoryHex(image.type, coID, cardNo, image.digits);
        state.data = state.raw.substr(0, 24);
        ++state.writes;
        changed = true;
        // 24 characters of card data and a terminator fill the caller's 25 bytes.
        std::memcpy(cardHexStr, state.data.c_str(), 25);
        // A card dispenser hands out the written card and lays its next blank one.
        if (state.feed > 0) state.ClearCard(--state.feed > 0 ? "blank" : "none");
        return 1;
    });
}

}  // namespace

extern "C" {

#define CARDENC_EXPORT __attribute__((visibility("default")))

CARDENC_EXPORT int32_t OpenPort(int32_t PortNo, int32_t Baud) {
    if (PortNo < cardenc::kFirstPort || PortNo > cardenc::kLastPort) return kBadPort;
    if (Baud <= 0) return kBadArgument;
    return OnPort(PortNo, [&](PortState& state, bool& changed) -> int32_t {
        if (!state.attached) return kNoEncoder;
        if (cardenc::OpenerAlive(state)) return kPortBusy;
        state.generation = state.generation % kMaxGeneration + 1;
        state.handle = static_cast<int32_t>(state.generation * kHandlePorts + PortNo);
        state.open = true;
        state.pid = cardenc::CurrentPid();
        state.pidStart = cardenc::ProcessStartTime(cardenc::CurrentPid());
        ++state.opens;
        state.baud = std::to_string(Baud);
        changed = true;
        return state.handle;
    });
}

// Closing lets the port go whatever the encoder does, as closing a serial port does; a
// detached encoder is still reported, but the port is free for the next OpenPort.
CARDENC_EXPORT int32_t ClosePort(int32_t hCommDev) {
    int port = PortOfHandle(hCommDev);
    if (port == 0) return kBadHandle;
    return OnPort(port, [&](PortState& state, bool& changed) -> int32_t {
        if (!HeldByThisProcess(state, hCommDev)) return kBadHandle;
        state.open = false;
        state.pid = 0;
        state.pidStart = 0;
        state.handle = 0;
        changed = true;
        return state.attached ? 1 : kNoEncoder;
    });
}

CARDENC_EXPORT int32_t EraseCard(int32_t hCommDev) {
    return WithHandle(hCommDev, [](PortState& state, bool& changed) -> int32_t {
        if (state.card == "none") return kNoCard;
        state.ClearCard("blank");
        changed = true;
        return 1;
    });
}

CARDENC_EXPORT int32_t Buzzer(int32_t hCommDev) {
    return WithHandle(hCommDev, [](PortState& state, bool& changed) -> int32_t {
        ++state.beeps;
        changed = true;
        return 1;
    });
}

CARDENC_EXPORT int32_t GetCardInfo(int32_t hCommDev, char* CardInfo) {
    if (CardInfo == nullptr) return kBadArgument;
    return WithHandle(hCommDev, [&](PortState& state, bool&) -> int32_t {
        std::string info;
        int32_t result = 0;
        if (state.card == "blank") {
            info = "0" + std::string(11, '0') + std::string(48, 'F');
            result = kCardEncBlankCard;
        } else if (state.card == "written") {
            std::string hotel = Padded(std::strtol(state.hotel.c_str(), nullptr, 10), 5);
            std::string lock = state.type == "6" ? state.lock : std::string(6, '0');
            std::string raw = state.raw.size() == 48 ? state.raw : std::string(48, '0');
            info = state.type.substr(0, 1) + hotel.substr(0, 5) + lock.substr(0, 6) + raw;
            result = static_cast<int32_t>(std::strtol(state.serial.c_str(), nullptr, 10));
        }
        // The caller gives 129 bytes or more; the text is at most 60 characters.
        std::memcpy(CardInfo, info.c_str(), info.size() + 1);
        return result;
    });
}

CARDENC_EXPORT int32_t GuestCard(int32_t hCommDev, int32_t coID, int32_t CardNo, const char* LockNo,
                                 const char* eTime, uint8_t Dai, uint8_t Deadbolt, char* cardHexStr) {
    if (!IsDigits(LockNo, 6) || !IsDateTime(eTime) || Deadbolt > 1) return kBadArgument;
    CardImage image{'6',
                    "guest",
                    {LockNo, eTime, std::to_string(Dai), std::to_string(Deadbolt)},
                    std::string(LockNo) + eTime + Padded(Dai, 3) + std::to_string(Deadbolt)};
    return WriteCard(hCommDev, coID, CardNo, image, cardHexStr);
}

CARDENC_EXPORT int32_t SystemCard(int32_t hCommDev, int32_t coID, int32_t CardNo, char* cardHexStr) {
    return WriteCard(hCommDev, coID, CardNo, CardImage{'1', "system", {}, ""}, cardHexStr);
}

CARDENC_EXPORT int32_t SealCard(int32_t hCommDev, int32_t coID, int32_t CardNo, char* cardHexStr) {
    return WriteCard(hCommDev, coID, CardNo, CardImage{'2', "seal", {}, ""}, cardHexStr);
}

CARDENC_EXPORT int32_t RecordCard(int32_t hCommDev, int32_t coID, int32_t CardNo, char* cardHexStr) {
    return WriteCard(hCommDev, coID, CardNo, CardImage{'3', "record", {}, ""}, cardHexStr);
}

CARDENC_EXPORT int32_t EmergencyCard(int32_t hCommDev, int32_t coID, int32_t CardNo, char* cardHexStr) {
    return WriteCard(hCommDev, coID, CardNo, CardImage{'A', "emergency", {}, ""}, cardHexStr);
}

CARDENC_EXPORT int32_t MasterCard(int32_t hCommDev, int32_t coID, int32_t CardNo, char* cardHexStr) {
    return WriteCard(hCommDev, coID, CardNo, CardImage{'B', "master", {}, ""}, cardHexStr);
}

CARDENC_EXPORT int32_t RoomSetCard(int32_t hCommDev, int32_t coID, int32_t CardNo, const char* LockNo,
                                   char* cardHexStr) {
    if (!IsDigits(LockNo, 6)) return kBadArgument;
    return WriteCard(hCommDev, coID, CardNo, CardImage{'4', "roomset", {LockNo}, LockNo}, cardHexStr);
}

CARDENC_EXPORT int32_t TimeSetCard(int32_t hCommDev, int32_t coID, int32_t CardNo, const char* ClockTime,
                                   char* cardHexStr) {
    if (!IsDateTime(ClockTime)) return kBadArgument;
    return WriteCard(hCommDev, coID, CardNo, CardImage{'5', "timeset", {ClockTime}, ClockTime}, cardHexStr);
}

CARDENC_EXPORT int32_t LimitCard(int32_t hCommDev, int32_t coID, int32_t CardNo, int32_t LostCardNo,
                                 char* cardHexStr) {
    if (LostCardNo < 1 || LostCardNo > kCardEncLastSerial) return kBadArgument;
    CardImage image{'7', "limit", {std::to_string(LostCardNo)}, Padded(LostCardNo, 8)};
    return WriteCard(hCommDev, coID, CardNo, image, cardHexStr);
}

CARDENC_EXPORT int32_t GroupCardSet(int32_t hCommDev, int32_t coID, int32_t CardNo, uint8_t TypeNo,
                                    uint8_t GroupNo, char* cardHexStr) {
    if (TypeNo != 0 && TypeNo != 4 && TypeNo != 8 && TypeNo != 12) return kBadArgument;
    CardImage image{'8',
                    "groupset",
                    {std::to_string(TypeNo), std::to_string(GroupNo)},
                    Padded(TypeNo, 2) + Padded(GroupNo, 3)};
    return WriteCard(hCommDev, coID, CardNo, image, cardHexStr);
}

CARDENC_EXPORT int32_t GroupCard(int32_t hCommDev, int32_t coID, int32_t CardNo, uint8_t GroupNo,
                                 const char* BeginTime, const char* EndTime, const char* EndDate,
                                 char* cardHexStr) {
    if (!IsHourMinute(BeginTime) || !IsHourMinute(EndTime) || !IsDate(EndDate)) return kBadArgument;
    CardImage image{'9',
                    "group",
                    {std::to_string(GroupNo), BeginTime, EndTime, EndDate},
                    Padded(GroupNo, 3) + BeginTime + EndTime + EndDate};
    return WriteCard(hCommDev, coID, CardNo, image, cardHexStr);
}

CARDENC_EXPORT int32_t FloorCard(int32_t hCommDev, int32_t coID, int32_t CardNo, const char* FloorNo,
                                 const char* BeginTime, const char* EndTime, const char* EndDate,
                                 char* cardHexStr) {
    if (!IsDigits(FloorNo, 3) || !IsHourMinute(BeginTime) || !IsHourMinute(EndTime) || !IsDate(EndDate)) {
        return kBadArgument;
    }
    CardImage image{'C',
                    "floor",
                    {FloorNo, BeginTime, EndTime, EndDate},
                    std::string(FloorNo) + BeginTime + EndTime + EndDate};
    return WriteCard(hCommDev, coID, CardNo, image, cardHexStr);
}

CARDENC_EXPORT int32_t BuildingCard(int32_t hCommDev, int32_t coID, int32_t CardNo, const char* BuildingNo,
                                    const char* BeginTime, const char* EndTime, const char* EndDate,
                                    char* cardHexStr) {
    if (!IsDigits(BuildingNo, 1) || !IsHourMinute(BeginTime) || !IsHourMinute(EndTime) || !IsDate(EndDate)) {
        return kBadArgument;
    }
    CardImage image{'D',
                    "building",
                    {BuildingNo, BeginTime, EndTime, EndDate},
                    std::string(BuildingNo) + BeginTime + EndTime + EndDate};
    return WriteCard(hCommDev, coID, CardNo, image, cardHexStr);
}

// Touches no port: tells the caller that the library is loaded and callable.
CARDENC_EXPORT int16_t test(void) {
    return 2013;
}

}  // extern "C"
