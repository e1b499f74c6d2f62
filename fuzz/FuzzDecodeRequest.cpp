// Fuzz target: the listener's request decoder. Well-formed UTF-8 must come back byte for
// byte, anything else as the empty text; checked against an independent validator written
// from the table of well-formed byte sequences.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/AnsiCodec.h"

namespace {

// Well-formed UTF-8 by the table of ranges: each row gives the allowed range of the lead
// byte and of each following byte.
bool WellFormed(const uint8_t* p, size_t n) {
    struct Row {
        uint8_t lead0, lead1;
        int length;
        uint8_t second0, second1;
    };
    static const Row rows[] = {
        {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
        {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
        {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
    };
    size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const Row* match = nullptr;
        for (const Row& r : rows) {
            if (p[i] >= r.lead0 && p[i] <= r.lead1) match = &r;
        }
        if (match == nullptr || i + static_cast<size_t>(match->length) > n) return false;
        if (p[i + 1] < match->second0 || p[i + 1] > match->second1) return false;
        for (int k = 2; k < match->length; ++k) {
            if (p[i + static_cast<size_t>(k)] < 0x80 || p[i + static_cast<size_t>(k)] > 0xBF) return false;
        }
        i += static_cast<size_t>(match->length);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string decoded = platform::DecodeRequest(bytes);
    const bool expectSame = WellFormed(data, size);
    if (expectSame ? decoded != bytes : !decoded.empty()) std::abort();
    return 0;
}
