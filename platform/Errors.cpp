#include "platform/Errors.h"

#include <cstdint>
#include <limits>

#include "platform/Text.h"

namespace platform {

ConvertError InvalidInteger(const std::string& text) {
    return ConvertError("'" + text + "' is not a valid integer value");
}

ConvertError InvalidDateTime(const std::string& text) {
    return ConvertError("'" + text + "' is not a valid date and time");
}

namespace {

// Parses an optional sign, then decimal digits or hexadecimal digits after "$", "0x" or "0X".
// Decimal values must fit the signed range of `bits`; hexadecimal values may fill all `bits`
// and are then taken as two's complement (so "$FFFFFFFF" is -1 for 32 bits).
bool ParseInteger(const std::string& text, int bits, int64_t& result) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < text.size() && text[i] == '$') {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i >= text.size()) return false;

    const uint64_t unsignedMax =
        bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
    const uint64_t signedMax = unsignedMax >> 1;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        if (hex) {
            int d = HexDigit(text[i]);
            if (d < 0) return false;
            if (value > (unsignedMax >> 4)) return false;
            value = (value << 4) | static_cast<uint64_t>(d);
        } else {
            char c = text[i];
            if (c < '0' || c > '9') return false;
            uint64_t d = static_cast<uint64_t>(c - '0');
            if (value > (signedMax + 1 - d) / 10) return false;  // keeps value <= signedMax + 1
            value = value * 10 + d;
        }
    }
    if (!hex && value > signedMax + (negative ? 1 : 0)) return false;

    int64_t signedValue;
    if (hex && value > signedMax) {
        // Two's complement of the full-width pattern.
        signedValue = static_cast<int64_t>(value - unsignedMax - 1);
    } else if (value == signedMax + 1) {
        signedValue = bits == 64 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
        negative = false;
    } else {
        signedValue = static_cast<int64_t>(value);
    }
    // Negated in unsigned arithmetic: the most negative value stays defined.
    result = negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(signedValue)) : signedValue;
    return true;
}

}  // namespace

int32_t StrToInt(const std::string& text) {
    int64_t value = 0;
    if (!ParseInteger(text, 32, value)) throw InvalidInteger(text);
    return static_cast<int32_t>(value);
}

int32_t StrToIntDef(const std::string& text, int32_t fallback) {
    int64_t value = 0;
    if (!ParseInteger(text, 32, value)) return fallback;
    return static_cast<int32_t>(value);
}

std::string Trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) < 33) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) < 33) --end;
    return text.substr(begin, end - begin);
}

}  // namespace platform
