#pragma once

#include <cstdint>

namespace platform {

// Card serials run from 1 to this; the encoder reads 16777215 from a blank card.
constexpr int64_t kLastCardSerial = 16777214;

// The card serial after `current`: 1..16777214, then 1 again. A negative value from a
// hand-edited file still gives a serial in range.
constexpr int64_t NextSerialAfter(int64_t current) {
    int64_t rest = current % kLastCardSerial;
    if (rest < 0) rest += kLastCardSerial;
    return rest + 1;
}

}  // namespace platform
