#pragma once

#include <string>

#include "shell/MessageHandler.h"

struct TPoliceGuest;
class TBasePolice;
namespace platform {
class FifoLock;
}

// The guest XML fragment "<Guest>...</Guest>". Field values go in verbatim: the provider
// owns their form and may already have escaped them. Throws platform::ConvertError when
// GenderID is not the text of an integer.
std::string RenderGuest(const TPoliceGuest& guest);

// "<PoliceResponse>" + guest XML + "</PoliceResponse>", or the empty response without a guest.
std::string PoliceResponseText(const TPoliceGuest* guest);

// Answers every request, whatever its text, with the current guest record of `provider` (none:
// the empty response), one request at a time under `lock`. Both outlive the handler.
class TPoliceMessageHandler : public MessageHandler {
public:
    TPoliceMessageHandler(IInfoMemo* memo, TBasePolice* provider, platform::FifoLock& lock);

    HandlerReply Serve(const HandlerRequest& request) override;
    // Renders and logs the response. A rendering error propagates before anything is logged.
    static HandlerReply ResponseFor(const TPoliceGuest* guest);

private:
    TBasePolice* provider_;
    platform::FifoLock& lock_;
};
