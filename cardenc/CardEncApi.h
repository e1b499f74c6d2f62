#pragma once

// The RF card encoder library (libcardenc.so), bound by name when a program loads.
// All functions return a 32-bit signed integer except test(); texts are NUL-terminated
// ANSI. hCommDev is the handle OpenPort returned; coID the hotel flag (1..16382);
// CardNo the card serial (1..16777214); cardHexStr a 25-byte area the caller fills with
// spaces, which receives the card data as text (no terminator).

#include <cstddef>
#include <cstdint>

extern "C" {

// Handle 1 or more; below 1 an error code.
int32_t OpenPort(int32_t PortNo, int32_t Baud);
// 1 = closed.
int32_t ClosePort(int32_t hCommDev);
// 1 = erased (the card is blank afterwards).
int32_t EraseCard(int32_t hCommDev);
int32_t Buzzer(int32_t hCommDev);
// The serial of the card on the reader (1..16777214), 16777215 for a blank card, 0 when no
// valid card lies there, negative when the encoder cannot be reached. CardInfo (129 bytes or
// more) receives: card type (1 char), hotel flag (5 digits), for type "6" the lock number
// (6 digits), then the raw data.
int32_t GetCardInfo(int32_t hCommDev, char* CardInfo);

// LockNo: 6 digits (building 1, floor 2, room 3); eTime: "YYMMDDHHNN" check-out;
// Dai: guest generation; Deadbolt: 1 opens a deadbolted door. 1 = written.
int32_t GuestCard(int32_t hCommDev, int32_t coID, int32_t CardNo, const char* LockNo, const char* eTime,
                  uint8_t Dai, uint8_t Deadbolt, char* cardHexStr);

int32_t SystemCard(int32_t hCommDev, int32_t coID, int32_t CardNo, char* cardHexStr);
int32_t SealCard(int32_t hCommDev, int32_t coID, int32_t CardNo, char* cardHexStr);
int32_t RecordCard(int32_t hCommDev, int32_t coID, int32_t CardNo, char* cardHexStr);
int32_t EmergencyCard(int32_t hCommDev, int32_t coID, int32_t CardNo, char* cardHexStr);
int32_t MasterCard(int32_t hCommDev, int32_t coID, int32_t CardNo, char* cardHexStr);
int32_t RoomSetCard(int32_t hCommDev, int32_t coID, int32_t CardNo, const char* LockNo, char* cardHexStr);
// ClockTime: the present time "YYMMDDHHNN".
int32_t TimeSetCard(int32_t hCommDev, int32_t coID, int32_t CardNo, const char* ClockTime, char* cardHexStr);
int32_t LimitCard(int32_t hCommDev, int32_t coID, int32_t CardNo, int32_t LostCardNo, char* cardHexStr);
// TypeNo: 12 sets all groups, 8 sets one, 4 clears all, 0 clears one.
int32_t GroupCardSet(int32_t hCommDev, int32_t coID, int32_t CardNo, uint8_t TypeNo, uint8_t GroupNo,
                     char* cardHexStr);
// BeginTime, EndTime: "HHNN"; EndDate: "YYMMDD".
int32_t GroupCard(int32_t hCommDev, int32_t coID, int32_t CardNo, uint8_t GroupNo, const char* BeginTime,
                  const char* EndTime, const char* EndDate, char* cardHexStr);
// FloorNo: 3 digits (building and floor).
int32_t FloorCard(int32_t hCommDev, int32_t coID, int32_t CardNo, const char* FloorNo, const char* BeginTime,
                  const char* EndTime, const char* EndDate, char* cardHexStr);
// BuildingNo: 1 digit.
int32_t BuildingCard(int32_t hCommDev, int32_t coID, int32_t CardNo, const char* BuildingNo,
                     const char* BeginTime, const char* EndTime, const char* EndDate, char* cardHexStr);

// Self-test of the library: 1001..2999 means the library works.
int16_t test(void);

}  // extern "C"

// The baud rate the single-argument form of OpenPort uses.
constexpr int32_t kCardEncDefaultBaud = 9600;
// Card serials run from 1 to kCardEncLastSerial; a blank card reads as kCardEncBlankCard.
constexpr int32_t kCardEncLastSerial = 16777214;
constexpr int32_t kCardEncBlankCard = 16777215;
// A lock number: building (1 digit), floor (2), room (3).
constexpr std::size_t kCardEncLockNoLength = 6;
// The card data area (cardHexStr) of the card functions.
constexpr std::size_t kCardEncHexSize = 25;
// The least CardInfo area GetCardInfo may fill.
constexpr std::size_t kCardEncInfoSize = 129;

// OpenPort with the port number alone, as the demo calls it.
inline int32_t OpenPort(int32_t PortNo) {
    return OpenPort(PortNo, kCardEncDefaultBaud);
}
