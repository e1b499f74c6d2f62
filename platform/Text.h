#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// ASCII letters match without regard to case; every other byte only itself (no locale).
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
// The text with its ASCII letters in lower case, every other byte as it was.
std::string LowerAscii(std::string_view text);

// The value of a hexadecimal digit, either case; -1 for any other character.
int HexDigit(char c);

// One character of UTF-8 text. The lead byte says how many bytes it takes (ASCII or a stray
// continuation byte: one); the sequence is cut short at the first byte that is not a
// continuation byte, so after a malformed one the next character starts in step.
struct Utf8Character {
    std::size_t length;
    char32_t codePoint;  // from the bytes taken
};
// The character that starts at byte `at` (below text.size()).
Utf8Character NextUtf8Character(std::string_view text, std::size_t at);

// The first `count` characters of UTF-8 text (all of it when it has fewer).
std::string FirstCharacters(std::string_view text, std::size_t count);

// `text` with every control character (below 0x20, 0x7F, and U+0080..U+009F) written as visible
// escapes, "\xHH" for each of its bytes, so it cannot retitle, clear or move a terminal. The
// characters in `keep` (some of TAB, CR, LF) stay as they are; text without control characters
// comes back unchanged.
std::string WithVisibleControls(std::string_view text, std::string_view keep = {});

// Columns a terminal gives UTF-8 text: two for wide (CJK) characters, one for the rest.
std::size_t DisplayWidth(std::string_view text);

}  // namespace platform
