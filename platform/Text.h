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

// `text` with every control character (below 0x20, 0x7F, and U+0080..U+009F) and every
// bidirectional control (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) written as
// visible escapes, "\xHH" for each of its bytes, so it can neither retitle, clear or move a
// terminal nor turn the text around it. The characters in `keep` (some of TAB, CR, LF) stay as
// they are; text without such characters comes back unchanged.
std::string WithVisibleControls(std::string_view text, std::string_view keep = {});

// One CSV cell: quoted when it holds a comma, a quote or a line break. Unless `raw`, a cell a
// spreadsheet would take for a formula (led by = + - @, TAB or CR) gets the spreadsheet's text
// mark "'" in front, and control characters other than TAB, CR and LF are shown as
// WithVisibleControls shows them.
std::string CsvCell(std::string_view text, bool raw = false);

// Columns a terminal gives UTF-8 text: two for wide (CJK) characters, one for the rest.
std::size_t DisplayWidth(std::string_view text);

}  // namespace platform
