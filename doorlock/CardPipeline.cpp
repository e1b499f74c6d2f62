/*
 * Carries a card order through its turn on an encoder and records how it ended. Run and Submit
 * both give Work to the encoder pool; Work puts the card operation between the front end's
 * beginTurn and endTurn, and Operate and Perform carry it out. The steps report through one shared
 * CardOutcome, and an exception inside Work becomes its Error status. The pool's note of the last
 * written card links successive orders on an encoder: a write may wait until that card has been
 * taken away. Finish comes last, once it is known whether the reply went out, and turns order,
 * outcome and answer into trail rows and metrics.
 */
#include "doorlock/CardPipeline.h"

#include <exception>
#include <memory>
#include <thread>

#include "doorlock/DoorlockRecordManagerUnit.h"
#include "platform/Errors.h"
#include "shell/LogFileUnit.h"
#include "shell/Metrics.h"
#include "store/StoreRows.h"

namespace {

constexpr const char* kReplyNotDelivered = "回复未能送达";
// The pause between two looks at the reader in both wait loops; a changed card, a deadline or a
// program stop can go unnoticed for about this long.
constexpr auto kCardPoll = std::chrono::milliseconds(200);

// Without a driver there is no last failure to ask for, so a null one reads as an unknown encoder.
CardReason FailureOf(const TBaseDoorlock* driver) {
    return driver != nullptr ? driver->LastFailure() : CardReason::UnknownEncoder;
}

double SecondsSince(CardOrder::Clock::time_point start) {
    return std::chrono::duration<double>(CardOrder::Clock::now() - start).count();
}

}  // namespace

// Ok maps to Done for completeness: the callers here convert only other results, because after Ok
// the status Work left in the outcome must stand.
CardOutcome::Status StatusOf(EncoderPool::RunResult result) {
    switch (result) {
        case EncoderPool::RunResult::Ok:
            return CardOutcome::Status::Done;
        case EncoderPool::RunResult::Busy:
            return CardOutcome::Status::Busy;
        case EncoderPool::RunResult::QueueFull:
            return CardOutcome::Status::QueueFull;
        case EncoderPool::RunResult::UnknownEncoder:
            return CardOutcome::Status::UnknownEncoder;
        case EncoderPool::RunResult::Stopping:
            return CardOutcome::Status::Stopping;
        case EncoderPool::RunResult::Withdrawn:
            // Leaves the switch for the final return, which also covers a value outside the
            // enumeration. With no default label, compilers can warn when a new result is not
            // handled.
            break;
    }
    return CardOutcome::Status::Withdrawn;
}

// Fallback for an outcome that carries no reason of its own. Declined gives None because the front
// end ended that order, and its reason is in `order.refused`.
CardReason ReasonOfStatus(CardOutcome::Status status) {
    switch (status) {
        case CardOutcome::Status::Busy:
            return CardReason::Busy;
        case CardOutcome::Status::QueueFull:
            return CardReason::QueueFull;
        case CardOutcome::Status::UnknownEncoder:
            return CardReason::UnknownEncoder;
        case CardOutcome::Status::Stopping:
        case CardOutcome::Status::Withdrawn:
            return CardReason::Stopping;
        case CardOutcome::Status::PeerGone:
            return CardReason::PeerGone;
        case CardOutcome::Status::Error:
            return CardReason::Error;
        case CardOutcome::Status::Failed:
            return CardReason::EncoderFault;
        case CardOutcome::Status::Done:
        case CardOutcome::Status::Declined:
            break;
    }
    return CardReason::None;
}

// The front end's refusal wins, then the outcome's reason, then the one its status implies. For a
// stay date that does not convert, the order is Declined with no reason in the outcome, so only
// `refused` = StayInvalid explains the row.
CardReason ReasonOf(const CardOrder& order, const CardOutcome& outcome) {
    if (order.refused != CardReason::None) return order.refused;
    if (outcome.reason != CardReason::None) return outcome.reason;
    return ReasonOfStatus(outcome.status);
}

// Must swallow everything: it is noexcept, so an exception that got out would end the program.
void RecordCardEvent(TDoorlockRecordManager& records, const CardEvent& event) noexcept {
    try {
        records.AddCardEvent(event);
    } catch (...) {
        // The trail never changes how a request ends; the store has logged its own failure.
    }
}

