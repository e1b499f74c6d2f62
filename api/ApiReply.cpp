/*
 * Builds the key API's answers and chooses the HTTP status for a failed card request. Successes
 * and problems both pass through JsonReply, and so through JsonText, which makes the body text.
 * The shorter Problem calls the longer one with an empty object, and the longer one adds the
 * reason to the reply.
 */
#include "api/ApiReply.h"

#include <nlohmann/json.hpp>

std::string JsonText(const nlohmann::json& value) {
    // An indent of -1 puts everything on one line. The library's default error handler would throw
    // on bytes that are not UTF-8; `replace` puts U+FFFD in their place.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ApiReply JsonReply(int status, const nlohmann::json& value) {
    ApiReply reply;
    reply.status = status;
    reply.body = JsonText(value);
    return reply;
}

ApiReply Problem(int status, CardReason reason, const std::string& detail) {
    return Problem(status, reason, detail, nlohmann::json::object());
}

ApiReply Problem(int status, CardReason reason, const std::string& detail, const nlohmann::json& extra) {
    const std::string code(ReasonCode(reason));
    nlohmann::json body = {{"type", "urn:vorpade:problem:" + code},
                           {"title", std::string(ReasonText(reason))},
                           {"status", status},
                           {"detail", detail},
                           {"reason", code}};
    // Added last, so an extra member named like one above, such as "detail", takes its place in
    // the body.
    for (const auto& [name, value] : extra.items()) body[name] = value;
    ApiReply reply = JsonReply(status, body);
    // JsonReply leaves the reason at None, so it has to be set after it.
    reply.reason = reason;
    return reply;
}

int StatusOfReason(CardReason reason, bool onReader) {
    // There is no default label, so a compiler can warn about a CardReason that has no case; the
    // return after the switch answers for a value outside the list.
    switch (reason) {
        case CardReason::Malformed:
            return 400;
        case CardReason::Unauthorized:
            return 401;
        case CardReason::Forbidden:
            return 403;
        case CardReason::NotFound:
            return 404;
        case CardReason::UnknownEncoder:
            // The same reason gets another status by what the request names: a missing encoder is
            // 404 when the request is for the card on a reader and 422 otherwise, and a missing
            // card is 404 or 409.
            return onReader ? 404 : 422;
        case CardReason::NoCard:
            return onReader ? 404 : 409;
        case CardReason::QueueFull:
        case CardReason::CardNotChanged:
        case CardReason::InProgress:
        case CardReason::BlankCard:
        case CardReason::NextCardMissing:
            return 409;
        case CardReason::StayInvalid:
        case CardReason::RoomNotConfigured:
        case CardReason::OtherHotel:
        case CardReason::OtherRoom:
        case CardReason::NotGuestCard:
        case CardReason::IdempotencyKeyReused:
            return 422;
        case CardReason::TooManyAttempts:
            return 429;
        case CardReason::EncoderNotConnected:
        case CardReason::EncoderFault:
        case CardReason::WriteRefused:
        case CardReason::DatabaseUnavailable:
        case CardReason::CounterUnavailable:
        case CardReason::Stopping:
            return 503;
        case CardReason::Busy:
            return 504;
        case CardReason::NotSupported:
            return 405;
        case CardReason::None:
        case CardReason::PeerGone:
        case CardReason::Error:
        case CardReason::OutcomeUnknown:
            return 500;
    }
    return 500;
}
