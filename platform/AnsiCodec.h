#pragma once

#include <string>
#include <string_view>

namespace platform {

// UTF-8 to the ANSI code page 936; a character CP936 lacks becomes "?".
std::string Utf8ToAnsi(std::string_view utf8);
// CP936 to UTF-8; a byte sequence that is not CP936 becomes "?".
std::string AnsiToUtf8(std::string_view ansi);

// The listener's decoder for request bytes: well-formed UTF-8 (one to four bytes per
// character) comes back unchanged; anything malformed gives the empty text.
std::string DecodeRequest(std::string_view bytes);

// Escapes &, < and > for XML element content.
std::string XmlEscape(std::string_view text);

}  // namespace platform
