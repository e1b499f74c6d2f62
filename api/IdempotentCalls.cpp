/*
 * Keeps a repeated API request from making its cards twice. Run claims the key in the store and
 * then either makes the call itself through RunOwn, replays a finished answer, waits for a call of
 * this process, or polls while another desk's call runs. RunOwn keeps the answer if a card was
 * made and otherwise gives the key back, so that a retry can run. Two maps under one mutex,
 * running_ and unsaved_, hold what the store cannot tell: which calls are under way here, and
 * which outcomes could not be written.
 */
#include "api/IdempotentCalls.h"

#include <sys/random.h>

#include <thread>

#include "platform/DateTime.h"
#include "shell/LogFileUnit.h"
#include "store/ApiAccess.h"
#include "store/StoreRows.h"

namespace {

// Cuts at the last '#', so a desk name may hold one itself: "front#2#9f" gives "front#2". An owner
// without any is returned whole.
std::string DeskOf(const std::string& owner) {
    return owner.substr(0, owner.rfind('#'));
}

ApiReply Replayed(ApiReply reply) {
    reply.headers.emplace_back("Idempotent-Replayed", "true");
    return reply;
}

ApiReply StoreProblem(const std::exception& e) {
    WriteLog(std::string("发卡接口: 幂等键无法读写记录库: ") + e.what());
    return Problem(503, CardReason::DatabaseUnavailable,
                   "记录库不可用，无法确认该 Idempotency-Key；未执行，请稍后重试");
}

ApiReply FromRow(const IdempotencyRow& row) {
    ApiReply reply;
    reply.status = row.Status;
    reply.body = row.Body;
    return reply;
}

}  // namespace

// desk_ is taken from the member owner_, since the parameter has been moved from; owner_ must
// therefore be declared before desk_ in the class.
IdempotentCalls::IdempotentCalls(ApiAccess& store, std::string owner, std::chrono::hours keep,
                                 std::function<bool()> stopping)
    : store_(store),
      owner_(std::move(owner)),
      desk_(DeskOf(owner_)),
      keep_(keep),
      stopping_(std::move(stopping)) {}

// The owner is the desk, '#' and eight random bytes as 16 hex digits, so two runs at one desk can
// be told apart while DeskOf still finds the desk they share. getrandom may deliver fewer bytes
// than asked, hence the loop.
std::string IdempotentCalls::NewOwner(const std::string& desk) {
    unsigned char bytes[8] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string run;
    for (const unsigned char byte : bytes) {
        // High half first: the byte 0xA7 becomes "a7".
        run += kHex[byte >> 4];
        run += kHex[byte & 15];
    }
    return desk + "#" + run;
}

// `deadline` limits the waiting for somebody else's call with this key; it is not passed on to
// `call`.
ApiReply IdempotentCalls::Run(const std::string& tokenName, const std::string& key,
                              const std::string& requestHash, Clock::time_point deadline, const Call& call) {
    const KeyId id{tokenName, key};
    int ownRounds = 0;
    for (;;) {
        IdempotencyRow mine;
        mine.TokenName = tokenName;
        mine.Key = key;
        mine.RequestHash = requestHash;
        mine.Owner = owner_;
        mine.Started = platform::Now();
        std::optional<IdempotencyRow> held;
        std::shared_ptr<Running> running;
        {
            // A key this run takes is known to be running before anyone can find it taken.
            std::lock_guard lock(mutex_);
            try {
                // An empty result means that the key is now ours; otherwise it is the row that
                // holds it. The second argument is the time `keep_` ago, the same age limit that
                // Prune uses.
                held = store_.ClaimIdempotencyKey(mine, mine.Started - keep_);
            } catch (const std::exception& e) {
                return StoreProblem(e);
            }
            if (!held) {
                running = std::make_shared<Running>();
                running_[id] = running;
                // An outcome left from an earlier claim of this key must not be replayed for the
                // new one.
                unsaved_.erase(id);
            }
        }
        // Called without the mutex, so requests with other keys go on while this card is made.
        if (!held) return RunOwn(id, running, call);
        // Compared before anything is replayed, so a different request never gets the answer
        // stored for this key.
        if (held->RequestHash != requestHash) {
            return Problem(422, CardReason::IdempotencyKeyReused,
                           "Idempotency-Key " + key + " 已用于另一个请求（内容不同）；新的请求请使用新的键");
        }
        if (held->Finished) return Replayed(FromRow(*held));

        // Still running: whose?
        if (held->Owner == owner_) {
            // `timedOut` says that the call is still running at the deadline, `waited` that one
            // was found running at all. With neither set and no answer, no call of this process is
            // running for the key.
            bool timedOut = false;
            bool waited = false;
            if (std::optional<ApiReply> answer = WaitForOwn(id, deadline, timedOut, waited))
                return Replayed(*answer);
            if (timedOut) {
                return Problem(409, CardReason::InProgress,
                               "使用该 Idempotency-Key 的请求仍在处理中；请稍后用同一个键重试");
            }
            // The outer optional is empty when nothing is noted for the key. An empty inner one
            // means that the call made no card and its key could not be released; a filled one is
            // an answer that could not be stored.
            std::optional<std::optional<ApiReply>> unsaved;
            {
                std::lock_guard lock(mutex_);
                if (const auto found = unsaved_.find(id); found != unsaved_.end()) unsaved = found->second;
            }
            if (unsaved && *unsaved) return Replayed(**unsaved);
            if (unsaved) {
                // Our call made no card, but the store could not be told: give the key back now.
                try {
                    store_.ReleaseIdempotencyKey(tokenName, key, owner_);
                } catch (const std::exception& e) {
                    return StoreProblem(e);
                }
                std::lock_guard lock(mutex_);
                unsaved_.erase(id);
            }
            // Our call ended meanwhile and gave its key back; the store says what now. A row of
            // ours that no call of this run accounts for is not looked at for ever.
            if (!waited && ++ownRounds > 3) {
                // Three rounds without a running call go back to claim the key again; the fourth
                // ends here.
                return Problem(500, CardReason::OutcomeUnknown,
                               "该请求的结果未知；如需重新制卡，请使用新的 Idempotency-Key");
            }
            continue;
        }
        if (DeskOf(held->Owner) == desk_ ||
            platform::Now() - held->Started >
                std::chrono::duration_cast<std::chrono::seconds>(kAbandonedAfter)) {
            // This desk's earlier run took it and ended (stopped or failed) before its answer was
            // kept: the card may have been made or not.
            return Problem(
                500, CardReason::OutcomeUnknown,
                "使用该 Idempotency-Key 的请求在服务停止前未完成，是否已制卡未知；请在编码器上读卡确认，"
                "如需重新制卡，请使用新的 Idempotency-Key");
        }
        // The row belongs to another desk and is still young enough to be live. Its call cannot
        // signal `changed_` in this process, so stopping and the deadline are tested before each
        // sleep.
        if (stopping_ && stopping_())
            return Problem(503, CardReason::Stopping, "接口正在停止；请稍后用同一个键重试");
        if (Clock::now() >= deadline) {
            return Problem(409, CardReason::InProgress,
                           "使用该 Idempotency-Key 的请求正在另一台前台处理；请稍后用同一个键重试");
        }
        // Another desk's call runs: its answer is kept there, or its key given back.
        std::this_thread::sleep_for(kPollEvery);
    }
}

