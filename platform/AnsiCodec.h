#pragma once

#include <memory>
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

// UTF-8 and a code page named as iconv names it ("CP936", "UTF-8", "ISO-8859-1", ...). A character
// the other side lacks, or a malformed sequence, becomes "?". One object is used by one thread at a
// time (a conversion descriptor keeps state).
class CodePage {
public:
    // Throws std::runtime_error when iconv knows no such code page.
    explicit CodePage(const std::string& name);
    ~CodePage();
    CodePage(const CodePage&) = delete;
    CodePage& operator=(const CodePage&) = delete;

    std::string FromUtf8(std::string_view utf8);
    std::string ToUtf8(std::string_view bytes);
    const std::string& Name() const { return name_; }

private:
    struct Converters;
    std::string name_;
    std::unique_ptr<Converters> converters_;
};

// Escapes &, < and > for XML element content; with XmlQuotes::Escaped also " and ', for text
// that may go into an attribute too.
enum class XmlQuotes { Kept, Escaped };
std::string XmlEscape(std::string_view text, XmlQuotes quotes = XmlQuotes::Kept);

}  // namespace platform