CardPipeline::CardPipeline(const DoorlockServices& services) : services_(services) {}

CardOutcome CardPipeline::Run(CardOrder& order) {
    CardOutcome outcome;
    const EncoderPool::RunResult result = services_.encoders.Run(
        order.encoderId, order.deadline, [&](TBaseDoorlock* driver) { Work(order, outcome, driver); },
        order.maxWaiting);
    // The pool has no encoder to run the turn on, so Work is called here with a null driver to
    // give the front end its beginTurn and endTurn. The status must be set first, since Work reads
    // it to tell that the encoder is unknown.
    if (result == EncoderPool::RunResult::UnknownEncoder) {
        outcome.status = CardOutcome::Status::UnknownEncoder;
        outcome.reason = CardReason::UnknownEncoder;
        Work(order, outcome, nullptr);
    } else if (result != EncoderPool::RunResult::Ok) {
        outcome.status = StatusOf(result);
    }
    // Fills the reason for endings that set only a status, such as PeerGone or QueueFull; a more
    // exact reason already given is kept.
    if (outcome.reason == CardReason::None) outcome.reason = ReasonOfStatus(outcome.status);
    return outcome;
}

void CardPipeline::Submit(CardOrder order, Then then) {
    // Shared by the turn and its end: the turn fills the outcome, its end hands both on.
    struct Pending {
        CardOrder order;
        CardOutcome outcome;
        Then then;
    };
    // The order is moved in here, so everything below reads it through `pending`. Shared ownership
    // keeps it alive until the turn's last callback is gone, even after Submit has returned.
    auto pending = std::make_shared<Pending>(Pending{std::move(order), {}, std::move(then)});
    const auto hand = [pending] {
        try {
            pending->then(pending->order, pending->outcome);
        } catch (...) {
            // The front end's answer reports its own failures.
        }
    };
    EncoderPool::Turn turn;
    turn.deadline = pending->order.deadline;
    turn.maxWaiting = pending->order.maxWaiting;
    turn.tag = pending->order.tag;
    // The pipeline is a small value its callers make as they go: the turn keeps a copy of its own.
    turn.work = [pipeline = *this, pending](TBaseDoorlock* driver) mutable {
        pipeline.Work(pending->order, pending->outcome, driver);
    };
    turn.done = [pending, hand](EncoderPool::RunResult result) {
        CardOutcome& outcome = pending->outcome;
        // Any result but Ok replaces the status; after Ok, the one Work set is kept, which may
        // itself be Failed or Error.
        if (result != EncoderPool::RunResult::Ok) outcome.status = StatusOf(result);
        if (outcome.reason == CardReason::None) outcome.reason = ReasonOfStatus(outcome.status);
        hand();
    };
    const EncoderPool::RunResult queued =
        services_.encoders.Submit(pending->order.encoderId, std::move(turn));
    // A queued turn is answered by `done`. The code below answers only a turn the pool refused, so
    // it relies on the pool not calling `done` for that one; otherwise `then` would run twice.
    if (queued == EncoderPool::RunResult::Ok) return;
    pending->outcome.status = StatusOf(queued);
    if (queued == EncoderPool::RunResult::UnknownEncoder) {
        pending->outcome.reason = CardReason::UnknownEncoder;
        Work(pending->order, pending->outcome, nullptr);
    }
    if (pending->outcome.reason == CardReason::None)
        pending->outcome.reason = ReasonOfStatus(pending->outcome.status);
    hand();
}

