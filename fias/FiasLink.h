#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fias/FiasKeyService.h"
#include "fias/FiasRecord.h"
#include "platform/AnsiCodec.h"
#include "shell/MessageHandler.h"

class FiasOptions;
class MetricsRegistry;

namespace fias {

// The client end of the key-card link: one thread keeps one connection to the PMS interface,
// cuts the stream into records, answers link control at once and hands key records to a worker
// for their encoder, so one encoder's records run in order and different encoders' at once;
// each answer goes out as it is ready. A lost link is taken up again after a wait that starts
// at `reconnectSeconds` and doubles up to a minute. Destroying the link stops and joins every
// thread; work already running on an encoder finishes first.
class Link : public SideService {
public:
    struct Config {
        std::string host;
        uint16_t port = 0;
        std::string encoding = "CP936";
        int reconnectSeconds = 5;
        std::string version;
    };

    // Throws std::runtime_error for an encoding iconv does not know. Starts the link thread.
    // `services` and `metrics` (none: the link's state is not shown there) outlive the link.
    Link(Config config, const DoorlockServices& services, KeyService::Settings settings, IInfoMemo* memo,
         MetricsRegistry* metrics);
    ~Link() override;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

private:
    struct Job {
        Record request;
        uint64_t connection;
        KeyService::Clock::time_point arrived;
    };
    struct Worker {
        std::deque<Job> jobs;
        std::thread thread;
    };

    void RunLink();
    // Connects, or gives -1 after a failure or when stopping.
    int Connect();
    // Reads and handles records until the connection ends or the link stops.
    void Serve(int fd, uint64_t connection);
    void OnText(const std::string& bytes, uint64_t connection);
    void Dispatch(const Record& request, uint64_t connection);
    void RunWorker(const std::string& encoderId);
    // Answers the queued records whose wait for their encoder is over: the encoder is busy.
    void ExpireQueued();
    // Sends on the connection the request came by; nothing when that connection is gone.
    void Send(const Record& record, uint64_t connection);
    // Waits up to `seconds`, less when the link stops; false when stopping.
    bool Pause(int seconds);
    bool Stopping();
    // A change of the link's state: log and main window.
    void Report(const std::string& line);
    // The link's state on /metrics, when the metrics endpoint is on.
    void ShowLinkState(bool connected, bool established);

    Config config_;
    EncoderPool& encoders_;
    KeyService keys_;
    MetricsRegistry* metrics_;
    IInfoMemo* memo_;
    platform::CodePage decoder_;  // the link thread's

    std::mutex mutex_;  // stopping_, workers_
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, Worker> workers_;

    std::mutex sendMutex_;  // fd_, connection_, encoder_
    int fd_ = -1;
    uint64_t connection_ = 0;
    platform::CodePage encoder_;

    std::thread thread_;
};

// The link as Option.ini sets it up, or nullptr when [Fias] Enabled is off. It serves key
// records with `services`; `services`, `memo` and `metrics` outlive the link.
std::unique_ptr<SideService> StartFiasLink(const FiasOptions& options, const DoorlockServices& services,
                                           IInfoMemo* memo, MetricsRegistry* metrics);

}  // namespace fias
