#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "api/ApiReply.h"
#include "api/KeyRequest.h"
#include "doorlock/CardPipeline.h"

// Who made an API call and when it had arrived whole.
struct ApiCaller {
    std::string peer;       // the client's IPv4 address
    std::string tokenName;  // the token it showed
    std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
};

// The key API's card calls as card orders on the one pipeline, each outcome as its answer: the
// same stay checks, room table, copies, busy bounds and right-card rule as every front end. Each
// call runs on the calling thread (a worker of the API's server), leaves its trail rows (front end
// "api", the token's name as the user) and is counted in the metrics. Never throws.
class KeyCalls {
public:
    struct Settings {
        // A call either has its turn within this many seconds of its arrival or is never started.
        int keySeconds = 20;
        // With several copies: the longest wait for each further blank card.
        int nextCardSeconds = 30;
        // Calls that may wait for one encoder; the next is answered busy at once.
        std::size_t maxQueued = 100;
        // True once the program stops: a wait for a further card ends at once.
        std::function<bool()> stopping;
    };
    KeyCalls(const DoorlockServices& services, Settings settings);

    // POST /v1/keys: 201 with the cards, or the problem (with the cards made before a failure).
    // `cardsMade` tells whether any card was written (an answer worth keeping for a retry).
    ApiReply Issue(const KeyRequest& request, const ApiCaller& caller, bool& cardsMade);
    // GET /v1/encoders/{id}/card
    ApiReply Read(const std::string& encoderId, const ApiCaller& caller);
    // DELETE /v1/encoders/{id}/card: only this hotel's card is erased.
    ApiReply Erase(const std::string& encoderId, const ApiCaller& caller);

    // The time a call is answered by: its arrival plus keySeconds.
    std::chrono::steady_clock::time_point AnswerBy(const ApiCaller& caller) const;

private:
    CardOrder NewOrder(const char* type, CardOrder::Operation operation, const std::string& encoderId,
                       const ApiCaller& caller) const;
    // The answer to an order that never had its turn (or ended in an error); none when it ran.
    std::optional<ApiReply> Unstarted(const CardOrder& order, const CardOutcome& outcome,
                                      bool onReader) const;
    // Trail rows and count of an answered order.
    void Finish(const CardOrder& order, const CardOutcome& outcome, const ApiReply& reply,
                bool refusedAtOnce = false);

    DoorlockServices services_;
    Settings settings_;
};