void CardPipeline::Work(CardOrder& order, CardOutcome& outcome, TBaseDoorlock* driver) {
    // Read before anything changes the status. For an unknown encoder, the peer check and the card
    // operation are skipped, and the status stays UnknownEncoder unless a front end step declines
    // or throws.
    const bool known = outcome.status != CardOutcome::Status::UnknownEncoder;
    outcome.turnBegan = platform::Now();
    try {
        // Comes before beginTurn, so a requester that has gone causes neither front end step to
        // run and no card to be touched.
        if (known && order.peerGone && order.peerGone()) {
            outcome.status = CardOutcome::Status::PeerGone;
            return;
        }
        if (order.beginTurn && !order.beginTurn(order, outcome)) {
            outcome.status = CardOutcome::Status::Declined;
            return;
        }
        // Operate reports failure through the outcome, so endTurn follows a failed operation too;
        // only an exception skips it.
        if (known) Operate(order, outcome, driver);
        if (order.endTurn) order.endTurn(order, outcome);
    } catch (const StoreError& e) {
        // No card number could be taken from the shared store: nothing was written.
        outcome.status = CardOutcome::Status::Error;
        outcome.reason = CardReason::DatabaseUnavailable;
        outcome.error = e.what();
    } catch (const platform::IniWriteError& e) {
        outcome.status = CardOutcome::Status::Error;
        outcome.reason = CardReason::CounterUnavailable;
        outcome.error = e.what();
    } catch (const std::exception& e) {
        // The reason is left as it stands: if endTurn throws after a failed write, the encoder's
        // reason survives, and if there is none, the caller fills in Error. Cards already listed
        // in the outcome stay there.
        outcome.status = CardOutcome::Status::Error;
        outcome.error = e.what();
    } catch (...) {
        outcome.status = CardOutcome::Status::Error;
        outcome.error = "未知错误";
    }
}

void CardPipeline::Operate(CardOrder& order, CardOutcome& outcome, TBaseDoorlock* driver) {
    // Assumes failure from the start, so each early return in the steps below counts as Failed
    // unless it sets another status.
    outcome.status = CardOutcome::Status::Failed;
    const bool writes =
        order.operation == CardOrder::Operation::Issue || order.operation == CardOrder::Operation::Erase;
    if (writes && !CardChangedSinceLastWrite(order, outcome, driver)) return;
    Perform(order, outcome, driver);
    // Asks the driver only when no step gave a reason; a refused erase or a missing next card
    // would otherwise be reported as an encoder fault.
    if (outcome.status == CardOutcome::Status::Failed && outcome.reason == CardReason::None)
        outcome.reason = FailureOf(driver);
    // Replaces the note of the last written card, so that a later order does not wait for a card
    // that has since been erased.
    if (order.operation == CardOrder::Operation::Erase && outcome.status == CardOutcome::Status::Done)
        services_.encoders.NoteWritten(order.encoderId, {});
}

void CardPipeline::Perform(CardOrder& order, CardOutcome& outcome, TBaseDoorlock* driver) {
    switch (order.operation) {
        case CardOrder::Operation::None:
            outcome.status = CardOutcome::Status::Done;
            return;
        case CardOrder::Operation::Issue:
            IssueKeys(order, outcome, driver);
            return;
        case CardOrder::Operation::ReadNumber: {
            int64_t cardNo = 0;
            if (driver != nullptr && driver->ReadCardNo(cardNo)) {
                // For a card read, `written` means the read counts as a success; WriteTrail relies
                // on it to give the row the done code.
                outcome.cards.push_back({cardNo, true});
                outcome.status = CardOutcome::Status::Done;
            }
            return;
        }
        case CardOrder::Operation::ReadContent:
            if (driver != nullptr && driver->ReadCardContent(outcome.content)) {
                const CardContent& card = outcome.content;
                // Only a guest card of this hotel counts as a success; the number of any other
                // card is still kept for the trail.
                outcome.cards.push_back({card.cardNo, card.guestCard && !card.otherHotel});
                outcome.status = CardOutcome::Status::Done;
            }
            return;
        case CardOrder::Operation::Erase:
            if (driver == nullptr) return;
            if (order.beforeErase) {
                CardContent card;
                if (driver->ReadCardContent(card)) {
                    // A refusal returns with the status still Failed, and Operate keeps the reason
                    // given here.
                    if (const CardReason refused = order.beforeErase(card); refused != CardReason::None) {
                        outcome.reason = refused;
                        return;
                    }
                }
            }
            if (driver->EraseGuestCard()) outcome.status = CardOutcome::Status::Done;
            return;
    }
}

