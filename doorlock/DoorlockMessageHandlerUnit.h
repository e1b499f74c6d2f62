#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "doorlock/CardPipeline.h"
#include "platform/DateTime.h"
#include "shell/MessageHandler.h"
#include "store/RecordStore.h"

// The door-lock reply record; one per request.
class TResponse {
public:
    // Empty, unless extended replies are on: then the request's id, already escaped.
    std::string RequestID;
    std::string ResultCode;
    std::string ResultMessage;
    int64_t CardNo = 0;
};

// The DoorResponse text: no declaration, no line breaks, values inserted as they are
// (fixed texts, a number, and a RequestID escaped when it was set).
std::string ResponseToXml(const TResponse& response);

// The reply bytes on the wire: the DoorResponse text in UTF-8 followed by one 0x00.
std::string ResponseBytes(const TResponse& response);

// Copy flag of an issue request: a number is true unless it is zero, otherwise "True" and
// "False" in any letter case; every other text (the empty one too) is false. Never fails.
bool CopyFlagToBool(const std::string& text);

// A parsed door-lock request: the root element's trimmed `type` and the texts of its child
// elements in document order (element names are never looked at).
struct DoorlockRequest {
    std::string Type;
    std::vector<std::string> Children;
    // The root's `encoder` attribute (name in any letter case), trimmed; absent when missing.
    std::optional<std::string> Encoder;
};

// The RequestID an extended reply carries: the first child's text, trimmed, cut to 64
// characters and escaped for XML; empty without children.
std::string ReplyRequestId(const DoorlockRequest& request);

// Parses a request text. Gives nullopt with `error` set when the XML parser rejects it (the
// empty text and a document without an element included). No DTD is processed and no
// entity beyond the predefined ones and character references is expanded.
std::optional<DoorlockRequest> ParseDoorlockRequest(const std::string& text, std::string& error);

// A request that cannot be carried out (too few children for an issue); it ends without a reply.
class DoorlockRequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TBaseDoorlock;

// Turns one door-lock request into a card order on the card pipeline and its outcome into at most
// one reply.
class TDoorlockMessageHandler : public MessageHandler {
public:
    TDoorlockMessageHandler(IInfoMemo* memo, const DoorlockServices& services);

    // On the encoder the request names (its `encoder` attribute, else its workstation's,
    // else the first), in that encoder's queue; a bounded wait that runs out gets the busy
    // reply, an unknown encoder the operation's failure reply. Never throws: a request that
    // cannot be carried out gets no reply (or, with extended replies, the format-error reply).
    // The reply's `done` writes the trail row of a card operation and counts the request.
    HandlerReply Serve(const HandlerRequest& request) override;
    HandlerReply RequestTooLong(const HandlerRequest& request) override;

private:
    struct Parsed {
        std::optional<DoorlockRequest> request;
        std::string error;
    };
    // What one request's turn found out, for its reply and its trail row.
    struct Exchange;
    static Parsed Parse(const std::string& text);
    // The card order of a parsed request, with this handler's steps inside its turn.
    CardOrder OrderFor(const HandlerRequest& incoming, const Parsed& parsed, Exchange& exchange);
    // Inside the turn: logs the request, reads what the operation needs; false when it cannot.
    bool BeginTurn(const HandlerRequest& incoming, const Parsed& parsed, CardOrder& order,
                   const CardOutcome& outcome, Exchange& exchange);
    // Inside the turn: the operation's result as the reply record, logged.
    void EndTurn(const DoorlockRequest& request, const CardOutcome& outcome, Exchange& exchange);
    // The reply to an order that ended as `outcome`.
    HandlerReply Reply(const HandlerRequest& incoming, const Parsed& parsed, const CardOrder& order,
                       const CardOutcome& outcome, Exchange& exchange);
    // A request that cannot be read: logged, and answered only with extended replies.
    HandlerReply Unreadable(const std::string& reason, TResponse& response);
    HandlerReply Answer(const TResponse& response);
    bool ExtendedReplies() const;

    DoorlockServices services_;
};

// The trail row of a card operation of `request` from `incoming`'s workstation, before its outcome
// is known.
CardEvent CardEventFor(const HandlerRequest& incoming, const DoorlockRequest& request);
