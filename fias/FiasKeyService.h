#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Turns key records (KR, KD, KZ, KM) into card operations on an encoder of the pool and gives
// the answer, with the same options and record store as the door-lock requests.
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
        // True once the program stops: the wait for a further card ends at once.
        std::function<bool()> stopping;
    };
    KeyService(const DoorlockServices& services, Settings settings);

    // True for the record ids this service answers.
    static bool Handles(const std::string& recordId);
    // The encoder a key record goes to: its KC, else the first encoder.
    std::string EncoderOf(const Record& request) const;
    using Clock = std::chrono::steady_clock;

    // The answer to a key record that arrived at `arrived`. Never throws: a failure is an answer
    // too. The wait for a busy encoder counts from the arrival, so time spent queued behind the
    // encoder's earlier records counts too. Each KR, KD and KZ leaves a row in the card trail
    // (a KR one for each card it made), with the PMS's WS as workstation and ID as user.
    Record Handle(const Record& request, Clock::time_point arrived = Clock::now());
    // The answer to a key record that is not carried out (busy, stopping): the status and text,
    // with KC, WS and G# echoed; it leaves its trail row like any other answer.
    Record Refuse(const Record& request, const std::string& status, const std::string& text);
    // The answer to a record text that does not parse but whose id is one of ours: UR with
    // "请求格式错误" and whatever KC, WS and G# can be read; nullopt for any other text.
    static std::optional<Record> AnswerMalformed(std::string_view text);
    // The bound on the wait for a busy encoder, in seconds; 0: none.
    int AnswerWithinSeconds() const { return settings_.answerWithinSeconds; }

private:
    // What one record did: the cards it wrote or read and the room it was for.
    struct Outcome {
        struct Card {
            int64_t cardNo = 0;
            bool done = false;
        };
        std::vector<Card> cards;
        std::string roomKey;
    };
    // A lock room for an RN, or the answer that refuses it.
    struct LockRoom {
        std::string buildingCode, floorCode, roomNo;
        std::optional<std::pair<std::string, std::string>> refusal;
        std::string Key() const { return buildingCode + floorCode + roomNo; }
    };
    LockRoom FindLockRoom(const std::string& pmsRoom);
    Record Answer(const Record& request, Clock::time_point arrived, Outcome& outcome);
    Record IssueKey(const Record& request, Clock::time_point arrived, Outcome& outcome);
    Record DeleteKey(const Record& request, Clock::time_point arrived, Outcome& outcome);
    Record ReadKey(const Record& request, Clock::time_point arrived, Outcome& outcome);
    // Waits, with the encoder held, until a card other than the ones in `written` lies on the
    // reader; false when none came in time or the program stops.
    bool WaitForNextCard(TBaseDoorlock* driver, const std::vector<Outcome::Card>& written);
    // Trail rows of a record and its answer.
    void RecordTrail(const Record& request, const Record& answer, const Outcome& outcome);
    // Runs card work on the request's encoder; gives the status text for Busy/UnknownEncoder/
    // Stopping, nullopt when the work ran.
    std::optional<std::pair<std::string, std::string>> RunOnEncoder(const Record& request,
                                                                    Clock::time_point arrived,
                                                                    const EncoderPool::Work& work);

    DoorlockServices services_;
    Settings settings_;
};

// The answer to `request` with a status and clear text: a KZ for a KZ, else a KA, with the
// request's KC, WS (and, for a KA, G#) echoed and the time.
Record KeyAnswer(const Record& request, const std::string& status, const std::string& text);

}  // namespace fias
