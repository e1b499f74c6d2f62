#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/FifoLock.h"
#include "platform/IniSettings.h"
#include "platform/SerialQueue.h"
#include "shell/CardReason.h"

class TBaseDoorlock;

// Encoders and workstations as Option.ini names them. Without an [Encoders] section there
// is one encoder, id "1", on the door-lock options' CommPort.
struct EncoderSettings {
    struct Encoder {
        std::string Id;
        std::string Port;
    };
    // In file order; empty when the file has no [Encoders] section (or no usable key in it).
    std::vector<Encoder> Encoders;
    // [Workstations]: a peer's IPv4 address (host byte order) -> encoder id.
    std::map<uint32_t, std::string> Workstations;
    // [Workstations]: the name a TLS client proves with its certificate, in lower case -> encoder id;
    // read only with a TLS port that asks for client certificates ([Tls] PortNo and ClientCA).
    std::map<std::string, std::string> WorkstationNames;
    // Keys that were left out, with the reason, for the log.
    std::vector<std::string> Ignored;
    // [Encoders] NextCardSeconds: the longest wait of a request queued behind another one for the
    // card that one wrote to be taken off the reader.
    int32_t NextCardSeconds = 30;
    // [Encoders] ProbeSeconds: how often an idle encoder is asked whether it answers; 0: never.
    int32_t ProbeSeconds = 10;

    // The two settings' table (the other keys of [Encoders] are encoder ids), for the reference
    // and the check.
    static std::vector<platform::SettingInfo> Settings();
};

constexpr std::size_t kMaxEncoderIdLength = 8;
constexpr const char* kDefaultEncoderId = "1";

// Reads [Encoders] and [Workstations]; certificate names in [Workstations] only with
// `certificateNames` (a TLS port that asks for client certificates), else from [Tls] in the file.
EncoderSettings LoadEncoderSettings(const std::string& iniFile);
EncoderSettings LoadEncoderSettings(const std::string& iniFile, bool certificateNames);

class TDoorLockOptions;
class CardCounter;

// The encoders of the program, each with its own driver, its own queue of turns and its own
// first-come lock, so requests for different encoders run at once and requests for one encoder in
// the order they asked, whichever front end they came by. Encoders are added at start-up before
// any request arrives and never change after. The first encoder's lock is the operation lock: the
// test and settings dialogs take it for their work on that encoder, its options and the record
// store; a turn takes its encoder's lock too, so dialogs and turns take turns.
class EncoderPool {
public:
    // Ok: the work ran. Busy: not started by its deadline. QueueFull: the encoder's queue held its
    // bound already. Withdrawn: taken back by its poster before it started.
    enum class RunResult { Ok, Busy, QueueFull, UnknownEncoder, Stopping, Withdrawn };
    using Clock = std::chrono::steady_clock;
    // Runs with the encoder's lock held, on its driver (never null).
    using Work = std::function<void(TBaseDoorlock* driver)>;

    EncoderPool();
    ~EncoderPool();
    EncoderPool(const EncoderPool&) = delete;
    EncoderPool& operator=(const EncoderPool&) = delete;

    // An encoder with its driver; the first one added gets the operation lock, every further
    // one a lock of its own.
    void Add(const std::string& id, const std::string& port, std::unique_ptr<TBaseDoorlock> driver);

    std::vector<std::string> Ids() const;
    // Each encoder's id and port, and whether work holds or waits for it at this moment.
    struct EncoderState {
        std::string id;
        std::string port;
        bool busy = false;
        // As the last probe or card call found it; none before the first probe.
        std::optional<bool> connected;
        CardReason problem = CardReason::None;
    };
    std::vector<EncoderState> States() const;
    // The encoder a request goes to when it names none; empty when the pool has none.
    std::string FirstId() const;
    // The first encoder's driver, which the dialogs work on; null when the pool has none.
    TBaseDoorlock* FirstDriver() const;
    // The first encoder's lock (also when the pool has no encoder: the kinds without encoders
    // take it to run their requests one at a time).
    platform::FifoLock& OperationLock() { return operationLock_; }
    // Peer address (IPv4, host byte order) and certificate name (lower case) -> encoder id, for
    // requests that name no encoder.
    void SetWorkstations(std::map<uint32_t, std::string> workstations,
                         std::map<std::string, std::string> names = {});
    // The encoder of the workstation named `peerName` (any case), else of the address `peer`,
    // else the first encoder.
    std::string EncoderFor(std::optional<uint32_t> peer, const std::string& peerName = "") const;

