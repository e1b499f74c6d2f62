#include "doorlock/CardPipeline.h"

#include <exception>
#include <memory>
#include <thread>

#include "doorlock/DoorlockRecordManagerUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/Metrics.h"

namespace {

constexpr const char* kReplyNotDelivered = "回复未能送达";
constexpr auto kCardPoll = std::chrono::milliseconds(200);

double SecondsSince(CardOrder::Clock::time_point start) {
    return std::chrono::duration<double>(CardOrder::Clock::now() - start).count();
}

}  // namespace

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
            break;
    }
    return CardOutcome::Status::Withdrawn;
}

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
    if (result == EncoderPool::RunResult::UnknownEncoder) {
        outcome.status = CardOutcome::Status::UnknownEncoder;
        Work(order, outcome, nullptr);
    } else if (result != EncoderPool::RunResult::Ok) {
        outcome.status = StatusOf(result);
    }
    return outcome;
}

void CardPipeline::Submit(CardOrder order, Then then) {
    // Shared by the turn and its end: the turn fills the outcome, its end hands both on.
    struct Pending {
        CardOrder order;
        CardOutcome outcome;
        Then then;
    };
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
        if (result != EncoderPool::RunResult::Ok) pending->outcome.status = StatusOf(result);
        hand();
    };
    const EncoderPool::RunResult queued =
        services_.encoders.Submit(pending->order.encoderId, std::move(turn));
    if (queued == EncoderPool::RunResult::Ok) return;
    pending->outcome.status = StatusOf(queued);
    if (queued == EncoderPool::RunResult::UnknownEncoder) Work(pending->order, pending->outcome, nullptr);
    hand();
}

void CardPipeline::Work(CardOrder& order, CardOutcome& outcome, TBaseDoorlock* driver) {
    const bool known = outcome.status != CardOutcome::Status::UnknownEncoder;
    outcome.turnBegan = platform::Now();
    try {
        if (known && order.peerGone && order.peerGone()) {
            outcome.status = CardOutcome::Status::PeerGone;
            return;
        }
        if (order.beginTurn && !order.beginTurn(order, outcome)) {
            outcome.status = CardOutcome::Status::Declined;
            return;
        }
        if (known) Operate(order, outcome, driver);
        if (order.endTurn) order.endTurn(order, outcome);
    } catch (const std::exception& e) {
        outcome.status = CardOutcome::Status::Error;
        outcome.error = e.what();
    } catch (...) {
        outcome.status = CardOutcome::Status::Error;
        outcome.error = "未知错误";
    }
}

void CardPipeline::Operate(CardOrder& order, CardOutcome& outcome, TBaseDoorlock* driver) {
    outcome.status = CardOutcome::Status::Failed;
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
                outcome.cards.push_back({cardNo, true});
                outcome.status = CardOutcome::Status::Done;
            }
            return;
        }
        case CardOrder::Operation::ReadContent:
            if (driver != nullptr && driver->ReadCardContent(outcome.content)) {
                const CardContent& card = outcome.content;
                outcome.cards.push_back({card.cardNo, card.guestCard && !card.otherHotel});
                outcome.status = CardOutcome::Status::Done;
            }
            return;
        case CardOrder::Operation::Erase:
            if (driver != nullptr && driver->EraseGuestCard()) outcome.status = CardOutcome::Status::Done;
            return;
    }
}

void CardPipeline::IssueKeys(CardOrder& order, CardOutcome& outcome, TBaseDoorlock* driver) {
    GuestCardOrder guest = order.guest;
    for (int i = 0; i < order.keys; ++i) {
        if (i > 0 && !WaitForNextCard(order, outcome, driver)) return;
        // Every further key copies the first: the earlier ones stay valid.
        if (i > 0) guest.isCopy = true;
        int64_t cardNo = 0;
        const bool written = IssueGuestCard(driver, &services_.options, &services_.records, guest, cardNo);
        outcome.cards.push_back({cardNo, written});
        if (order.onCard) order.onCard(cardNo, written);
        if (!written) return;
    }
    outcome.status = CardOutcome::Status::Done;
}

bool CardPipeline::WaitForNextCard(const CardOrder& order, const CardOutcome& outcome,
                                   TBaseDoorlock* driver) {
    if (driver == nullptr) return false;
    const auto deadline = CardOrder::Clock::now() + std::chrono::seconds(std::max(order.nextCardSeconds, 0));
    WriteLog("等待下一张空白卡，最多 " + std::to_string(order.nextCardSeconds) + " 秒");
    while (true) {
        if (order.stopping && order.stopping()) return false;
        int64_t cardNo = 0;
        const CardOnReader card = driver->LookAtReader(cardNo);
        bool madeHere = false;
        for (const CardOutcome::Card& made : outcome.cards) madeHere = madeHere || made.cardNo == cardNo;
        if (card == CardOnReader::Blank || (card == CardOnReader::Written && !madeHere)) return true;
        if (CardOrder::Clock::now() >= deadline) {
            WriteLog("未放上下一张卡");
            return false;
        }
        std::this_thread::sleep_for(kCardPoll);
    }
}

void CardPipeline::Finish(const CardOrder& order, const CardOutcome& outcome, const CardAnswer& answer,
                          bool sent) noexcept {
    WriteTrail(order, outcome, answer, sent);
    Count(order, answer, sent);
}

void CardPipeline::WriteTrail(const CardOrder& order, const CardOutcome& outcome, const CardAnswer& answer,
                              bool sent) noexcept {
    if (order.trail.Operation.empty()) return;
    try {
        CardEvent event = order.trail;
        event.EventTime = outcome.turnBegan.value_or(platform::Now());
        event.EncoderId = order.encoderId;
        const auto add = [&](const std::string& code, const std::string& reason) {
            event.ResultCode = code;
            event.Reason = reason;
            // The operation was made and answered, but the requester never got the answer.
            if (!sent && !event.ResultCode.empty() && event.Reason.empty()) event.Reason = kReplyNotDelivered;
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
            const bool done = card.written && (issue || (last && allDone));
            add(done ? answer.doneCode : answer.code, done ? std::string() : answer.reason);
        }
        const bool shortOfCards = issue && !outcome.cards.empty() && outcome.cards.back().written && !allDone;
        if (outcome.cards.empty() || shortOfCards) {
            event.CardNo.reset();
            add(answer.code, answer.reason);
        }
    } catch (...) {
        // The trail never changes how a request ends; the store has logged its own failure.
    }
}

void CardPipeline::Count(const CardOrder& order, const CardAnswer& answer, bool sent) noexcept {
    MetricsRegistry* metrics = services_.metrics;
    if (metrics == nullptr) return;
    try {
        metrics->RecordRequest(order.type, answer.resultLabel, SecondsSince(order.arrived), order.frontEnd);
        if (answer.resultLabel != "none" && !sent) metrics->RecordReplyNotSent();
    } catch (...) {
        // Counting never changes how a request ends.
    }
}
