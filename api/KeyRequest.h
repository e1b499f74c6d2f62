#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/DateTime.h"

// A key call's body as the API reads it (POST /v1/keys), every member checked and defaulted.
struct KeyRequest {
    std::string room;  // a PMS room of the room table, or a six-digit lock number
    std::string guest;
    std::string registration;
    std::optional<platform::DateTime> arrival;  // none: the stay begins now
    platform::DateTime departure{};
    int copies = 1;
    bool duplicate = false;  // the cards copy the room's current card
    std::optional<std::string> encoder;

    // What the call asks, in one text whatever its spelling (member order, blanks, escapes,
    // defaults left out), so a retry is told from another call that reuses its key.
    std::string Canonical() const;
};

// Why a body is refused: the problem's detail.
struct KeyRequestError {
    std::string detail;
};

// Reads a key call's body: a JSON object with only the known members, of the right types and
// ranges. Never throws.
std::variant<KeyRequest, KeyRequestError> ReadKeyRequest(std::string_view body);

// An Idempotency-Key header: 1 to 64 visible ASCII characters.
bool IsIdempotencyKey(std::string_view key);

// "YYYY-MM-DDTHH:MM:SS", the API's local times.
std::optional<platform::DateTime> ParseApiTime(std::string_view text);
std::string FormatApiTime(platform::DateTime time);
