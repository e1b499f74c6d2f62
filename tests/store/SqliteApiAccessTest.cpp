// Client.db's API tokens and idempotency keys, and the file of a desk that never uses the API
// left exactly as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "store/SqliteRecordStore.h"
#include "tests/store/ApiAccessCases.h"
#include "tests/store/StoreFixture.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::QueryDb;
using testsupport::TempDir;
using Rows = std::vector<std::vector<std::string>>;

const char kSchema[] = "select type, name from sqlite_master order by name";

TEST(SqliteApiAccess, TokensAndKeysAsTheApiUsesThem) {
    TempDir home;
    storetest::CheckApiAccess(
        [&] { return std::make_unique<SqliteRecordStore>(home.file("Client.db"), false); });
    const Rows schema = QueryDb(home.file("Client.db"), kSchema);
    for (const char* table : {"T_ApiToken", "T_ApiIdempotency"})
        EXPECT_NE(std::find(schema.begin(), schema.end(), std::vector<std::string>{"table", table}),
                  schema.end())
            << table;
}

// Every read of a file without the API's tables finds nothing and changes nothing, whether the
// store is open as a desk opens it or read-only; a read-only store cannot make them.
TEST(SqliteApiAccess, AClientDbWithoutApiUseStaysAsItWas) {
    TempDir home;
    storetest::WriteOldStore(home.path());
    const std::string path = home.file("Client.db");
    const std::string bytes = testsupport::ReadFile(path);
    const auto readEverything = [](RecordStore& store) {
        EXPECT_TRUE(store.ApiTokens().empty());
        EXPECT_FALSE(store.FindApiToken("h"));
        store.NoteApiTokenUsed("pms", platform::Now());
        EXPECT_FALSE(store.RevokeApiToken("pms", platform::Now()));
        EXPECT_FALSE(store.FindIdempotencyKey("pms", "k"));
        EXPECT_FALSE(store.FinishIdempotencyKey("pms", "k", "desk#1", 201, "{}"));
        store.ReleaseIdempotencyKey("pms", "k", "desk#1");
        EXPECT_EQ(store.PruneIdempotencyKeys(platform::Now()), 0);
    };
    {
        SqliteRecordStore reader(path, false, true);
        readEverything(reader);
        IdempotencyRow row;
        row.TokenName = "pms";
        row.Key = "k";
        EXPECT_THROW(reader.ClaimIdempotencyKey(row, platform::Now()), StoreError);
        EXPECT_THROW(reader.AddApiToken("pms", "cards:read", "h", platform::Now()), StoreError);
    }
    EXPECT_EQ(testsupport::ReadFile(path), bytes);

    SqliteRecordStore desk(path, false);
    const Rows schema = QueryDb(path, kSchema);
    readEverything(desk);
    EXPECT_EQ(QueryDb(path, kSchema), schema);
}

}  // namespace
