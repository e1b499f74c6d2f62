#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the status page's red banner is drawn from: plain values, as the program knows them at
// the request.
namespace web {

struct EncoderFact {
    std::string id;
    std::string port;
    // Whether the port is open; none while nothing has tried it.
    std::optional<bool> open;
};

// Trail rows waiting in the local spool for the record store.
struct SpoolBacklog {
    int64_t rows = 0;
    int64_t oldestSeconds = 0;  // how long the oldest has waited
};

struct StatusFacts {
    std::vector<EncoderFact> encoders;
    // The key-card link when one is set up: (connected, held by another desk), since a link
    // another desk holds is not this desk's to keep.
    std::optional<std::pair<bool, bool>> fiasLink;
    // Why the record store cannot be reached; none when it answers.
    std::optional<std::string> databaseProblem;
    std::optional<SpoolBacklog> spool;
};

// A spool whose oldest row has waited this long is stuck.
constexpr int64_t kStuckSpoolSeconds = 300;

// The red banner naming each fault and what to do about it; empty when nothing is wrong.
// Every text from `facts` is escaped.
std::string AlertBanner(const StatusFacts& facts);

}  // namespace web
