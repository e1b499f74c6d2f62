#pragma once

#include <string>

#include "shell/MessageHandler.h"

struct TPoliceGuest;

// The guest XML fragment "<Guest>...</Guest>". Field values go in verbatim: the provider
// owns their form and may already have escaped them. Throws platform::ConvertError when
// GenderID is not the text of an integer.
std::string RenderGuest(const TPoliceGuest& guest);

// "<PoliceResponse>" + guest XML + "</PoliceResponse>", or the empty response without a guest.
std::string PoliceResponseText(const TPoliceGuest* guest);

// Answers every request, whatever its text, with the provider's current guest record.
class TPoliceMessageHandler : public TMessageHandler {
public:
    explicit TPoliceMessageHandler(IInfoMemo* memo);

    void HandleMessage(platform::Connection& connection, const std::string& text) override;
    // Renders, logs and writes the response; a write failure is ignored. A rendering error
    // propagates before anything is logged or written.
    void SendResponse(platform::Connection& connection, const TPoliceGuest* guest);
};
