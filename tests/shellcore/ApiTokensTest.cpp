// The HTTP key API's tokens as the tool makes them, their hash and the scopes and names it takes.
#include "shell/ApiTokens.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(ApiTokens, AreRandomBase64UrlBehindTheirPrefixAndHashedAsSha256) {
    // A set drops duplicates, so its size of 50 at the end means that no two tokens were equal.
    std::set<std::string> tokens;
    for (int i = 0; i < 50; ++i) {
        const std::string token = NewApiToken();
        // 47 is the 4 characters of "vpk_" plus 43 of base64url, the unpadded length of 32 bytes:
        // 256 bits at 6 per character, rounded up.
        ASSERT_EQ(token.size(), 47u) << token;
        EXPECT_EQ(token.rfind("vpk_", 0), 0u) << token;
        // The search starts behind the prefix at index 4. "=" is not in the set, so a padded token
        // would fail.
        EXPECT_EQ(
            token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
            std::string::npos)
            << token;
        tokens.insert(token);
    }
    EXPECT_EQ(tokens.size(), 50u);
    EXPECT_EQ(ApiTokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ApiTokenHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ApiTokens, TakeKnownScopesOnceInTheirOrderAndPlainNames) {
    using Scopes = std::vector<std::string>;
    // Scopes keep the order given, blanks around them are dropped and a repeat counts once. One
    // empty, unknown or wrongly cased entry refuses the whole list: "cards:read," yields nullopt,
    // not a list with cards:read.
    const struct {
        const char* list;
        std::optional<Scopes> scopes;
    } cases[] = {
        {kDefaultApiScopes, Scopes{"keys:write", "cards:read", "cards:erase"}},
        {"cards:erase,keys:write", Scopes{"cards:erase", "keys:write"}},
        {"cards:read, cards:read ,keys:write", Scopes{"cards:read", "keys:write"}},
        {"", std::nullopt},
        {",", std::nullopt},
        {"cards:read,", std::nullopt},
        {"cards:delete", std::nullopt},
        {"Keys:Write", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseApiScopes(c.list), c.scopes) << '"' << c.list << '"';
    EXPECT_EQ(JoinApiScopes({"cards:read", "keys:write"}), "cards:read,keys:write");

    // Letters, digits, "-", "." and "_" pass, up to and including 64 characters.
    for (const std::string& name : {std::string("pms"), std::string("PMS-1.main_2"), std::string(64, 'a')})
        EXPECT_TRUE(IsValidApiTokenName(name)) << name;
    // 65 characters is one too many; blanks, slashes, line breaks, commas and non-ASCII letters
    // are refused as well.
    for (const std::string& name :
         {std::string(), std::string(65, 'a'), std::string("a b"), std::string("a/b"), std::string("令牌"),
          std::string("a\nb"), std::string("a,b")})
        EXPECT_FALSE(IsValidApiTokenName(name)) << name;
}

}  // namespace
