#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/FifoLock.h"

class TBaseDoorlock;

// Encoders and workstations as Option.ini names them. Without an [Encoders] section there
// is one encoder, id "1", on the door-lock options' CommPort.
struct TEncoderSettings {
    struct Encoder {
        std::string Id;
        std::string Port;
    };
    // In file order; empty when the file has no [Encoders] section (or no usable key in it).
    std::vector<Encoder> Encoders;
    // [Workstations]: a peer's IPv4 address (host byte order) -> encoder id.
    std::map<uint32_t, std::string> Workstations;
    // Keys that were left out, with the reason, for the log.
    std::vector<std::string> Ignored;
};

constexpr std::size_t kMaxEncoderIdLength = 8;
constexpr const char* kDefaultEncoderId = "1";

TEncoderSettings LoadEncoderSettings(const std::string& iniFile);

// The encoders of the program, each with its own driver and its own first-come lock, so
// requests for different encoders run at once and requests for one encoder in the order they
// asked. Encoders are added at start-up before any request arrives and never change after.
class TEncoderPool {
public:
    enum class RunResult { Ok, Busy, UnknownEncoder };
    // Runs with the encoder's lock held; the driver may be absent (counts as failing).
    using Work = std::function<void(TBaseDoorlock* driver)>;

    TEncoderPool() = default;
    TEncoderPool(const TEncoderPool&) = delete;
    TEncoderPool& operator=(const TEncoderPool&) = delete;

    // An encoder the pool owns, with a lock of its own.
    void Add(const std::string& id, const std::string& port, std::unique_ptr<TBaseDoorlock> driver);
    // An encoder whose driver and lock live elsewhere: the program's own driver, which the
    // test and settings dialogs reach under the operation lock.
    void AddShared(const std::string& id, const std::string& port, TBaseDoorlock* driver,
                   platform::FifoLock& lock);

    std::vector<std::string> Ids() const;
    bool Has(const std::string& id) const;
    // The port text the encoder was configured with; empty for an unknown id.
    std::string PortOf(const std::string& id) const;
    // The encoder a request goes to when it names none; empty when the pool has none.
    std::string FirstId() const;
    // Peer address (IPv4, host byte order) -> encoder id, for requests that name no encoder.
    void SetWorkstations(std::map<uint32_t, std::string> workstations);
    // The workstation's encoder for `peer`, else the first encoder.
    std::string EncoderFor(std::optional<uint32_t> peer) const;

    // Runs `work` on the encoder's driver once the encoder is free, after the requests that
    // asked before. waitSeconds > 0 bounds the wait (Busy, nothing run); 0 waits as long as it
    // takes. Exceptions of `work` pass through, with the lock released.
    RunResult Run(const std::string& id, int waitSeconds, const Work& work);

    // Opens every encoder's port (each logs its outcome), each under its own lock.
    void ConnectAll();
    // Closes every port, each under its own lock.
    void DisconnectAll();

private:
    struct Slot {
        std::string id;
        std::string port;
        TBaseDoorlock* driver = nullptr;
        platform::FifoLock* lock = nullptr;
        std::unique_ptr<TBaseDoorlock> ownedDriver;
        std::unique_ptr<platform::FifoLock> ownedLock;
    };
    const Slot* Find(const std::string& id) const;

    std::vector<std::unique_ptr<Slot>> slots_;
    std::map<uint32_t, std::string> workstations_;
};

// The pool of the running program; empty until start-up made it.
extern TEncoderPool* EncoderPool;

// The program's own driver: on CommPort without [Encoders], else on the first encoder's port.
std::unique_ptr<TBaseDoorlock> CreateDoorlockDriver(const TEncoderSettings& settings);
// Wraps a further encoder's driver (on `port`) before the pool takes it, e.g. to count its calls.
using DriverWrapper = std::function<std::unique_ptr<TBaseDoorlock>(std::unique_ptr<TBaseDoorlock> driver,
                                                                   const std::string& port)>;
// The pool for `settings`: `first` (the program's own driver) under the operation lock `lock`,
// and a driver of its own for every further encoder, passed through `wrap` when there is one.
std::unique_ptr<TEncoderPool> CreateEncoderPool(const TEncoderSettings& settings, TBaseDoorlock* first,
                                                platform::FifoLock& lock, const DriverWrapper& wrap = {});
