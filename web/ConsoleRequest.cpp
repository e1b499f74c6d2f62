/*
 * Picks values out of a request's Cookie header, form body and query, and sets redirects. The
 * first matching cookie or field wins, and an absent one reads the same as an empty one. Form
 * names and values are decoded here; cookie values are returned undecoded.
 */
#include "web/ConsoleRequest.h"

#include <httplib.h>

#include <algorithm>

#include "platform/Errors.h"
#include "platform/Text.h"

namespace web {

namespace {

std::string UrlDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && platform::HexDigit(text[i + 1]) >= 0 &&
                   platform::HexDigit(text[i + 2]) >= 0) {
            // Two hex digits make one byte: %41 gives 4 * 16 + 1 = 65, the letter A. A percent
            // sign without two such digits after it is kept as it stands.
            out += static_cast<char>(platform::HexDigit(text[i + 1]) * 16 + platform::HexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string CookieValue(const httplib::Request& request, const std::string& name) {
    const std::string header = request.get_header_value("Cookie");
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        const std::string pair = platform::Trim(header.substr(pos, end - pos));
        // Matching the name together with its equals sign keeps a lookup of ab from taking abc=1.
        if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
        pos = end + 1;
    }
    return "";
}

std::string FormField(const std::string& body, const std::string& name) {
    std::size_t pos = 0;
    while (pos <= body.size()) {
        std::size_t end = body.find('&', pos);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(pos, end - pos);
        // Split before decoding, so an encoded separator stays in the value: a=1%262 gives 1&2.
        const std::size_t equals = pair.find('=');
        if (UrlDecode(pair.substr(0, equals)) == name)
            return equals == std::string::npos ? "" : UrlDecode(pair.substr(equals + 1));
        pos = end + 1;
    }
    return "";
}

std::string Param(const httplib::Request& request, const char* name) {
    return platform::Trim(request.get_param_value(name));
}

int64_t PageNumber(const httplib::Request& request) {
    const std::string text = Param(request, "page");
    // Nine digits at most, so stoll cannot overflow; 0 passes here and is raised to 1 below.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return 1;
    return std::max<int64_t>(1, std::stoll(text));
}

void Redirect(httplib::Response& response, const std::string& to) {
    response.status = 303;
    response.set_header("Location", to);
}

}  // namespace web
