#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fias/FiasRecord.h"
#include "platform/DateTime.h"

class TBaseDoorlock;
class TEncoderPool;
struct CardEvent;

namespace fias {

// The encoders key records reach, by id. Work for one encoder runs in the order it was asked
// for, work for different encoders may run at once.
class Encoders {
public:
    enum class RunResult { Ok, Busy, UnknownEncoder };
    using Work = std::function<void(TBaseDoorlock* driver)>;

    virtual ~Encoders() = default;
    // In configured order; the first serves records that name no encoder.
    virtual std::vector<std::string> Ids() const = 0;
    // Runs `work` once the encoder is free. waitSeconds > 0 bounds the wait (Busy, nothing run);
    // 0 waits as long as it takes. Exceptions of `work` pass through.
    virtual RunResult Run(const std::string& id, int waitSeconds, const Work& work) = 0;
};

// The program's one encoder, id "1": the shared driver under the operation lock.
class SharedDriverEncoder : public Encoders {
public:
    std::vector<std::string> Ids() const override;
    RunResult Run(const std::string& id, int waitSeconds, const Work& work) override;
};

// The program's encoder pool: each encoder with its own first-come lock, so records for
// different encoders run at once.
class PoolEncoders : public Encoders {
public:
    explicit PoolEncoders(TEncoderPool& pool) : pool_(pool) {}
    std::vector<std::string> Ids() const override;
    RunResult Run(const std::string& id, int waitSeconds, const Work& work) override;

private:
    TEncoderPool& pool_;
};

// What the link answers on every LS, in order: LD, one LR for each record it uses, LA.
std::vector<Record> LinkStartAnswers(platform::DateTime now, const std::string& version);

// Departure date "YYMMDD" and time "HH:MM" as one local time; nullopt when either is malformed
// or the date impossible.
std::optional<platform::DateTime> DepartureTime(const std::string& date, const std::string& time);

// Turns key records (KR, KD, KZ, KM) into card operations on an encoder and gives the answer.
// The record store, options and log are the program's shared objects.
class KeyService {
public:
    struct Settings {
        std::string defaultCheckoutTime = "12:00";
        // Bound on the wait for a busy encoder, in seconds; 0 waits as long as it takes.
        int encoderWaitSeconds = 0;
    };
    KeyService(Encoders& encoders, Settings settings);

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
                                                                    const Encoders::Work& work);

    Encoders& encoders_;
    Settings settings_;
};

}  // namespace fias
