// Retries of one key call against a real Client.db: the call runs once whatever the retries,
// its answer comes back to each, and a key held by another desk or an ended run is never run again.
#include "api/IdempotentCalls.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/SerialApiAccess.h"
#include "platform/DateTime.h"
#include "store/SqliteRecordStore.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool Replayed(const ApiReply& reply) {
    for (const auto& [name, value] : reply.headers) {
        if (name == "Idempotent-Replayed" && value == "true") return true;
    }
    return false;
}

class IdempotentCallsTest : public ::testing::Test {
protected:
    IdempotentCallsTest()
        : sqlite_(dir_.file("Client.db"), false), store_(sqlite_), calls_(store_, "desk-a#run1", 24h) {}

    // A call that takes a moment and makes a card numbered by how often it ran.
    IdempotentCalls::Call MakesCard(std::chrono::milliseconds takes = 0ms) {
        return [this, takes](bool& cardsMade) {
            std::this_thread::sleep_for(takes);
            cardsMade = true;
            const int run = ++runs_;
            return JsonReply(201, nlohmann::json{{"cards", {{{"cardNo", run}}}}});
        };
    }
    IdempotentCalls::Call MakesNoCard() {
        return [this](bool& cardsMade) {
            ++runs_;
            cardsMade = false;
            return Problem(409, CardReason::NoCard, "读卡器上没有卡");
        };
    }
    // A key taken in the store by another run, as that run would.
    void HeldBy(const std::string& owner, const std::string& key,
                platform::DateTime started = platform::Now()) {
        IdempotencyRow row;
        row.TokenName = "pms";
        row.Key = key;
        row.RequestHash = "h";
        row.Owner = owner;
        row.Started = started;
        ASSERT_FALSE(store_.ClaimIdempotencyKey(row, started - 24h));
    }

    testsupport::TempDir dir_;
    SqliteRecordStore sqlite_;
    SerialApiAccess store_;
    IdempotentCalls calls_;
    std::atomic<int> runs_{0};
};

TEST_F(IdempotentCallsTest, ConcurrentRetriesOfOneKeyRunItOnceAndAllGetItsAnswer) {
    std::vector<ApiReply> replies(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        threads.emplace_back(
            [&, i] { replies[i] = calls_.Run("pms", "k1", "h", Clock::now() + 10s, MakesCard(300ms)); });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(runs_, 1);
    int replayed = 0;
    for (const ApiReply& reply : replies) {
        EXPECT_EQ(reply.status, 201);
        EXPECT_EQ(reply.body, replies[0].body);
        replayed += Replayed(reply) ? 1 : 0;
    }
    EXPECT_EQ(replayed, 7);

    // Later, and from the store alone (another desk, or after a restart), the same answer.
    IdempotentCalls otherDesk(store_, "desk-b#run1", 24h);
    const ApiReply again = otherDesk.Run("pms", "k1", "h", Clock::now() + 1s, MakesCard());
    EXPECT_TRUE(Replayed(again));
    EXPECT_EQ(again.body, replies[0].body);
    EXPECT_EQ(runs_, 1);
    // The key is the token's own; with another request it is refused.
    EXPECT_EQ(calls_.Run("pms", "k1", "other", Clock::now() + 1s, MakesCard()).status, 422);
    EXPECT_EQ(calls_.Run("other-token", "k1", "other", Clock::now() + 1s, MakesCard()).status, 201);
    EXPECT_EQ(runs_, 2);
}

TEST_F(IdempotentCallsTest, AnAnswerThatMadeNoCardIsNotKeptSoARetryRunsAnew) {
    EXPECT_EQ(calls_.Run("pms", "k2", "h", Clock::now() + 1s, MakesNoCard()).status, 409);
    const ApiReply retry = calls_.Run("pms", "k2", "h", Clock::now() + 1s, MakesCard());
    EXPECT_EQ(retry.status, 201);
    EXPECT_FALSE(Replayed(retry));
    EXPECT_EQ(runs_, 2);
    EXPECT_FALSE(store_.FindIdempotencyKey("pms", "k2")->RequestHash.empty());
}

TEST_F(IdempotentCallsTest, AKeyHeldElsewhereIsWaitedForOrNeverRunAgain) {
    // Another desk runs it: the retry waits for its answer.
    HeldBy("desk-b#run7", "k3");
    std::thread finisher([this] {
        std::this_thread::sleep_for(300ms);
        store_.FinishIdempotencyKey("pms", "k3", "desk-b#run7", 201, R"({"cards":[{"cardNo":99}]})");
    });
    const ApiReply waited = calls_.Run("pms", "k3", "h", Clock::now() + 5s, MakesCard());
    finisher.join();
    EXPECT_EQ(waited.body, R"({"cards":[{"cardNo":99}]})");
    EXPECT_TRUE(Replayed(waited));

    // Still running at the retry's deadline: in progress, nothing run.
    HeldBy("desk-b#run7", "k4");
    EXPECT_EQ(calls_.Run("pms", "k4", "h", Clock::now() + 300ms, MakesCard()).reason, CardReason::InProgress);
    // This desk's earlier run took it and stopped before its answer was kept: unknown, never run again.
    HeldBy("desk-a#run0", "k5");
    EXPECT_EQ(calls_.Run("pms", "k5", "h", Clock::now() + 5s, MakesCard()).reason,
              CardReason::OutcomeUnknown);
    // A key older than it is kept is another call's.
    HeldBy("desk-b#run7", "k6", platform::Now() - 25h);
    EXPECT_EQ(calls_.Run("pms", "k6", "h", Clock::now() + 1s, MakesCard()).status, 201);
    EXPECT_EQ(runs_, 1);
}

}  // namespace
