/*
 * Runs one set of expectations about API tokens and idempotency keys against whatever store the
 * caller's factory opens. One connection serves the token checks and then the key checks; the race
 * opens two more on the same store. Within each check the steps build on rows left by earlier
 * ones, so their order matters. Times are fixed offsets from one start, which lets expiry be
 * tested without waiting. The race claims under a token name of its own, so keys left by the
 * earlier check cannot collide with it.
 */
#include "tests/store/ApiAccessCases.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/RecordStore.h"

namespace storetest {

namespace {

using std::chrono::hours;

const platform::DateTime kStart = platform::MakeDateTime(2026, 3, 10, 14);

// The hash depends on the key alone, so two claims of one key carry equal hashes unless a test
// changes one. The result fields are left at their defaults, as for a call still running.
IdempotencyRow Key(const std::string& token, const std::string& key, const std::string& owner,
                   platform::DateTime started = kStart) {
    IdempotencyRow row;
    row.TokenName = token;
    row.Key = key;
    row.RequestHash = "hash-of-" + key;
    row.Owner = owner;
    row.Started = started;
    return row;
}

void CheckTokens(RecordStore& store) {
    EXPECT_TRUE(store.ApiTokens().empty());
    EXPECT_FALSE(store.FindApiToken("h1"));
    EXPECT_FALSE(store.RevokeApiToken("pms-1", kStart));

    store.AddApiToken("pms-1", "keys:write,cards:read", "h1", kStart);
    store.AddApiToken("console.2", "cards:read", "h2", kStart + hours(1));
    // A name is refused a second time even with a new hash, h3.
    EXPECT_THROW(store.AddApiToken("pms-1", "cards:read", "h3", kStart), StoreError);

    const std::optional<ApiTokenRow> found = store.FindApiToken("h1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Name, "pms-1");
    EXPECT_EQ(found->Scopes, "keys:write,cards:read");
    EXPECT_EQ(found->Created, kStart);
    EXPECT_FALSE(found->LastUsed);
    // A later use is kept; an earlier one noted after it does not move it back.
    store.NoteApiTokenUsed("pms-1", kStart + hours(3));
    store.NoteApiTokenUsed("pms-1", kStart + hours(2));
    EXPECT_EQ(store.FindApiToken("h1")->LastUsed, kStart + hours(3));

    EXPECT_TRUE(store.RevokeApiToken("pms-1", kStart + hours(4)));
    // The second revocation reports false and must not move the first one's time: the listing
    // below still expects +4h, not +5h.
    EXPECT_FALSE(store.RevokeApiToken("pms-1", kStart + hours(5)));
    EXPECT_FALSE(store.FindApiToken("h1"));
    // A revoked token keeps its name.
    EXPECT_THROW(store.AddApiToken("pms-1", "cards:read", "h4", kStart), StoreError);

    const std::vector<ApiTokenRow> tokens = store.ApiTokens();
    // Four additions were tried and two threw, so two rows prove that a refused addition leaves
    // nothing behind.
    ASSERT_EQ(tokens.size(), 2u);
    // console.2 was added second yet is listed first, so the listing does not follow the order of
    // insertion.
    EXPECT_EQ(tokens[0].Name, "console.2");
    EXPECT_FALSE(tokens[0].Revoked);
    EXPECT_EQ(tokens[1].Name, "pms-1");
    EXPECT_EQ(tokens[1].LastUsed, kStart + hours(3));
    EXPECT_EQ(tokens[1].Revoked, kStart + hours(4));
}

void CheckKeys(RecordStore& store) {
    EXPECT_FALSE(store.FindIdempotencyKey("pms", "k1"));
    const platform::DateTime dayBefore = kStart - hours(24);
    // An empty result means the claim succeeded; a row means somebody else holds the key. The
    // second argument is the expiry: a row started at kStart is later than the day before, so it
    // still holds.
    ASSERT_EQ(store.ClaimIdempotencyKey(Key("pms", "k1", "desk#1"), dayBefore), std::nullopt);

    // The key is held: another call sees the running row as it is, and only its owner ends it.
    IdempotencyRow other = Key("pms", "k1", "desk#2", kStart + hours(1));
    // A different hash shows that the row handed back is the stored one and not an echo of this
    // claim.
    other.RequestHash = "another";
    const std::optional<IdempotencyRow> held = store.ClaimIdempotencyKey(other, dayBefore);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->RequestHash, "hash-of-k1");
    EXPECT_EQ(held->Owner, "desk#1");
    EXPECT_EQ(held->Started, kStart);
    EXPECT_FALSE(held->Finished);
    EXPECT_FALSE(store.FinishIdempotencyKey("pms", "k1", "desk#2", 201, "{}"));
    store.ReleaseIdempotencyKey("pms", "k1", "desk#2");
    // Releasing returns nothing, so only this lookup shows that the wrong owner's release had no
    // effect.
    ASSERT_TRUE(store.FindIdempotencyKey("pms", "k1"));

    // Quotes and non-ASCII text in the body check that the answer is kept exactly as given.
    const std::string body = R"({"cards":[{"cardNo":17,"encoder":"2"}],"guest":"张三"})";
    EXPECT_TRUE(store.FinishIdempotencyKey("pms", "k1", "desk#1", 201, body));
    EXPECT_FALSE(store.FinishIdempotencyKey("pms", "k1", "desk#1", 500, "{}"));  // finished once
    store.ReleaseIdempotencyKey("pms", "k1", "desk#1");                          // a kept answer stays
    const std::optional<IdempotencyRow> finished = store.FindIdempotencyKey("pms", "k1");
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->Finished);
    EXPECT_EQ(finished->Status, 201);
    EXPECT_EQ(finished->Body, body);
    EXPECT_EQ(finished->TokenName, "pms");
    EXPECT_EQ(finished->Key, "k1");