ApiReply IdempotentCalls::RunOwn(const KeyId& id, const std::shared_ptr<Running>& running, const Call& call) {
    // Set by the call through its reference, so it still counts if the call throws after making a
    // card: the error answer is then kept and replayed.
    bool cardsMade = false;
    ApiReply reply;
    try {
        reply = call(cardsMade);
    } catch (const std::exception& e) {
        reply = Problem(500, CardReason::Error, std::string("处理出错: ") + e.what());
    }
    // Kept when a card was made: a retry must not make another.
    std::optional<ApiReply> kept;
    if (cardsMade) kept = reply;
    try {
        if (kept) {
            store_.FinishIdempotencyKey(id.first, id.second, owner_, reply.status, reply.body);
        } else {
            store_.ReleaseIdempotencyKey(id.first, id.second, owner_);
        }
    } catch (const std::exception& e) {
        WriteLog(std::string("发卡接口: 幂等键的结果未能写入记录库（本次运行中的重试仍按此答复）: ") +
                 e.what());
        std::lock_guard lock(mutex_);
        // Noted before the entry leaves `running_` below, so a retry that finds no running call
        // can already find this outcome.
        unsaved_[id] = kept;
    }
    {
        std::lock_guard lock(mutex_);
        // Changed under the mutex and before the notification, so a waiter cannot miss it. Waiters
        // hold their own shared_ptr, so erasing the map entry does not take the result from them.
        running->done = true;
        running->kept = kept;
        running_.erase(id);
    }
    changed_.notify_all();
    return reply;
}

std::optional<ApiReply> IdempotentCalls::WaitForOwn(const KeyId& id, Clock::time_point deadline,
                                                    bool& timedOut, bool& waited) {
    std::unique_lock lock(mutex_);
    const auto found = running_.find(id);
    if (found == running_.end()) return std::nullopt;
    waited = true;
    const std::shared_ptr<Running> running = found->second;
    // The predicate guards against spurious wake-ups; false means that the call was still not done
    // at the deadline.
    if (!changed_.wait_until(lock, deadline, [&running] { return running->done; })) {
        timedOut = true;
        return std::nullopt;
    }
    // Empty when the call ended without making a card; `waited` lets the caller tell this from no
    // call having been found.
    return running->kept;
}

// Deletes by the same age limit as the claim in Run. A store failure is only logged, and the old
// keys stay for a later call.
void IdempotentCalls::Prune() noexcept {
    try {
        const int64_t pruned = store_.PruneIdempotencyKeys(platform::Now() - keep_);
        if (pruned > 0) WriteLog("发卡接口: 删除过期的幂等键 " + std::to_string(pruned) + " 个");
    } catch (const std::exception& e) {
        WriteLog(std::string("发卡接口: 过期的幂等键未能删除: ") + e.what());
    }
}
