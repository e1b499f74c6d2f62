/*
 * Turns the JSON body of a key call into a checked KeyRequest, or into the first reason to refuse
 * it, and gives a request one canonical text. ReadKeyRequest parses the body while noting its
 * top-level names, refuses repeated and unknown ones, then takes the members in turn through Text
 * and ParseApiTime, stopping at the first error. Canonical writes the times back through
 * FormatApiTime, so requests with equal values give equal text. No state is kept between calls.
 */
#include "api/KeyRequest.h"

#include <nlohmann/json.hpp>

#include <set>

namespace {

using Json = nlohmann::json;

// Counted in characters, so a text may take up to 256 bytes of UTF-8. The message in Text spells
// the 64 out and has to change with it.
constexpr std::size_t kLongestText = 64;

// Characters, not bytes: a guest's name in Chinese is as long as one in Latin letters.
std::size_t Utf8Length(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        // Continuation bytes (10xxxxxx) are skipped: E7 8E 8B, one Chinese character, counts as 1.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// Control characters have no place in a name or a number a card and the trail carry.
bool HasControl(std::string_view text) {
    for (const char c : text) {
        // Without the cast, a signed char would make each UTF-8 byte from 0x80 up negative and so
        // count it as a control character.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// An empty result has two meanings: with `error` still empty the optional member is absent or
// null, otherwise it was refused. `error` is set but not cleared here, so callers pass it in empty
// and test it after each call.
std::optional<std::string> Text(const Json& object, const char* name, bool required, std::string& error) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        if (required) error = std::string("缺少 ") + name;
        return std::nullopt;
    }
    if (!found->is_string()) {
        error = std::string(name) + " 必须是字符串";
        return std::nullopt;
    }
    const std::string value = found->get<std::string>();
    if (Utf8Length(value) > kLongestText || HasControl(value)) {
        error = std::string(name) + " 过长或含控制字符（至多 64 个字符）";
        return std::nullopt;
    }
    if (required && value.empty()) {
        error = std::string(name) + " 不能为空";
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<platform::DateTime> ParseApiTime(std::string_view text) {
    // Exactly "YYYY-MM-DDTHH:MM:SS": a zone or fraction would suggest a meaning the card cannot keep.
    if (text.size() != 19 || text[10] != 'T') return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool separator = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
        // Digits are checked here, so signs and blanks do not reach ParseDateTime; whether the
        // date and time exist is left to it.
        if (!separator && (text[i] < '0' || text[i] > '9')) return std::nullopt;
    }
    if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
    std::string spaced(text);
    spaced[10] = ' ';
    return platform::ParseDateTime(spaced);
}

std::string FormatApiTime(platform::DateTime time) {
    std::string text = platform::FormatDateTime(time);
    // Relies on the platform's text having its separator at index 10, the position ParseApiTime
    // swaps back.
    text[10] = 'T';
    return text;
}

bool IsIdempotencyKey(std::string_view key) {
    if (key.empty() || key.size() > 64) return false;
    for (const char c : key) {
        // Blanks fall below 0x21. A byte from 0x80 up fails one of the two tests whether char is
        // signed or not.
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

std::string KeyRequest::Canonical() const {
    // An absent arrival or encoder becomes "", which cannot clash with a given one because
    // ReadKeyRequest refuses both when empty. dump() throws on invalid UTF-8, which the parser has
    // already kept out of a request read from a body.
    Json json = {{"room", room},
                 {"guest", guest},
                 {"registration", registration},
                 {"arrival", arrival ? FormatApiTime(*arrival) : std::string()},
                 {"departure", FormatApiTime(departure)},
                 {"copies", copies},
                 {"duplicate", duplicate},
                 {"encoder", encoder.value_or("")}};
    // nlohmann's object keeps its members sorted: one text for one meaning.
    return json.dump();
}

std::variant<KeyRequest, KeyRequestError> ReadKeyRequest(std::string_view body) {
    Json json;
    // A member named twice could be read either way: it is refused, not guessed.
    std::set<std::string> names;
    std::string twice;
    // Repeats show only during parsing, since the finished object holds one value per name. Depth
    // 1 is the outermost object: in {"room":"101","room":"102"} the second insert fails and
    // `twice` becomes "room". Returning true keeps every parsed element.
    const Json::parser_callback_t noteNames = [&names, &twice](int depth, Json::parse_event_t event,
                                                               Json& parsed) {
        if (depth == 1 && event == Json::parse_event_t::key && parsed.is_string() &&
            !names.insert(parsed.get<std::string>()).second && twice.empty())
            twice = parsed.get<std::string>();
        return true;
    };
    try {
        json = Json::parse(body.begin(), body.end(), noteNames, true, false);
    } catch (const Json::exception&) {
        return KeyRequestError{"请求体不是有效的 JSON"};
    }
    if (!json.is_object()) return KeyRequestError{"请求体必须是 JSON 对象"};
    if (!twice.empty()) return KeyRequestError{"字段重复: " + twice.substr(0, 64)};
    static const char* const kMembers[] = {"room",      "guest",  "registration", "arrival",
                                           "departure", "copies", "duplicate",    "encoder"};
    for (const auto& [name, value] : json.items()) {
        bool known = false;
        for (const char* member : kMembers) known = known || name == member;
        if (!known) return KeyRequestError{"未知字段: " + name.substr(0, 64)};
    }
    KeyRequest request;
    std::string error;
    const std::optional<std::string> room = Text(json, "room", true, error);
    if (!error.empty()) return KeyRequestError{error};
    // Safe to dereference only after the error test: a required member yields either a value or an
    // error.
    request.room = *room;
    request.guest = Text(json, "guest", false, error).value_or("");
    if (!error.empty()) return KeyRequestError{error};
    request.registration = Text(json, "registration", false, error).value_or("");
    if (!error.empty()) return KeyRequestError{error};
    if (const std::optional<std::string> arrival = Text(json, "arrival", false, error)) {
        request.arrival = ParseApiTime(*arrival);
        if (!request.arrival) return KeyRequestError{"arrival 不是有效的时间（YYYY-MM-DDTHH:MM:SS）"};
    }
    // Tested after the block as well, because an arrival of the wrong type gives no value and
    // skips it.
    if (!error.empty()) return KeyRequestError{error};
    const std::optional<std::string> departure = Text(json, "departure", true, error);
    if (!error.empty()) return KeyRequestError{error};
    const std::optional<platform::DateTime> departs = ParseApiTime(*departure);
    if (!departs) return KeyRequestError{"departure 不是有效的时间（YYYY-MM-DDTHH:MM:SS）"};
    request.departure = *departs;
    if (const auto copies = json.find("copies"); copies != json.end() && !copies->is_null()) {
        // The type test comes first, so 2.0 and "2" are refused before get. An unsigned number too
        // large for int64_t turns negative and fails the lower bound.
        if (!copies->is_number_integer() || copies->get<int64_t>() < 1 || copies->get<int64_t>() > 9)
            return KeyRequestError{"copies 必须是 1 到 9 的整数"};
        request.copies = static_cast<int>(copies->get<int64_t>());
    }
    if (const auto duplicate = json.find("duplicate"); duplicate != json.end() && !duplicate->is_null()) {
        if (!duplicate->is_boolean()) return KeyRequestError{"duplicate 必须是 true 或 false"};
        request.duplicate = duplicate->get<bool>();
    }
    if (const std::optional<std::string> encoder = Text(json, "encoder", false, error)) {
        // Null means no encoder was chosen, while "" is refused; Canonical depends on that
        // difference.
        if (encoder->empty()) return KeyRequestError{"encoder 不能为空"};
        request.encoder = *encoder;
    }
    if (!error.empty()) return KeyRequestError{error};
    return request;
}
