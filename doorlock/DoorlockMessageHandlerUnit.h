#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// Turns one door-lock request into driver operations and at most one reply.
class TDoorlockMessageHandler : public TMessageHandler {
public:
    explicit TDoorlockMessageHandler(IInfoMemo* memo);

    // On the shared driver, taking no lock (the caller holds the operation lock). Never
    // throws: a request that cannot be carried out ends without a reply (or, with extended
    // replies, with the format-error reply).
    void HandleMessage(platform::Connection& connection, const std::string& text) override;
    // On the encoder the request names (its `encoder` attribute, else its workstation's,
    // else the first), under that encoder's lock; a bounded wait that runs out gets the busy
    // reply, an unknown encoder the operation's failure reply. Without an encoder pool it is
    // HandleMessage under the operation lock.
    void Serve(platform::Connection& connection, const std::string& text) override;
    void RequestTooLong(platform::Connection& connection) override;

    // The "IssueCard" work on the request's children. True when the card was written;
    // `cardNo` gets the number the driver gave the attempt. Throws DoorlockRequestError for
    // fewer than eleven children and platform::ConvertError for a date/time that does not
    // parse (nothing changed then), and lets the driver's own errors pass. Without a driver
    // argument the shared driver is used.
    bool IssueGuestCard(const DoorlockRequest& request, int64_t& cardNo);
    bool IssueGuestCard(const DoorlockRequest& request, int64_t& cardNo, TBaseDoorlock* driver);

    // Writes the reply bytes in one write; a failed write is ignored.
    void SendResponse(platform::Connection& connection, const TResponse& response);

private:
    struct Parsed {
        std::optional<DoorlockRequest> request;
        std::string error;
    };
    static Parsed Parse(const std::string& text);
    // The whole request on `driver`; with `unknownEncoder` set, no encoder serves it and every
    // operation fails without touching the counter or the store.
    void Execute(platform::Connection& connection, const std::string& text, const Parsed& parsed,
                 TBaseDoorlock* driver, const std::string& encoderId, const std::string* unknownEncoder);
    // A request that cannot be read: logged, and answered only with extended replies.
    void Unreadable(platform::Connection& connection, const std::string& reason, TResponse& response);
    // The trail row of a card operation of this request, before its outcome is known.
    static CardEvent CardEventFor(platform::Connection& connection, const DoorlockRequest& request);
};

// Adds one row to the card trail of the shared record store, when it keeps one. Every path
// that makes a card operation calls it once the operation has ended and its reply is out
// (encoder id, peer or workstation and user filled in); a failure is logged, never raised.
void RecordCardEvent(const CardEvent& event) noexcept;
