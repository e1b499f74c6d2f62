// The console's session table on its own: what bounds it when nobody logs out.
#include "web/ConsoleSessions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ConsoleSessionsTest, AFullTableEndsTheLeastRecentlyUsedSession) {
    ConsoleSessions sessions;
    const auto start = ConsoleSessions::Clock::now();
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < ConsoleSessions::kMostSessions; ++i)
        tokens.push_back(sessions.Open("127.0.0.1", start + std::chrono::seconds(i)));
    // The first session is used again, so the second is now the least recently used.
    const auto later = start + std::chrono::minutes(5);
    ASSERT_TRUE(sessions.Use(tokens[0], later));
    const std::string newest = sessions.Open("127.0.0.1", later);
    EXPECT_TRUE(sessions.Use(newest, later));
    EXPECT_TRUE(sessions.Use(tokens[0], later));
    EXPECT_FALSE(sessions.Use(tokens[1], later));
    EXPECT_TRUE(sessions.Use(tokens[2], later));
}

}  // namespace
