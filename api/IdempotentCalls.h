#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api/ApiReply.h"

class ApiAccess;

// Key calls made at most once per idempotency key: the first call with a key takes it in the
// store and runs; a retry with the same key and request gets the first call's answer (waiting
// for it while it runs, within its own deadline), on this desk or any other on the same store,
// also after a restart. An answer that made no card is not kept: its key is given back, so a
// retry runs anew. Every call may come from any thread.
class IdempotentCalls {
public:
    using Clock = std::chrono::steady_clock;
    // A running key of another desk older than this has outlived any call: its outcome is unknown.
    static constexpr auto kAbandonedAfter = std::chrono::minutes(10);
    static constexpr auto kPollEvery = std::chrono::milliseconds(100);

    // `owner`: this run's name in the store ("<desk>#<run id>"; what stands before '#' names the desk).
    // `stopping`: true once the program stops (a wait for another desk's call ends then).
    IdempotentCalls(ApiAccess& store, std::string owner, std::chrono::hours keep,
                    std::function<bool()> stopping = {});

    // The call's answer: `call` (which says whether it made a card) runs at most once for the
    // token's key. `requestHash` tells a retry from another request with the same key.
    using Call = std::function<ApiReply(bool& cardsMade)>;
    ApiReply Run(const std::string& tokenName, const std::string& key, const std::string& requestHash,
                 Clock::time_point deadline, const Call& call);

    // Deletes the keys older than they are kept; never throws (a failure is logged).
    void Prune() noexcept;

    // A new run's owner name for `desk`.
    static std::string NewOwner(const std::string& desk);

private:
    using KeyId = std::pair<std::string, std::string>;  // token name, key
    // A call of this run: running, then its answer (none: given back, no card made).
    struct Running {
        bool done = false;
        std::optional<ApiReply> kept;
    };

    // Runs this run's own call, registered as running when its key was taken.
    ApiReply RunOwn(const KeyId& id, const std::shared_ptr<Running>& running, const Call& call);
    // Waits for this run's own call (`waited`: there was one); its answer, or none when it gave
    // the key back (or the wait reached the deadline: `timedOut`).
    std::optional<ApiReply> WaitForOwn(const KeyId& id, Clock::time_point deadline, bool& timedOut,
                                       bool& waited);

    ApiAccess& store_;
    const std::string owner_;
    const std::string desk_;
    const std::chrono::hours keep_;
    const std::function<bool()> stopping_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<KeyId, std::shared_ptr<Running>> running_;
    // Answers of this run the store could not keep (or keys it could not give back): a retry in this
    // run is still answered rightly.
    std::map<KeyId, std::optional<ApiReply>> unsaved_;
};
