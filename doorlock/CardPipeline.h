#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "doorlock/GuestCardIssue.h"
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/EncoderPool.h"
#include "shell/CardReason.h"
#include "store/RecordStore.h"

class TSysOption;
class TDoorlockRecordManager;
class MetricsRegistry;

// What card requests are served with, whatever front end they come by; every object outlives
// the front ends. Without a registry nothing is counted.
struct DoorlockServices {
    const TSysOption& options;
    TDoorlockRecordManager& records;
    EncoderPool& encoders;
    MetricsRegistry* metrics = nullptr;
};

struct CardOutcome;

// One card request as every front end hands it to the pipeline: the operation, its encoder, its
// bounds and what the trail knows of it. The front end fills it from its own request and turns
// the outcome back into its own reply.
struct CardOrder {
    using Clock = std::chrono::steady_clock;
    enum class Operation {
        None,         // the order only takes its turn (a request with no card to make)
        Issue,        // `keys` guest cards of `guest`, each further one a copy on a fresh card
        ReadNumber,   // the number of the card on the reader
        ReadContent,  // what the card on the reader carries
        Erase,
    };

    // The protocol it came by, for the metrics ("xml", "fias").
    std::string frontEnd;
    // The front end's name of the request, for the metrics ("IssueCard", "KR", "other").
    std::string type;
    Operation operation = Operation::None;
    std::string encoderId;
    Clock::time_point arrived = Clock::now();
    // Not started by then: Busy. None waits as long as it takes.
    std::optional<Clock::time_point> deadline;
    // The encoder's queue holds this many turns already: QueueFull at once. 0: no bound.
    std::size_t maxWaiting = 0;
    // Orders posted with one tag are withdrawn together (EncoderPool::NewTag).
    uint64_t tag = 0;
    // Asked as the turn begins: a requester that has gone gets no card (PeerGone).
    std::function<bool()> peerGone;

    GuestCardOrder guest;
    int keys = 1;
    // Before each further key: the longest wait for a card that is not one of this order's.
    int nextCardSeconds = 30;
    // True once the program stops: the wait for a further card ends at once.
    std::function<bool()> stopping;

    // The front end's steps inside the order's turn, so its log lines stay in one piece:
    // `beginTurn` first (false: the order ends there, Declined, nothing run), `onCard` after each
    // card written or failed, `endTurn` (unless declined) with the outcome before the turn is given up. An
    // order for an unknown encoder runs beginTurn and endTurn too, on the asking thread. Each may throw: the
    // outcome is then Error with its text.
    std::function<bool(CardOrder&, const CardOutcome&)> beginTurn;
    std::function<void(int64_t cardNo, bool written, CardReason why)> onCard;
    // Erase only: asked with what the card on the reader carries before it is erased; a reason
    // refuses the erase (the outcome is Failed with it). A card that cannot be read is erased
    // as before.
    std::function<CardReason(const CardContent& card)> beforeErase;
    std::function<void(CardOrder&, CardOutcome&)> endTurn;

    // The trail row's fields the request gives (peer, user, operation, registration, room); no
    // Operation: the order leaves no trail row.
    CardEvent trail;
    // Set by the front end when it refuses the request itself (before or in its turn) or answers a
    // failure the outcome does not carry (a card read that is not this hotel's): the reason its
    // rows, log and count give.
    CardReason refused = CardReason::None;
};

// How an order ended.
struct CardOutcome {
    enum class Status {
        Done,            // every card made, or the card read or erased
        Failed,          // the encoder did not do it (some cards of several may have been made)
        Declined,        // the front end ended it as its turn began
        Busy,            // not started within its deadline
        QueueFull,       // the encoder's queue held its bound
        UnknownEncoder,  // no such encoder
        Stopping,        // the server stops: never started
        PeerGone,        // the requester left before its turn
        Withdrawn,       // taken back by its front end before its turn
        Error,           // an error ended it; `error` says which
    };
    struct Card {
        int64_t cardNo = 0;
        bool written = false;
    };

