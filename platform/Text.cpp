/*
 * Turns raw text into forms fit for comparing, cutting, measuring and printing, with no locale
 * involved. NextUtf8Character is the one decoder: FirstCharacters, DisplayWidth and
 * WithVisibleControls walk a string by adding up the lengths it gives, so they agree on where a
 * character begins. CsvCell builds on WithVisibleControls and adds its quoting last. No function
 * keeps state between calls.
 */
#include "platform/Text.h"

namespace platform {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {

char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

bool IsWide(char32_t cp) {
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
           (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
           (cp >= 0x20000 && cp <= 0x3FFFD);
}

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiLower(c);
    return out;
}

// The length is at least 1 and never reaches past the text, so a loop that adds it up ends and its
// substr calls stay in range. For the bytes C3 A9, the lead gives want = 2 and cp = 0x03, then
// (0x03 << 6) | 0x29 makes 0xE9.
Utf8Character NextUtf8Character(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    char32_t cp = lead >= 0xF0 ? lead & 0x07 : lead >= 0xE0 ? lead & 0x0F : lead >= 0xC0 ? lead & 0x1F : lead;
    std::size_t length = 1;
    while (length < want && at + length < text.size() &&
           IsContinuation(static_cast<unsigned char>(text[at + length]))) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[at + length]) & 0x3F);
        ++length;
    }
    return {length, cp};
}

std::string FirstCharacters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (; count > 0 && end < text.size(); --count) end += NextUtf8Character(text, end).length;
    return std::string(text.substr(0, end));
}

std::size_t DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Character character = NextUtf8Character(text, at);
        width += IsWide(character.codePoint) ? 2 : 1;
        at += character.length;
    }
    return width;
}

std::string WithVisibleControls(std::string_view text, std::string_view keep) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Character character = NextUtf8Character(text, at);
        const char32_t c = character.codePoint;
        // A stray byte such as 0x9B decodes to its own value, so it falls in the 0x80 to 0x9F
        // range and is escaped too.
        const bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x061C ||
                             c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                             (c >= 0x2066 && c <= 0x2069);
        // The bound at 0x80 comes before the cast because char would drop the upper bits: U+202A
        // would turn into '*' and match a '*' in `keep`.
        if (control && !(c < 0x80 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
            for (std::size_t i = 0; i < character.length; ++i) {
                const auto byte = static_cast<unsigned char>(text[at + i]);
                shown += "\\x";
                shown += kHex[byte >> 4];
                shown += kHex[byte & 0x0F];
            }
        } else {
            shown.append(text.substr(at, character.length));
        }
        at += character.length;
    }
    return shown;
}

std::string CsvCell(std::string_view text, bool raw) {
    std::string cell(text);
    if (!raw) {
        // The mark goes in before the quoting below, so it ends up inside the quotes: =1,2 becomes
        // '=1,2 and then "'=1,2".
        if (!cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos)
            cell.insert(cell.begin(), '\'');
        // Line breaks and tabs inside a cell are CSV's own (the cell is quoted); the rest are shown.
        cell = WithVisibleControls(cell, "\t\r\n");
    }
    if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
    std::string quoted = "\"";
    for (const char c : cell) {
        // A quote inside a quoted cell is doubled: a"b comes out as "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace platform