void CardPipeline::IssueKeys(CardOrder& order, CardOutcome& outcome, TBaseDoorlock* driver) {
    // A working copy, so that marking later keys as copies leaves the order as the front end
    // filled it.
    GuestCardOrder guest = order.guest;
    // Stops at the first key that fails. With three keys and a failed second write, the outcome is
    // Failed and lists two cards, the first written and the second not. With zero keys the loop is
    // skipped and the order is Done without cards.
    for (int i = 0; i < order.keys; ++i) {
        if (i > 0 && !WaitForNextCard(order, outcome, driver)) {
            // The wait returns false both for a timeout and for a stop, so the stop is asked about
            // again to tell them apart.
            outcome.reason =
                order.stopping && order.stopping() ? CardReason::Stopping : CardReason::NextCardMissing;
            return;
        }
        // Every further key copies the first: the earlier ones stay valid.
        if (i > 0) guest.isCopy = true;
        int64_t cardNo = 0;
        const bool written = IssueGuestCard(driver, &services_.options, &services_.records, guest, cardNo);
        outcome.cards.push_back({cardNo, written});
        if (written) {
            // The room key must be joined in the same order as in CardChangedSinceLastWrite, which
            // compares the two strings.
            services_.encoders.NoteWritten(order.encoderId,
                                           {cardNo, guest.buildingCode + guest.floorCode + guest.roomNo,
                                            guest.registerId, CardOrder::Clock::now()});
        }
        // Called before the failure return, so the front end hears of the failed card as well.
        if (order.onCard) order.onCard(cardNo, written, written ? CardReason::None : FailureOf(driver));
        if (!written) return;
    }
    outcome.status = CardOutcome::Status::Done;
}

bool CardPipeline::WaitForNextCard(const CardOrder& order, const CardOutcome& outcome,
                                   TBaseDoorlock* driver) {
    if (driver == nullptr) return false;
    // A negative setting counts as zero. The deadline is tested after the look, so even zero
    // seconds gives the reader one look.
    const auto deadline = CardOrder::Clock::now() + std::chrono::seconds(std::max(order.nextCardSeconds, 0));
    WriteLog("等待下一张空白卡，最多 " + std::to_string(order.nextCardSeconds) + " 秒");
    while (true) {
        if (order.stopping && order.stopping()) return false;
        int64_t cardNo = 0;
        const CardOnReader card = driver->LookAtReader(cardNo);
        bool madeHere = false;
        for (const CardOutcome::Card& made : outcome.cards) madeHere = madeHere || made.cardNo == cardNo;
        // A written card is accepted only if its number is not among this order's cards, so the
        // key just made is not overwritten by its own copy. Any other state of the reader keeps
        // the loop waiting.
        if (card == CardOnReader::Blank || (card == CardOnReader::Written && !madeHere)) return true;
        if (CardOrder::Clock::now() >= deadline) {
            WriteLog("未放上下一张卡");
            return false;
        }
        std::this_thread::sleep_for(kCardPoll);
    }
}

bool CardPipeline::CardChangedSinceLastWrite(const CardOrder& order, CardOutcome& outcome,
                                             TBaseDoorlock* driver) {
    // Lets a null driver through: Perform then fails the order, and its reason becomes
    // UnknownEncoder.
    if (driver == nullptr) return true;
    const std::optional<EncoderPool::WrittenCard> last = services_.encoders.LastWritten(order.encoderId);
    // Written before this order arrived: the encoder was idle for it, as a clerk's next card is.
    if (!last || last->at < order.arrived) return true;
    const GuestCardOrder& guest = order.guest;
    // Only an issue may go straight over the last card; an erase for the same room still waits for
    // a change.
    if (order.operation == CardOrder::Operation::Issue &&
        last->roomKey == guest.buildingCode + guest.floorCode + guest.roomNo &&
        last->registerId == guest.registerId) {
        return true;
    }
    auto until =
        CardOrder::Clock::now() + std::chrono::seconds(std::max(services_.encoders.NextCardSeconds(), 0));
    // The order's own deadline can shorten the wait but not extend it. With a 10 second limit, a
    // turn that begins at second 8 could wait until 18, but a deadline at 15 ends it there.
    if (order.deadline && *order.deadline < until) until = *order.deadline;
    bool logged = false;
    while (true) {
        int64_t cardNo = 0;
        const CardOnReader card = driver->LookAtReader(cardNo);
        // No card, a blank one, another card, or an encoder that cannot say: the write decides.
        if (card != CardOnReader::Written || cardNo != last->cardNo) {
            if (logged) WriteLog("编码器 " + order.encoderId + " 上的卡已更换");
            return true;
        }
        if (!logged) {
            WriteLog("编码器 " + order.encoderId + " 上仍是刚写好的卡 " + std::to_string(last->cardNo) +
                     "，等待更换卡片");
            logged = true;
        }
        if (CardOrder::Clock::now() >= until || (order.stopping && order.stopping())) break;
        std::this_thread::sleep_for(kCardPoll);
    }
    WriteLog("编码器 " + order.encoderId + " 上的卡未更换，未写卡");
    // Busy replaces the Failed that Operate set, so a front end can ask for another card instead
    // of reporting a fault. The reason tells this case from an order that never started.
    outcome.status = CardOutcome::Status::Busy;
    outcome.reason = CardReason::CardNotChanged;
    return false;
}

