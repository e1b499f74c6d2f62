#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/DateTime.h"

// A token of the HTTP key API as the store keeps it: its name, what it may do and its history,
// never the token itself (only the hash of it, which is looked up and never shown).
struct ApiTokenRow {
    std::string Name;
    // The scopes it carries, comma-separated in the order given: "keys:write,cards:read".
    std::string Scopes;
    platform::DateTime Created{};
    std::optional<platform::DateTime> LastUsed;
    std::optional<platform::DateTime> Revoked;
};

// One idempotency key of a key call: the first call with a key takes it (running), its result
// is kept once known (finished), so a retry with the same key is answered from here.
struct IdempotencyRow {
    std::string TokenName;  // keys are the token's own: two connectors never share one
    std::string Key;        // the Idempotency-Key header, 1 to 64 visible characters
    // What the call asked, as the API read it (a hash of its fields), to tell a true retry from
    // another call that reuses the key.
    std::string RequestHash;
    // The server run that took the key ("<desk>#<run id>"): a running key of a run that is no more
    // has an unknown outcome.
    std::string Owner;
    platform::DateTime Started{};
    bool Finished = false;
    // Once finished: the response's HTTP status and body (JSON).
    int Status = 0;
    std::string Body;
};

// The HTTP key API's tokens and idempotency keys: the tool adds, lists and revokes tokens, the
// API looks them up and keeps its keys. A store that has never held a token holds none of their
// tables: they are made by the first write (AddApiToken, ClaimIdempotencyKey), and reads of a
// store without them find nothing. Every call throws StoreError on failure.
class ApiAccess {
public:
    virtual ~ApiAccess() = default;

    // Throws StoreError when a token of that name exists (revoked ones keep their name).
    virtual void AddApiToken(const std::string& name, const std::string& scopes, const std::string& tokenHash,
                             platform::DateTime created) = 0;
    // Every token, revoked ones included, by name.
    virtual std::vector<ApiTokenRow> ApiTokens() = 0;
    // False when there is no such token or it was revoked already.
    virtual bool RevokeApiToken(const std::string& name, platform::DateTime at) = 0;
    // The token whose hash this is, unless revoked.
    virtual std::optional<ApiTokenRow> FindApiToken(const std::string& tokenHash) = 0;
    virtual void NoteApiTokenUsed(const std::string& name, platform::DateTime at) = 0;

    // Takes `row`'s key (TokenName, Key, RequestHash, Owner, Started; running) when no row holds
    // it, or when the row that holds it started before `expiredBefore` (it is replaced). Gives
    // nullopt when taken, else the row that holds the key, as it is.
    virtual std::optional<IdempotencyRow> ClaimIdempotencyKey(const IdempotencyRow& row,
                                                              platform::DateTime expiredBefore) = 0;
    virtual std::optional<IdempotencyRow> FindIdempotencyKey(const std::string& tokenName,
                                                             const std::string& key) = 0;
    // The running row of `owner` becomes finished with the response; false when no such row.
    virtual bool FinishIdempotencyKey(const std::string& tokenName, const std::string& key,
                                      const std::string& owner, int status, const std::string& body) = 0;
    // Gives the key back (the call made no card and its answer is not kept): the running row of
    // `owner` is deleted.
    virtual void ReleaseIdempotencyKey(const std::string& tokenName, const std::string& key,
                                       const std::string& owner) = 0;
    // Deletes the keys started before `before`; gives how many.
    virtual int64_t PruneIdempotencyKeys(platform::DateTime before) = 0;
};
