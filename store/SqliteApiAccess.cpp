// Client.db's API tokens and idempotency keys, in two tables made by the first write: a file whose
// owner never uses the API keeps exactly the tables it had.
#include <string>

#include "store/RowColumns.h"
#include "store/SqliteRecordStore.h"
#include "store/Transaction.h"

namespace {

constexpr const char* kTokenTable = "T_ApiToken";
constexpr const char* kKeyTable = "T_ApiIdempotency";

// A key's answer kept, or the key given back, need not wait for the disk: lost to a power cut, the
// key reads as running again and its retry is answered "outcome unknown", never with a second card.
// Only the claim, made before the card is written, must be on the disk first (synchronous=FULL, as
// the store's every other commit). The setting is the connection's own, so this one only.
class CommitWithoutWaitingForTheDisk {
public:
    explicit CommitWithoutWaitingForTheDisk(SqliteDatabase& db) : db_(db) {
        db_.Exec("pragma synchronous=NORMAL");
    }
    ~CommitWithoutWaitingForTheDisk() {
        try {
            db_.Exec("pragma synchronous=FULL");
        } catch (...) {
            // The connection's next commits then wait less than they should, never more: nothing
            // is lost that the claim did not already make safe.
        }
    }
    CommitWithoutWaitingForTheDisk(const CommitWithoutWaitingForTheDisk&) = delete;
    CommitWithoutWaitingForTheDisk& operator=(const CommitWithoutWaitingForTheDisk&) = delete;

private:
    SqliteDatabase& db_;
};

// Times as the store's other times: local "yyyy-MM-dd hh:mm:ss", which sorts as it compares.
const char* const kCreateApiTables =
    "create table if not exists T_ApiToken(Name TEXT primary key, Scopes TEXT not null,"
    " TokenHash TEXT not null unique, Created TEXT not null, LastUsed TEXT, Revoked TEXT);"
    "create table if not exists T_ApiIdempotency(TokenName TEXT not null, IdemKey TEXT not null,"
    " RequestHash TEXT not null, Owner TEXT not null, Started TEXT not null,"
    " Finished INTEGER not null default 0, Status INTEGER not null default 0, Body TEXT not null default '',"
    " primary key (TokenName, IdemKey));"
    "create index if not exists IX_ApiIdempotency_Started on T_ApiIdempotency(Started);";

std::string SelectTokens() {
    return "select " + ColumnList(kApiTokenColumns) + " from T_ApiToken";
}

std::string SelectKeys() {
    return "select " + ColumnList(kIdempotencyColumns) + " from T_ApiIdempotency";
}

ApiTokenRow ReadToken(const SqliteStatement& statement) {
    ApiTokenRow row;
    row.Name = statement.TextOrEmpty(0);
    row.Scopes = statement.TextOrEmpty(1);
    row.Created = statement.Time(2).value_or(platform::DateTime{});
    row.LastUsed = statement.Time(3);
    row.Revoked = statement.Time(4);
    return row;
}

IdempotencyRow ReadKey(const SqliteStatement& statement) {
    IdempotencyRow row;
    row.TokenName = statement.TextOrEmpty(0);
    row.Key = statement.TextOrEmpty(1);
    row.RequestHash = statement.TextOrEmpty(2);
    row.Owner = statement.TextOrEmpty(3);
    row.Started = statement.Time(4).value_or(platform::DateTime{});
    row.Finished = statement.Int(5).value_or(0) != 0;
    row.Status = static_cast<int>(statement.Int(6).value_or(0));
    row.Body = statement.TextOrEmpty(7);
    return row;
}

// The row of (token, key) in a statement that selects SelectKeys()' columns with :TokenName and
// :IdemKey.
std::optional<IdempotencyRow> KeyRow(SqliteDatabase& db, const std::string& tokenName,
                                     const std::string& key) {
    SqliteStatement select(db, SelectKeys() + " where TokenName = :TokenName and IdemKey = :IdemKey");
    select.Bind(":TokenName", tokenName);
    select.Bind(":IdemKey", key);
    if (!select.Step()) return std::nullopt;
    return ReadKey(select);
}

}  // namespace

void SqliteRecordStore::MakeApiTables() {
    db_.Exec(kCreateApiTables);
}

void SqliteRecordStore::AddApiToken(const std::string& name, const std::string& scopes,
                                    const std::string& tokenHash, platform::DateTime created) {
    Transaction transaction(db_);
    MakeApiTables();
    {
        SqliteStatement existing(db_, "select 1 from T_ApiToken where Name = :Name");
        existing.Bind(":Name", name);
        if (existing.Step()) throw StoreError("已有名为 " + name + " 的 API 令牌（吊销的令牌也保留其名称）");
    }
    SqliteStatement insert(db_,
                           "insert into T_ApiToken(Name, Scopes, TokenHash, Created)"
                           " values(:Name, :Scopes, :TokenHash, :Created)");
    insert.Bind(":Name", name);
    insert.Bind(":Scopes", scopes);
    insert.Bind(":TokenHash", tokenHash);
    insert.Bind(":Created", created);
    insert.Step();
    transaction.Commit();
}