void CardPipeline::Finish(const CardOrder& order, const CardOutcome& outcome, const CardAnswer& answer,
                          bool sent) noexcept {
    WriteTrail(order, outcome, answer, sent);
    Count(order, outcome, answer, sent);
}

void CardPipeline::WriteTrail(const CardOrder& order, const CardOutcome& outcome, const CardAnswer& answer,
                              bool sent) noexcept {
    if (order.trail.Operation.empty()) return;
    try {
        CardEvent event = order.trail;
        // An order that never had a turn has no start time, so its row takes the current time.
        event.EventTime = outcome.turnBegan.value_or(platform::Now());
        event.EncoderId = order.encoderId;
        const CardReason why = ReasonOf(order, outcome);
        const auto add = [&](const std::string& code, const std::string& reason) {
            const bool failed = code != answer.doneCode || !reason.empty();
            event.ResultCode = code;
            event.ReasonCode = failed ? std::string(ReasonCode(why)) : std::string();
            // The front end's own words where it has them, else the reason's.
            event.Reason = reason.empty() && failed ? std::string(ReasonText(why)) : reason;
            // The operation was made and answered, but the requester got the answer late or never.
            const std::string note = !answer.deliveryNote.empty() ? answer.deliveryNote
                                     : sent                       ? std::string()
                                                                  : std::string(kReplyNotDelivered);
            // The delivery note goes only into a row that has a result code and no reason yet, so
            // it does not hide why a card failed.
            if (!note.empty() && !event.ResultCode.empty() && event.Reason.empty()) event.Reason = note;
            RecordCardEvent(services_.records, event);
        };
        const bool issue = order.operation == CardOrder::Operation::Issue;
        const bool allDone = answer.code == answer.doneCode;
        // One row for each card written or read; a card made carries the done code although a
        // later one failed. The last row, or one without a card, carries the answer.
        for (std::size_t i = 0; i < outcome.cards.size(); ++i) {
            const CardOutcome::Card& card = outcome.cards[i];
            const bool last = i + 1 == outcome.cards.size();
            event.CardNo = card.cardNo != 0 ? std::optional<int64_t>(card.cardNo) : std::nullopt;
            // Each issued card stands on its own, while a card read succeeds only if the whole
            // answer did. If two keys are written and the third fails, rows one and two carry the
            // done code and row three the answer's code and reason.
            const bool done = card.written && (issue || (last && allDone));
            add(done ? answer.doneCode : answer.code, done ? std::string() : answer.reason);
        }
        // The last card was written, yet the order did not succeed, for example because the next
        // card never came. No card row shows that failure, so one more row is added.
        const bool shortOfCards = issue && !outcome.cards.empty() && outcome.cards.back().written && !allDone;
        if (outcome.cards.empty() || shortOfCards) {
            // The same event is reused for every row, so the last card's number would otherwise
            // stay in this one.
            event.CardNo.reset();
            add(answer.code, answer.reason);
        }
    } catch (...) {
        // The trail never changes how a request ends; the store has logged its own failure.
    }
}

void CardPipeline::Count(const CardOrder& order, const CardOutcome& outcome, const CardAnswer& answer,
                         bool sent) noexcept {
    MetricsRegistry* metrics = services_.metrics;
    if (metrics == nullptr) return;
    try {
        // A request that got no answer is labelled "none" and is counted without a failure reason.
        const bool failed = answer.code != answer.doneCode && answer.resultLabel != "none";
        const std::string reason = failed ? std::string(ReasonCode(ReasonOf(order, outcome))) : std::string();
        // The time runs from the order's arrival to this call, so it includes the wait in the
        // queue as well as the card work.
        metrics->RecordRequest(order.type, answer.resultLabel, SecondsSince(order.arrived), order.frontEnd,
                               reason);
        if (answer.resultLabel != "none" && !sent) metrics->RecordReplyNotSent();
    } catch (...) {
        // Counting never changes how a request ends.
    }
}
