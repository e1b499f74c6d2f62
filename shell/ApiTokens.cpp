/*
 * Makes random API tokens, hashes them for storage and lookup, and checks scope lists and token
 * names. The two functions that use libsodium share one initialisation; the scope and name
 * functions are text work without state. Joining what the parser returned gives the list back
 * trimmed and without repeats.
 */
#include "shell/ApiTokens.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>

namespace {

constexpr std::size_t kTokenBytes = 32;

void InitSodium() {
    // sodium_init is safe to call from several threads; the static makes it run once.
    static const int result = sodium_init();
    // sodium_init gives 0 on the first call and 1 when the library was already set up, so a
    // negative result alone means failure.
    if (result < 0) throw std::runtime_error("libsodium 初始化失败");
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string NewApiToken() {
    InitSodium();
    std::array<unsigned char, kTokenBytes> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // The length counts the closing zero: 32 bytes make 43 characters, so 44 here, and text.data()
    // can be read as a C string below.
    std::array<char, sodium_base64_ENCODED_LEN(kTokenBytes, kVariant)> text{};
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), kVariant);
    // A plain memset on a buffer that is not read again may be optimised away; sodium_memzero is
    // not.
    sodium_memzero(bytes.data(), bytes.size());
    std::string token = "vpk_" + std::string(text.data());
    sodium_memzero(text.data(), text.size());
    return token;
}

std::string ApiTokenHash(std::string_view token) {
    InitSodium();
    std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
    crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
    std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), hash.data(), hash.size());
    return std::string(hex.data());
}

std::optional<std::vector<std::string>> ParseApiScopes(std::string_view commaList) {
    std::vector<std::string> scopes;
    for (;;) {
        const std::size_t comma = commaList.find(',');
        // Without a comma, find gives npos and substr takes the whole rest. An empty list, or the
        // rest after the comma of "cards:read,", gives an empty scope, which is not in kApiScopes.
        const std::string_view scope = Trimmed(commaList.substr(0, comma));
        const bool known =
            std::find(std::begin(kApiScopes), std::end(kApiScopes), scope) != std::end(kApiScopes);
        if (!known) return std::nullopt;
        if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) scopes.emplace_back(scope);
        if (comma == std::string_view::npos) return scopes;
        commaList.remove_prefix(comma + 1);
    }
}

std::string JoinApiScopes(const std::vector<std::string>& scopes) {
    std::string list;
    for (const std::string& scope : scopes) list += (list.empty() ? "" : ",") + scope;
    return list;
}

bool IsValidApiTokenName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}
