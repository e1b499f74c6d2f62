#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shell/CardReason.h"

// One answer of the key API: its status, its JSON body (a problem's for an error) and the
// headers it adds.
struct ApiReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Why it is not a success; None for one.
    CardReason reason = CardReason::None;

    bool IsProblem() const { return status >= 400; }
    const char* ContentType() const {
        return IsProblem() ? "application/problem+json; charset=utf-8" : "application/json; charset=utf-8";
    }
};

// A JSON value as the body of an answer; text that is not UTF-8 is replaced, never thrown on.
std::string JsonText(const nlohmann::json& value);

// A success.
ApiReply JsonReply(int status, const nlohmann::json& value);

// A problem (RFC 9457): type "urn:vorpade:problem:<code>", the reason's text as its title, the
// status, `detail` in words, the reason's code; `extra` members added (the cards a failed key
// call made).
ApiReply Problem(int status, CardReason reason, const std::string& detail);
ApiReply Problem(int status, CardReason reason, const std::string& detail, const nlohmann::json& extra);

// The status a card request's failure is answered with. `onReader`: the request names the card
// on a reader (GET/DELETE …/card), where no card is "not found".
int StatusOfReason(CardReason reason, bool onReader = false);
