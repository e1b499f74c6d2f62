// Passwords out of what is logged or shown of a connection.
#include <libpq-fe.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "store/PostgresRecordStore.h"

namespace {

constexpr const char* kHidden = "******";

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Masks every "password=<value>" (quoted or not, any blanks around "=") in `text`.
void MaskPasswordKeywords(std::string& text) {
    const std::string keyword = "password";
    for (std::size_t at = 0; (at = text.find(keyword, at)) != std::string::npos;) {
        std::size_t pos = at + keyword.size();
        while (pos < text.size() && IsBlank(text[pos])) ++pos;
        if (pos >= text.size() || text[pos] != '=') {
            at += keyword.size();
            continue;
        }
        ++pos;
        while (pos < text.size() && IsBlank(text[pos])) ++pos;
        std::size_t end = pos;
        if (end < text.size() && text[end] == '\'') {
            for (++end; end < text.size() && text[end] != '\''; ++end) {
                if (text[end] == '\\') ++end;
            }
            end = std::min(end + 1, text.size());
        } else {
            while (end < text.size() && !IsBlank(text[end]) && text[end] != '"') ++end;
        }
        text.replace(pos, end - pos, kHidden);
        at = pos + std::char_traits<char>::length(kHidden);
    }
}

// Masks the password of every "scheme://user:password@host" in `text`; the URI ends at a
// blank or a double quote (libpq quotes a URI it cannot parse).
void MaskUriPasswords(std::string& text) {
    for (std::size_t at = 0; (at = text.find("://", at)) != std::string::npos;) {
        const std::size_t start = at + 3;
        std::size_t end = start;
        while (end < text.size() && !IsBlank(text[end]) && text[end] != '"') ++end;
        // The user part ends at the last "@" (a password may hold a raw "@" or "/").
        const std::size_t atSign = text.rfind('@', end == start ? start : end - 1);
        if (atSign != std::string::npos && atSign >= start) {
            const std::size_t colon = text.find(':', start);
            if (colon != std::string::npos && colon < atSign) {
                text.replace(colon + 1, atSign - colon - 1, kHidden);
                end = colon + 1 + std::char_traits<char>::length(kHidden) + (end - atSign);
            }
        }
        at = end;
    }
}

}  // namespace

std::string WithoutPassword(std::string text, const std::string& conninfo) {
    // The password as libpq reads it, wherever the message repeats it (too short a one would
    // mask ordinary letters; the patterns below still catch it where it stands as a password).
    if (PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr)) {
        for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
            if (std::string_view(option->keyword) != "password" || option->val == nullptr) continue;
            const std::string secret = option->val;
            if (secret.size() < 4) continue;
            for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos;) {
                text.replace(at, secret.size(), kHidden);
                at += std::char_traits<char>::length(kHidden);
            }
        }
        PQconninfoFree(options);
    }
    MaskPasswordKeywords(text);
    MaskUriPasswords(text);
    return text;
}