    // Keys are each token's own.
    EXPECT_EQ(store.ClaimIdempotencyKey(Key("web", "k1", "desk#1"), dayBefore), std::nullopt);

    // A key that started before the expiry is taken over, finished or not.
    EXPECT_EQ(store.ClaimIdempotencyKey(Key("pms", "k1", "desk#3", kStart + hours(25)), kStart + hours(1)),
              std::nullopt);
    // The takeover must also clear the old outcome. Were the body or the finished mark left, the
    // new owner's running call would look answered already.
    const std::optional<IdempotencyRow> renewed = store.FindIdempotencyKey("pms", "k1");
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->Owner, "desk#3");
    EXPECT_FALSE(renewed->Finished);
    EXPECT_EQ(renewed->Body, "");
    // Given back, the key is free again.
    store.ReleaseIdempotencyKey("pms", "k1", "desk#3");
    EXPECT_FALSE(store.FindIdempotencyKey("pms", "k1"));
    EXPECT_EQ(store.ClaimIdempotencyKey(Key("pms", "k1", "desk#4", kStart + hours(26)), kStart),
              std::nullopt);

    // Now: web/k1 from kStart, pms/k1 from +26h, and two more.
    EXPECT_EQ(store.ClaimIdempotencyKey(Key("pms", "k2", "desk#1", kStart + hours(2)), kStart), std::nullopt);
    EXPECT_EQ(store.ClaimIdempotencyKey(Key("pms", "k3", "desk#1", kStart + hours(30)), kStart),
              std::nullopt);
    // The limit is exclusive: web/k1 (0h) and pms/k2 (+2h) go, while pms/k1, started at exactly
    // +26h, stays along with pms/k3 (+30h). Neither of the two removed was finished, so pruning
    // goes by start time alone.
    EXPECT_EQ(store.PruneIdempotencyKeys(kStart + hours(26)), 2);
    EXPECT_FALSE(store.FindIdempotencyKey("web", "k1"));
    EXPECT_FALSE(store.FindIdempotencyKey("pms", "k2"));
    EXPECT_TRUE(store.FindIdempotencyKey("pms", "k1"));
    EXPECT_TRUE(store.FindIdempotencyKey("pms", "k3"));
    EXPECT_EQ(store.PruneIdempotencyKeys(kStart), 0);
}

// Two connections claim each key at the same moment: one takes it, the other gets its row.
void CheckRace(const std::function<std::unique_ptr<RecordStore>()>& open) {
    constexpr int kKeys = 20;
    const std::unique_ptr<RecordStore> first = open();
    const std::unique_ptr<RecordStore> second = open();
    std::barrier start(2);
    // Each thread appends only to its own vector, so no lock is needed; both are read after the
    // join.
    std::vector<std::optional<IdempotencyRow>> results[2];
    const auto claim = [&](RecordStore& store, int side) {
        for (int i = 0; i < kKeys; ++i) {
            // Meeting here in each round keeps both sides on the same key. Without it one thread
            // could run ahead and claim the keys uncontested.
            start.arrive_and_wait();
            results[side].push_back(store.ClaimIdempotencyKey(
                Key("race", "key-" + std::to_string(i), "desk#" + std::to_string(side)), kStart - hours(24)));
        }
    };
    std::thread other([&] { claim(*second, 1); });
    claim(*first, 0);
    other.join();
    for (int i = 0; i < kKeys; ++i) {
        const auto& a = results[0][static_cast<std::size_t>(i)];
        const auto& b = results[1][static_cast<std::size_t>(i)];
        // Exactly one side may come back empty. Two empty results would mean both took the key,
        // two rows that neither did.
        ASSERT_NE(a.has_value(), b.has_value()) << "key " << i;
        // A row in a means side 0 lost and was shown the holder, so the winner is desk#1;
        // otherwise side 1 lost and it is desk#0. The stored row must name the same owner.
        const std::string winner = a ? "desk#1" : "desk#0";
        EXPECT_EQ((a ? a : b)->Owner, winner) << "key " << i;
        EXPECT_EQ(first->FindIdempotencyKey("race", "key-" + std::to_string(i))->Owner, winner);
    }
}

}  // namespace

// Each block's trace names its section in failure messages and ends with the block. A fatal
// assertion leaves only the helper it stands in, so the later sections still run.
void CheckApiAccess(const std::function<std::unique_ptr<RecordStore>()>& open) {
    const std::unique_ptr<RecordStore> store = open();
    {
        SCOPED_TRACE("tokens");
        CheckTokens(*store);
    }
    {
        SCOPED_TRACE("keys");
        CheckKeys(*store);
    }
    {
        SCOPED_TRACE("race");
        CheckRace(open);
    }
}

}  // namespace storetest