    // Runs `work` on the encoder's driver, on the calling thread, once its turn in the encoder's
    // queue has come. With a deadline, a turn not had by then gives Busy and nothing runs;
    // without one it waits as long as it takes. With `maxWaiting`, a queue that holds that many
    // turns already gives QueueFull at once. Once StopStarting was called, waiting and later work
    // gives Stopping and never runs. Exceptions of `work` pass through, with the turn ended.
    RunResult Run(const std::string& id, std::optional<Clock::time_point> deadline, const Work& work,
                  std::size_t maxWaiting = 0);

    // A turn asked for without waiting for it: `work` runs on the encoder's own thread with the
    // encoder's lock held, then `done` tells how the turn ended (Ok, Busy, Stopping, Withdrawn),
    // exactly once, also when `work` threw. Nothing of `work` escapes.
    struct Turn {
        std::optional<Clock::time_point> deadline;
        std::size_t maxWaiting = 0;
        // Turns posted with one tag can be withdrawn together (NewTag); 0: no tag.
        uint64_t tag = 0;
        Work work;
        std::function<void(RunResult)> done;
    };
    // Ok: queued, and `done` follows. Else (QueueFull, UnknownEncoder, Stopping) nothing was
    // queued and `done` is never called.
    RunResult Submit(const std::string& id, Turn turn);
    // The turns of an encoder queued or running at this moment.
    std::size_t Turns(const std::string& id) const;
    // Ends the waiting turns posted with `tag` as Withdrawn; gives how many.
    std::size_t Withdraw(uint64_t tag);
    uint64_t NewTag();
    // The deadline of a wait bounded by `waitSeconds` from `start` (0 or less: no bound).
    static std::optional<Clock::time_point> DeadlineAfter(int waitSeconds,
                                                          Clock::time_point start = Clock::now());

    // The card the last turn of an encoder wrote, as the reader showed it then, whose it is and
    // when it was written; a turn that writes or erases notes it (cardNo 0: the reader holds nobody's
    // card now). Safe from any thread.
    struct WrittenCard {
        int64_t cardNo = 0;
        std::string roomKey;
        std::string registerId;
        Clock::time_point at{};
    };
    std::optional<WrittenCard> LastWritten(const std::string& id) const;
    void NoteWritten(const std::string& id, const WrittenCard& card);
    // The longest wait for a written card to be taken off ([Encoders] NextCardSeconds).
    int NextCardSeconds() const { return nextCardSeconds_; }
    void SetNextCardSeconds(int seconds) { nextCardSeconds_ = seconds; }

    // Asks every encoder that is idle at this moment (no turn queued or running, its lock free)
    // whether it answers, with a call that neither beeps nor touches the card. Gives the encoders
    // whose state changed since they were last asked (the first answer of each counts as a change).
    struct ProbeChange {
        std::string id;
        std::string port;
        bool connected = false;
        CardReason problem = CardReason::None;
        // False for the encoder's first answer.
        bool wasKnown = false;
    };
    std::vector<ProbeChange> ProbeIdle();

    // The program is stopping: work that waits for an encoder, and work asked for later, is
    // never started. Work already running finishes. The dialogs' own use of the operation lock,
    // and ConnectAll/DisconnectAll, still wait for their turn.
    void StopStarting();
    // True once StopStarting was called: a wait inside a turn (for a further card) ends at once.
    bool Stopping() const { return stopping_; }

    // Opens every encoder's port (each logs its outcome), each under its own lock.
    void ConnectAll();
    // Closes every port, each under its own lock.
    void DisconnectAll();
    // StopStarting, then waits for the running turns and ends every encoder's thread.
    void Stop();

private:
    struct Slot {
        std::string id;
        std::string port;
        std::unique_ptr<TBaseDoorlock> driver;
        platform::FifoLock* lock = nullptr;
        std::unique_ptr<platform::FifoLock> ownedLock;
        platform::SerialQueue queue;
        mutable std::mutex stateMutex;  // guards the two below
        std::optional<WrittenCard> lastWritten;
        std::optional<bool> connected;
        CardReason problem = CardReason::None;
    };
    const Slot* Find(const std::string& id) const;

    platform::FifoLock operationLock_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::map<uint32_t, std::string> workstations_;
    std::map<std::string, std::string> workstationNames_;
    std::atomic<uint64_t> lastTag_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<int> nextCardSeconds_{30};
};

// Wraps an encoder's driver (on `port`) before the pool takes it, e.g. to count its calls.
using DriverWrapper = std::function<std::unique_ptr<TBaseDoorlock>(std::unique_ptr<TBaseDoorlock> driver,
                                                                   const std::string& port)>;
// Fills an empty pool for `settings`: without [Encoders] one encoder, id "1", on CommPort (read
// at each open); else one per entry on its own port; and the workstations. Every driver numbers
// cards from `counter` and is passed through `wrap` when there is one.
void AddConfiguredEncoders(EncoderPool& pool, const EncoderSettings& settings, TDoorLockOptions& options,
                           CardCounter& counter, const DriverWrapper& wrap = {});
