#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "encoder/EncoderPool.h"
#include "fias/FiasRecord.h"
#include "platform/DateTime.h"

class TBaseDoorlock;
struct CardEvent;

namespace fias {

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
        // Bound on the wait for a busy encoder, in seconds; 0 waits as long as it takes.
        int encoderWaitSeconds = 0;
    };
    KeyService(const DoorlockServices& services, Settings settings);

    // True for the record ids this service answers.
    static bool Handles(const std::string& recordId);
    // The encoder a key record goes to: its KC, else the first encoder.
    std::string EncoderOf(const Record& request) const;
    using Clock = std::chrono::steady_clock;

    // The answer to a key record that arrived at `arrived`. Never throws: a failure is an answer
    // too. The wait for a busy encoder counts from the arrival, so time spent queued behind the
    // encoder's earlier records counts too. Each KR, KD and KZ leaves a row in the card trail,
    // with the PMS's WS as workstation and ID as user.
    Record Handle(const Record& request, Clock::time_point arrived = Clock::now());
    // The bound on the wait for a busy encoder, in seconds; 0: none.
    int EncoderWaitSeconds() const { return settings_.encoderWaitSeconds; }

private:
    // The answer; `event` gets the card number when a card was written or read.
    Record Answer(const Record& request, Clock::time_point arrived, CardEvent& event);
    Record IssueKey(const Record& request, Clock::time_point arrived, CardEvent& event);
    Record DeleteKey(const Record& request, Clock::time_point arrived);
    Record ReadKey(const Record& request, Clock::time_point arrived, CardEvent& event);
    // KA with the status and text, the request's KC, WS and G# echoed, and the time.
    Record KeyAnswer(const Record& request, const std::string& status, const std::string& text) const;
    // Runs card work on the request's encoder; gives the status text for Busy/UnknownEncoder,
    // nullopt when the work ran.
    std::optional<std::pair<std::string, std::string>> RunOnEncoder(const Record& request,
                                                                    Clock::time_point arrived,
                                                                    const EncoderPool::Work& work);

    DoorlockServices services_;
    Settings settings_;
};

}  // namespace fias
