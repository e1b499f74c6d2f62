#pragma once

#include <optional>
#include <string>
#include <string_view>

// Why a card request did not fully succeed, in one table for every front end, the trail, the log,
// the metrics and the console. The code is stable (stored in the trail, a label in /metrics, part
// of an API's problem type); the text is what a person reads.
enum class CardReason {
    None,                 // it succeeded
    NoCard,               // no card on the reader
    BlankCard,            // a blank card where a written one was to be read
    OtherHotel,           // a card of another hotel
    OtherRoom,            // a card of another room than the one named
    NotGuestCard,         // a written card that is no guest card
    WriteRefused,         // the card did not take the write
    EncoderNotConnected,  // the encoder does not answer (unplugged, port not open)
    EncoderFault,         // the encoder library failed otherwise
    UnknownEncoder,       // no encoder with that id
    Busy,                 // the encoder's turn did not come within the request's time
    QueueFull,            // the encoder's queue held its bound
    CardNotChanged,       // the card another request just wrote still lies on the reader
    NextCardMissing,      // no further card was laid for the next key in time
    DatabaseUnavailable,  // the record store could not give a card number
    CounterUnavailable,   // the card counter could not be kept
    Stopping,             // the server stops
    PeerGone,             // the requester left before its turn
    Malformed,            // the request cannot be read
    RoomNotConfigured,    // the room is not in the room table, or no lock number
    StayInvalid,          // the stay's times cannot be used
    NotSupported,         // the request asks for what is not served
    Error,                // anything else; the trail's text says what
    // The HTTP key API's own refusals, before or instead of a card order.
    Unauthorized,          // no token, or one unknown or revoked
    Forbidden,             // the token lacks the scope
    TooManyAttempts,       // too many failed tokens from one address: wait
    NotFound,              // no such route
    IdempotencyKeyReused,  // the same key came with another request
    InProgress,            // the call with this key still runs
    OutcomeUnknown,        // the call with this key ended with its server: whether a card was made is unknown
};

// "no_card", "encoder_not_connected", …; "" for None.
std::string_view ReasonCode(CardReason reason);
// The Chinese text: "读卡器上没有卡", …; "" for None.
std::string_view ReasonText(CardReason reason);
// The reason of a stored code; nullopt for an empty or unknown one.
std::optional<CardReason> ReasonFromCode(std::string_view code);
