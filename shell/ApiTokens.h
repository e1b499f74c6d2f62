#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The HTTP key API's tokens: made here, shown once to the person who adds one, and kept by the
// store only as their hash; and the scopes a token may carry.

// The scopes every token has unless the person names others.
inline constexpr const char kDefaultApiScopes[] = "keys:write,cards:read,cards:erase";
// Every scope there is, in that order.
inline constexpr const char* kApiScopes[] = {"keys:write", "cards:read", "cards:erase"};

// A new random token: "vpk_" and 32 random bytes in base64url without padding (47 characters).
std::string NewApiToken();
// What the store keeps of a token and looks it up by: the hex SHA-256 of its text.
std::string ApiTokenHash(std::string_view token);
// The scopes of a comma-separated list, each once, in the order given (blanks around each are
// ignored); nullopt for an empty list, an empty entry or a scope that does not exist.
std::optional<std::vector<std::string>> ParseApiScopes(std::string_view commaList);
// The scopes as the store keeps them: comma-separated.
std::string JoinApiScopes(const std::vector<std::string>& scopes);
// A token's name: 1 to 64 of A-Z, a-z, 0-9, ".", "_" and "-".
bool IsValidApiTokenName(std::string_view name);