std::vector<ApiTokenRow> SqliteRecordStore::ApiTokens() {
    std::vector<ApiTokenRow> tokens;
    if (!db_.HasTable(kTokenTable)) return tokens;
    SqliteStatement select(db_, SelectTokens() + " order by Name");
    while (select.Step()) tokens.push_back(ReadToken(select));
    return tokens;
}

bool SqliteRecordStore::RevokeApiToken(const std::string& name, platform::DateTime at) {
    if (!db_.HasTable(kTokenTable)) return false;
    SqliteStatement update(db_, "update T_ApiToken set Revoked = :At where Name = :Name and Revoked is null");
    update.Bind(":At", at);
    update.Bind(":Name", name);
    update.Step();
    return db_.Changes() != 0;
}

std::optional<ApiTokenRow> SqliteRecordStore::FindApiToken(const std::string& tokenHash) {
    if (!db_.HasTable(kTokenTable)) return std::nullopt;
    SqliteStatement select(db_, SelectTokens() + " where TokenHash = :TokenHash and Revoked is null");
    select.Bind(":TokenHash", tokenHash);
    if (!select.Step()) return std::nullopt;
    return ReadToken(select);
}

void SqliteRecordStore::NoteApiTokenUsed(const std::string& name, platform::DateTime at) {
    if (!db_.HasTable(kTokenTable)) return;
    // Never moved back by a call that took longer than a later one.
    SqliteStatement update(db_,
                           "update T_ApiToken set LastUsed = :At where Name = :Name"
                           " and (LastUsed is null or LastUsed < :At)");
    update.Bind(":At", at);
    update.Bind(":Name", name);
    update.Step();
}

std::optional<IdempotencyRow> SqliteRecordStore::ClaimIdempotencyKey(const IdempotencyRow& row,
                                                                     platform::DateTime expiredBefore) {
    // Begun immediately: the write lock is this connection's from the delete to the read, so of
    // two desks (or two connections of one) claiming a key one inserts and the other reads its row.
    Transaction transaction(db_);
    MakeApiTables();
    {
        SqliteStatement expired(
            db_,
            "delete from T_ApiIdempotency where TokenName = :TokenName and IdemKey = :IdemKey"
            " and Started < :Before");
        expired.Bind(":TokenName", row.TokenName);
        expired.Bind(":IdemKey", row.Key);
        expired.Bind(":Before", expiredBefore);
        expired.Step();
    }
    {
        SqliteStatement insert(
            db_,
            "insert or ignore into T_ApiIdempotency(TokenName, IdemKey, RequestHash, Owner,"
            " Started, Finished, Status, Body) values(:TokenName, :IdemKey, :RequestHash,"
            " :Owner, :Started, 0, 0, '')");
        insert.Bind(":TokenName", row.TokenName);
        insert.Bind(":IdemKey", row.Key);
        insert.Bind(":RequestHash", row.RequestHash);
        insert.Bind(":Owner", row.Owner);
        insert.Bind(":Started", row.Started);
        insert.Step();
    }
    std::optional<IdempotencyRow> held;
    if (db_.Changes() == 0) held = KeyRow(db_, row.TokenName, row.Key);
    transaction.Commit();
    return held;
}

std::optional<IdempotencyRow> SqliteRecordStore::FindIdempotencyKey(const std::string& tokenName,
                                                                    const std::string& key) {
    if (!db_.HasTable(kKeyTable)) return std::nullopt;
    return KeyRow(db_, tokenName, key);
}

bool SqliteRecordStore::FinishIdempotencyKey(const std::string& tokenName, const std::string& key,
                                             const std::string& owner, int status, const std::string& body) {
    if (!db_.HasTable(kKeyTable)) return false;
    CommitWithoutWaitingForTheDisk relaxed(db_);
    SqliteStatement update(db_,
                           "update T_ApiIdempotency set Finished = 1, Status = :Status, Body = :Body"
                           " where TokenName = :TokenName and IdemKey = :IdemKey and Owner = :Owner"
                           " and Finished = 0");
    update.Bind(":Status", int64_t{status});
    update.Bind(":Body", body);
    update.Bind(":TokenName", tokenName);
    update.Bind(":IdemKey", key);
    update.Bind(":Owner", owner);
    update.Step();
    return db_.Changes() != 0;
}

void SqliteRecordStore::ReleaseIdempotencyKey(const std::string& tokenName, const std::string& key,
                                              const std::string& owner) {
    if (!db_.HasTable(kKeyTable)) return;
    CommitWithoutWaitingForTheDisk relaxed(db_);
    SqliteStatement remove(db_,
                           "delete from T_ApiIdempotency where TokenName = :TokenName and IdemKey = :IdemKey"
                           " and Owner = :Owner and Finished = 0");
    remove.Bind(":TokenName", tokenName);
    remove.Bind(":IdemKey", key);
    remove.Bind(":Owner", owner);
    remove.Step();
}

int64_t SqliteRecordStore::PruneIdempotencyKeys(platform::DateTime before) {
    if (!db_.HasTable(kKeyTable)) return 0;
    SqliteStatement remove(db_, "delete from T_ApiIdempotency where Started < :Before");
    remove.Bind(":Before", before);
    remove.Step();
    return db_.Changes();
}
