#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doorlock/CardPipeline.h"
#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "encoder/EncoderPool.h"
#include "fias/FiasRecord.h"
#include "platform/DateTime.h"

class TBaseDoorlock;
struct CardEvent;

namespace fias {

// Adds DA and TI of `now` to a record.
Record& Stamp(Record& record, platform::DateTime now);

// What the link answers on every LS, in order: LD, one LR for each record it uses, LA.
std::vector<Record> LinkStartAnswers(platform::DateTime now, const std::string& version);

// Departure date "YYMMDD" and time "HH:MM" as one local time; nullopt when either is malformed
// or the date impossible.
std::optional<platform::DateTime> DepartureTime(const std::string& date, const std::string& time);

// Turns key records (KR, KD, KZ, KM) into card orders on the card pipeline, with the same options
// and record store as the door-lock requests, and each outcome into the record's answer.
class KeyService {
public:
    struct Settings {
        std::string defaultCheckoutTime = "12:00";
        // Bound on the wait for a busy encoder, counted from the record's arrival, in seconds;
        // 0 waits as long as it takes.
        int answerWithinSeconds = 0;
        // "HH:MM" a stay that begins on a later day begins at.
        std::string arrivalTime = "14:00";
        // With several keys to a request: the longest wait for each further blank card.
        int nextCardSeconds = 30;
        // Records that may wait for one encoder; the next is answered busy at once. 0: no bound.
        std::size_t maxQueued = 0;
        // True once the program stops: the wait for a further card ends at once, and a record
        // taken back from its encoder's queue is answered RY.
        std::function<bool()> stopping;
    };
    KeyService(const DoorlockServices& services, Settings settings);

    // True for the record ids this service answers.
    static bool Handles(const std::string& recordId);
    // The encoder a key record goes to: its KC, else the first encoder.
    std::string EncoderOf(const Record& request) const;
    using Clock = std::chrono::steady_clock;

    // The answer to a key record that arrived at `arrived`, made on the calling thread. Never
    // throws: a failure is an answer too. The wait for a busy encoder counts from the arrival.
    // Each KR, KD and KZ leaves a row in the card trail (a KR one for each card it made), with the
    // PMS's WS as workstation and ID as user, as if the answer went out.
    Record Handle(const Record& request, Clock::time_point arrived = Clock::now());
    // Sends one answer on the link; true when it went out.
    using Sender = std::function<bool(const Record& answer)>;
    // Queues a key record on its encoder and returns: its answer goes to `send` once its turn is
    // over (or at once when it cannot be queued, or at its deadline), then its trail rows (marked
    // when the answer did not go out) and its count; then `finished` runs. A record withdrawn
    // with `tag` gets no answer and no trail row, unless the program stops: then it is answered RY.
    // An answer that made or erased a card and could not go out (its connection had gone) is
    // offered to `keep` with what ends it: true when kept, and `finish(sentLater)` then writes its
    // trail rows and count once it went out on a later connection or never will.
    using Keeper = std::function<bool(const Record& answer, std::function<void(bool sentLater)> finish)>;
    void Submit(const Record& request, Clock::time_point arrived, uint64_t tag, Sender send,
                std::function<void()> finished, Keeper keep = {});
    // The answer to a record text that does not parse but whose id is one of ours: UR with
    // "请求格式错误" and whatever KC, WS and G# can be read; nullopt for any other text.
    static std::optional<Record> AnswerMalformed(std::string_view text);
    // The bound on the wait for a busy encoder, in seconds; 0: none.
    int AnswerWithinSeconds() const { return settings_.answerWithinSeconds; }

private:
    // A lock room for an RN, or the answer that refuses it.
    struct LockRoom {
        std::string buildingCode, floorCode, roomNo;
        std::optional<std::pair<std::string, std::string>> refusal;
        CardReason why = CardReason::None;
        std::string Key() const { return buildingCode + floorCode + roomNo; }
    };
    // A record as a card order, or the answer that refuses it before any turn.
    struct Prepared {
        CardOrder order;
        std::optional<Record> answer;
    };
    LockRoom FindLockRoom(const std::string& pmsRoom);
    Prepared Prepare(const Record& request, Clock::time_point arrived);
    // Fills the order of a KR; gives the refusal when the record cannot make a card.
    std::optional<Record> PrepareIssue(const Record& request, CardOrder& order);
    std::optional<Record> PrepareDelete(const Record& request, CardOrder& order);
    // The answer to an order that ended as `outcome`; none for a record dropped with its connection.
    std::optional<Record> Translate(const Record& request, CardOrder& order, const CardOutcome& outcome);
    // The answer for an order that never ran on its encoder (nullopt when it ran).
    std::optional<Record> Unstarted(const Record& request, const CardOrder& order,
                                    const CardOutcome& outcome);
    Record IssueAnswer(const Record& request, const CardOrder& order, const CardOutcome& outcome);
    Record DeleteAnswer(const Record& request, const CardOutcome& outcome);
    Record ReadAnswer(const Record& request, CardOrder& order, const CardOutcome& outcome);
    // Trail rows and count of an answered record.
    // `refusedAtOnce`: the record was refused before any turn; its answer's words are the reason's.
    void Finish(const CardOrder& order, const CardOutcome& outcome, const Record& answer, bool sent,
                bool refusedAtOnce = false);
    // The same for an answer kept across a drop: sent on a later connection, or never.
    void FinishKept(const CardOrder& order, const CardOutcome& outcome, const Record& answer, bool sentLater);
    static CardAnswer AnswerOf(const CardOutcome& outcome, const Record& answer, bool refusedAtOnce);
    // True when the order made a card, or erased one.
    static bool ChangedCard(const CardOrder& order, const CardOutcome& outcome);

    DoorlockServices services_;
    Settings settings_;
};

// The answer to `request` with a status and clear text: a KZ for a KZ, else a KA, with the
// request's KC, WS (and, for a KA, G#) echoed and the time.
Record KeyAnswer(const Record& request, const std::string& status, const std::string& text);

}  // namespace fias