    Status status = Status::Failed;
    // Issue: one entry for each card attempted; ReadNumber/ReadContent: the card read.
    std::vector<Card> cards;
    CardContent content;
    std::string error;
    // Why it did not fully succeed; None when it did (or when the front end's refusal says why).
    CardReason reason = CardReason::None;
    // When its turn began; none when it never had one.
    std::optional<platform::DateTime> turnBegan;

    bool Ran() const {
        return status == Status::Done || status == Status::Failed || status == Status::Error ||
               status == Status::Declined;
    }
};

// How the front end answered an order, for its trail rows and the metrics.
struct CardAnswer {
    // The reply's result code; empty when no reply went out.
    std::string code;
    // The code of a card made (a row for a card made carries it although the answer says a
    // later one failed).
    std::string doneCode;
    // Why the order did not fully succeed, for its rows; empty when it did.
    std::string reason;
    // The metrics' result label ("none" when nothing was answered).
    std::string resultLabel;
    // How the reply reached the requester when it did not go out at once (sent later, or not at
    // all after a wait); empty: as `sent` says.
    std::string deliveryNote;
};

// Why an order did not fully succeed: the outcome's reason, else the front end's refusal.
CardReason ReasonOf(const CardOrder& order, const CardOutcome& outcome);

// The one path from a card order to a card, for every front end: route to the encoder, queue with
// the order's bound and deadline, run on the encoder (card number, card, issue record), and, once
// the front end has sent its reply, the trail rows and the request's count. A small value over the
// shared services: made where it is needed, and an order queued by Submit keeps its own copy.
class CardPipeline {
public:
    explicit CardPipeline(const DoorlockServices& services);

    // Runs the order on the calling thread in its turn and gives how it ended.
    CardOutcome Run(CardOrder& order);
    // Queues the order and returns at once; `then` gets the order and its outcome on the encoder's
    // thread right after its turn (or on the thread that ends it unstarted). Never throws; an
    // order refused at once (QueueFull, UnknownEncoder, Stopping) gets `then` before Submit returns.
    using Then = std::function<void(CardOrder&, CardOutcome&)>;
    void Submit(CardOrder order, Then then);

    // After the front end's reply (sent or not): the order's trail rows and its count in the
    // metrics. Never throws.
    void Finish(const CardOrder& order, const CardOutcome& outcome, const CardAnswer& answer,
                bool sent) noexcept;

private:
    // The order's work on `driver` (null for an unknown encoder): begin, operation, end.
    void Work(CardOrder& order, CardOutcome& outcome, TBaseDoorlock* driver);
    void Operate(CardOrder& order, CardOutcome& outcome, TBaseDoorlock* driver);
    // The order's card operation itself.
    void Perform(CardOrder& order, CardOutcome& outcome, TBaseDoorlock* driver);
    void IssueKeys(CardOrder& order, CardOutcome& outcome, TBaseDoorlock* driver);
    // Waits, with the encoder held, until a card other than the ones already made lies on the
    // reader; false when none came in time or the program stops.
    static bool WaitForNextCard(const CardOrder& order, const CardOutcome& outcome, TBaseDoorlock* driver);
    // An order that waited behind another one that wrote a card: false (and the outcome says why)
    // when that card still lies on the reader and was not changed in time, so nothing is written
    // over it. An order that found its encoder idle, or that asks again for the very card on the
    // reader (same room and registration), goes on at once.
    bool CardChangedSinceLastWrite(const CardOrder& order, CardOutcome& outcome, TBaseDoorlock* driver);
    void WriteTrail(const CardOrder& order, const CardOutcome& outcome, const CardAnswer& answer,
                    bool sent) noexcept;
    void Count(const CardOrder& order, const CardOutcome& outcome, const CardAnswer& answer,
               bool sent) noexcept;

    DoorlockServices services_;
};

// Adds one row to the card trail of the record store, when it keeps one; a failure is logged by the
// store, never raised.
void RecordCardEvent(TDoorlockRecordManager& records, const CardEvent& event) noexcept;

// The pool's end of a turn as the pipeline's status.
CardOutcome::Status StatusOf(EncoderPool::RunResult result);
