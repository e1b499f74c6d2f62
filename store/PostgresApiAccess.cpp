// The shared store's API tokens and idempotency keys. A desk's role reaches them only through the
// functions of schema step 8 (it cannot read the tokens' table); adding, listing and revoking
// tokens is the owner's tool's, on the table itself.
#include <libpq-fe.h>

#include "store/PostgresRecordStore.h"
#include "store/PostgresRows.h"
#include "store/RowColumns.h"

using namespace postgres_sql;

namespace {

// The columns the key functions give, in kIdempotencyColumns' order.
const std::string kKeyColumns = ColumnList(kIdempotencyColumns);

std::optional<IdempotencyRow> FirstKey(const Rows& rows) {
    if (rows.Count() == 0) return std::nullopt;
    IdempotencyRow row;
    row.TokenName = rows.Text(0, 0);
    row.Key = rows.Text(0, 1);
    row.RequestHash = rows.Text(0, 2);
    row.Owner = rows.Text(0, 3);
    row.Started = rows.Time(0, 4).value_or(platform::DateTime{});
    row.Finished = rows.Int(0, 5).value_or(0) != 0;
    row.Status = static_cast<int>(rows.Int(0, 6).value_or(0));
    row.Body = rows.Text(0, 7);
    return row;
}

bool Changed(const PostgresRecordStore::Result& result) {
    return std::string(PQcmdTuples(result.get())) != "0";
}

}  // namespace

void PostgresRecordStore::AddApiToken(const std::string& name, const std::string& scopes,
                                      const std::string& tokenHash, platform::DateTime created) {
    std::lock_guard lock(mutex_);
    Result result = Exec(
        "insert into T_ApiToken(Name, Scopes, TokenHash, Created) values($1, $2, $3, $4::timestamp)"
        " on conflict (Name) do nothing",
        {name, scopes, tokenHash, platform::FormatDateTime(created)});
    if (!Changed(result)) throw StoreError("已有名为 " + name + " 的 API 令牌（吊销的令牌也保留其名称）");
}

std::vector<ApiTokenRow> PostgresRecordStore::ApiTokens() {
    std::lock_guard lock(mutex_);
    Result result = Exec("select Name, Scopes, " + TimeColumn("Created") + ", " + TimeColumn("LastUsed") +
                         ", " + TimeColumn("Revoked") + " from T_ApiToken order by Name");
    Rows rows(result);
    std::vector<ApiTokenRow> tokens;
    for (int i = 0; i < rows.Count(); ++i) {
        tokens.push_back({rows.Text(i, 0), rows.Text(i, 1), rows.Time(i, 2).value_or(platform::DateTime{}),
                          rows.Time(i, 3), rows.Time(i, 4)});
    }
    return tokens;
}

bool PostgresRecordStore::RevokeApiToken(const std::string& name, platform::DateTime at) {
    std::lock_guard lock(mutex_);
    return Changed(Exec("update T_ApiToken set Revoked = $2::timestamp where Name = $1 and Revoked is null",
                        {name, platform::FormatDateTime(at)}));
}

std::optional<ApiTokenRow> PostgresRecordStore::FindApiToken(const std::string& tokenHash) {
    std::lock_guard lock(mutex_);
    Result result = Exec("select Name, Scopes, Created, LastUsed from vorpade_api_token($1)", {tokenHash});
    Rows rows(result);
    if (rows.Count() == 0) return std::nullopt;
    return ApiTokenRow{rows.Text(0, 0), rows.Text(0, 1), rows.Time(0, 2).value_or(platform::DateTime{}),
                       rows.Time(0, 3), std::nullopt};
}

void PostgresRecordStore::NoteApiTokenUsed(const std::string& name, platform::DateTime at) {
    std::lock_guard lock(mutex_);
    Exec("select vorpade_api_token_used($1, $2::timestamp)", {name, platform::FormatDateTime(at)});
}

std::optional<IdempotencyRow> PostgresRecordStore::ClaimIdempotencyKey(const IdempotencyRow& row,
                                                                       platform::DateTime expiredBefore) {
    std::lock_guard lock(mutex_);
    Result result = Exec(
        "select " + kKeyColumns + " from vorpade_api_claim_key($1, $2, $3, $4, $5::timestamp, $6::timestamp)",
        {row.TokenName, row.Key, row.RequestHash, row.Owner, platform::FormatDateTime(row.Started),
         platform::FormatDateTime(expiredBefore)});
    return FirstKey(Rows(result));
}

std::optional<IdempotencyRow> PostgresRecordStore::FindIdempotencyKey(const std::string& tokenName,
                                                                      const std::string& key) {
    std::lock_guard lock(mutex_);
    Result result = Exec("select " + kKeyColumns + " from vorpade_api_find_key($1, $2)", {tokenName, key});
    return FirstKey(Rows(result));
}

bool PostgresRecordStore::FinishIdempotencyKey(const std::string& tokenName, const std::string& key,
                                               const std::string& owner, int status,
                                               const std::string& body) {
    std::lock_guard lock(mutex_);
    Result result = Exec("select vorpade_api_finish_key($1, $2, $3, $4::integer, $5)",
                         {tokenName, key, owner, std::to_string(status), body});
    return Rows(result).Text(0, 0) == "t";
}

void PostgresRecordStore::ReleaseIdempotencyKey(const std::string& tokenName, const std::string& key,
                                                const std::string& owner) {
    std::lock_guard lock(mutex_);
    Exec("select vorpade_api_release_key($1, $2, $3)", {tokenName, key, owner});
}

int64_t PostgresRecordStore::PruneIdempotencyKeys(platform::DateTime before) {
    std::lock_guard lock(mutex_);
    Result result = Exec("select vorpade_api_prune_keys($1::timestamp)", {platform::FormatDateTime(before)});
    return Rows(result).Int(0, 0).value_or(0);
}
