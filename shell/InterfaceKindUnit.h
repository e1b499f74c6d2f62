#pragma once

#include <cstdint>
#include <optional>
#include <string>

class TSysOption;

// What the shell shows and uses for each interface kind (1 door lock, 2 police, 3 member).
// Each function gives the empty text or 0 for any other kind.
std::string KindTitle(int kind);
std::string KindStartLine(int kind);
int32_t KindPort(const TSysOption& options, int kind);

// The kind's name on the command line and in the metrics: "doorlock", "police", "member".
std::string KindName(int kind);
std::optional<int> KindFromName(const std::string& name);
