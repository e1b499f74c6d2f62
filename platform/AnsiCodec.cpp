#include "platform/AnsiCodec.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "platform/Text.h"

namespace platform {

namespace {

// One iconv descriptor per thread and direction: a descriptor keeps shift state and must
// not be shared between threads.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " + to);
    }
    ~Converter() { iconv_close(cd_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts `in`; where a character cannot be converted (or the input is malformed),
    // `skip(rest)` gives how many input bytes to drop and a "?" is written instead.
    template <typename Skip>
    std::string Convert(std::string_view in, Skip skip) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string out;
        out.reserve(in.size() * 2 + 8);
        char buffer[1024];
        char* src = const_cast<char*>(in.data());
        std::size_t srcLeft = in.size();
        while (srcLeft > 0) {
            char* dst = buffer;
            std::size_t dstLeft = sizeof buffer;
            std::size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
            out.append(buffer, static_cast<std::size_t>(dst - buffer));
            if (r != static_cast<std::size_t>(-1)) continue;
            if (errno == E2BIG) continue;
            // EILSEQ (unconvertible or malformed) or EINVAL (incomplete at the end).
            std::size_t drop = errno == EINVAL ? srcLeft : skip(std::string_view(src, srcLeft));
            if (drop == 0) drop = 1;
            if (drop > srcLeft) drop = srcLeft;
            out += '?';
            src += drop;
            srcLeft -= drop;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        return out;
    }

private:
    iconv_t cd_;
};

// Length of the UTF-8 sequence starting at rest[0], as far as its bytes look like one.
std::size_t Utf8SequenceLength(std::string_view rest) {
    return NextUtf8Character(rest, 0).length;
}

// A CP936 double-byte character is a lead byte 0x81..0xFE and a trail byte; drop both
// when the pair is not a character, so the next character starts in step.
std::size_t Cp936SequenceLength(std::string_view rest) {
    auto lead = static_cast<unsigned char>(rest[0]);
    if (lead >= 0x81 && lead <= 0xFE && rest.size() >= 2) {
        auto trail = static_cast<unsigned char>(rest[1]);
        if (trail >= 0x40 && trail != 0x7F && trail != 0xFF) return 2;
    }
    return 1;
}

bool IsAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

struct CodePage::Converters {
    Converters(const std::string& name) : fromUtf8(name.c_str(), "UTF-8"), toUtf8("UTF-8", name.c_str()) {}
    Converter fromUtf8;
    Converter toUtf8;
};

CodePage::CodePage(const std::string& name) : name_(name), converters_(std::make_unique<Converters>(name)) {}

CodePage::~CodePage() = default;

std::string CodePage::FromUtf8(std::string_view utf8) {
    if (IsAscii(utf8)) return std::string(utf8);
    return converters_->fromUtf8.Convert(utf8, Utf8SequenceLength);
}

std::string CodePage::ToUtf8(std::string_view bytes) {
    if (IsAscii(bytes)) return std::string(bytes);
    // Without knowing the code page's sequence lengths, a bad byte is dropped alone.
    return converters_->toUtf8.Convert(bytes, [](std::string_view) { return std::size_t{1}; });
}

std::string Utf8ToAnsi(std::string_view utf8) {
    if (IsAscii(utf8)) return std::string(utf8);
    thread_local Converter converter("CP936", "UTF-8");
    return converter.Convert(utf8, Utf8SequenceLength);
}

std::string AnsiToUtf8(std::string_view ansi) {
    if (IsAscii(ansi)) return std::string(ansi);
    thread_local Converter converter("UTF-8", "CP936");
    return converter.Convert(ansi, Cp936SequenceLength);
}

std::string DecodeRequest(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        uint32_t code;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            code = c & 0x07;
        } else {
            return {};  // continuation byte as lead, overlong lead 0xC0/0xC1, or above U+10FFFF
        }
        if (i + length > n) return {};
        for (std::size_t k = 1; k < length; ++k) {
            unsigned char t = p[i + k];
            if ((t & 0xC0) != 0x80) return {};
            code = (code << 6) | (t & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not well-formed.
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF))
            return {};
        i += length;
    }
    return std::string(bytes);
}

std::string XmlEscape(std::string_view text, XmlQuotes quotes) {
    const bool escapeQuotes = quotes == XmlQuotes::Escaped;
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += escapeQuotes ? "&quot;" : "\"";
                break;
            case '\'':
                out += escapeQuotes ? "&apos;" : "'";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace platform
