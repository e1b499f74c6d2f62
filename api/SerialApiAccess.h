/*
 * Forwards each token and idempotency-key call to the wrapped store while holding one mutex, so
 * calls made through the same object run one after another. Results and exceptions pass through
 * unchanged, and the lock is released either way. The lock covers single calls, not sequences:
 * another thread may get in between a claim and its finish or release.
 */
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/ApiAccess.h"

// A store's tokens and idempotency keys with every call under one lock, for the API's worker threads: a
// Client.db connection takes no two transactions from several threads at once.
class SerialApiAccess final : public ApiAccess {
public:
    // Keeps a reference and owns nothing, so the store must outlive this object.
    explicit SerialApiAccess(ApiAccess& store) : store_(store) {}

    void AddApiToken(const std::string& name, const std::string& scopes, const std::string& tokenHash,
                     platform::DateTime created) override {
        std::lock_guard lock(mutex_);
        store_.AddApiToken(name, scopes, tokenHash, created);
    }
    std::vector<ApiTokenRow> ApiTokens() override {
        std::lock_guard lock(mutex_);
        // The returned rows are built before the guard is destroyed, so reading the store stays
        // under the lock.
        return store_.ApiTokens();
    }
    bool RevokeApiToken(const std::string& name, platform::DateTime at) override {
        std::lock_guard lock(mutex_);
        return store_.RevokeApiToken(name, at);
    }
    std::optional<ApiTokenRow> FindApiToken(const std::string& tokenHash) override {
        std::lock_guard lock(mutex_);
        return store_.FindApiToken(tokenHash);
    }
    void NoteApiTokenUsed(const std::string& name, platform::DateTime at) override {
        std::lock_guard lock(mutex_);
        store_.NoteApiTokenUsed(name, at);
    }
    std::optional<IdempotencyRow> ClaimIdempotencyKey(const IdempotencyRow& row,
                                                      platform::DateTime expiredBefore) override {
        std::lock_guard lock(mutex_);
        // Whatever lookup and write the store does for a claim happen within one hold of the lock;
        // splitting them into two calls here would let two workers interleave.
        return store_.ClaimIdempotencyKey(row, expiredBefore);
    }
    std::optional<IdempotencyRow> FindIdempotencyKey(const std::string& tokenName,
                                                     const std::string& key) override {
        std::lock_guard lock(mutex_);
        return store_.FindIdempotencyKey(tokenName, key);
    }
    bool FinishIdempotencyKey(const std::string& tokenName, const std::string& key, const std::string& owner,
                              int status, const std::string& body) override {
        std::lock_guard lock(mutex_);
        return store_.FinishIdempotencyKey(tokenName, key, owner, status, body);
    }
    void ReleaseIdempotencyKey(const std::string& tokenName, const std::string& key,
                               const std::string& owner) override {
        std::lock_guard lock(mutex_);
        store_.ReleaseIdempotencyKey(tokenName, key, owner);
    }
    int64_t PruneIdempotencyKeys(platform::DateTime before) override {
        std::lock_guard lock(mutex_);
        // Other workers' calls wait until the pruning returns.
        return store_.PruneIdempotencyKeys(before);
    }

private:
    ApiAccess& store_;
    // Not recursive: a store that called back into this object would deadlock. It guards only
    // calls made through this object, so threads sharing a connection must share this one wrapper.
    std::mutex mutex_;
};
