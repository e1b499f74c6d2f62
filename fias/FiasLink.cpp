#include "fias/FiasLink.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

#include "encoder/EncoderPool.h"
#include "fias/FiasOptions.h"
#include "platform/Text.h"
#include "platform/WriteAll.h"
#include "shell/LogFileUnit.h"
#include "shell/Metrics.h"
#include "shell/SysOptionUnit.h"

namespace fias {

namespace {

constexpr int kPollMs = 250;
constexpr int kConnectTimeoutMs = 10000;
constexpr int kMaxReconnectSeconds = 60;
// The clear text a clerk sees: at most this many bytes in the link's code page.
constexpr std::size_t kMaxClearText = 40;

// Drops whole UTF-8 characters from the end until the text fits `maxBytes` in `codePage`.
std::string FitText(const std::string& utf8, std::size_t maxBytes, platform::CodePage& codePage) {
    std::string text = utf8;
    while (!text.empty() && codePage.FromUtf8(text).size() > maxBytes) {
        std::size_t last = 0;
        for (std::size_t at = 0; at < text.size(); at += platform::NextUtf8Character(text, at).length)
            last = at;
        text.erase(last);
    }
    return text;
}

// A socket, closed at the end of its scope unless released.
class SocketHolder {
public:
    explicit SocketHolder(int fd) : fd_(fd) {}
    ~SocketHolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    SocketHolder(const SocketHolder&) = delete;
    SocketHolder& operator=(const SocketHolder&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

Link::Link(Config config, const DoorlockServices& services, KeyService::Settings settings, IInfoMemo* memo,
           MetricsRegistry* metrics)
    : config_(std::move(config)),
      encoders_(services.encoders),
      keys_(services, std::move(settings)),
      metrics_(metrics),
      memo_(memo),
      decoder_(config_.encoding),
      encoder_(config_.encoding) {
    thread_ = std::thread([this] { RunLink(); });
}

Link::~Link() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The link thread has ended, so no worker is added any more.
    for (auto& [id, worker] : workers_) {
        if (worker.thread.joinable()) worker.thread.join();
    }
    Report("FIAS 链路已停止");
}

bool Link::Stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool Link::Pause(int seconds) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_; });
}

void Link::Report(const std::string& line) {
    WriteLog(line);
    if (memo_ != nullptr) memo_->AddLine(line);
}

void Link::ShowLinkState(bool connected, bool established) {
    if (metrics_ != nullptr) metrics_->SetFiasLink(connected, established);
}

void Link::RunLink() {
    try {
        const std::string peer = config_.host + ":" + std::to_string(config_.port);
        const int firstWait = std::max(1, config_.reconnectSeconds);
        int wait = firstWait;
        bool failureReported = false;
        uint64_t connection = 0;
        while (!Stopping()) {
            const int fd = Connect();
            if (fd >= 0) {
                Report("FIAS 链路已连接 " + peer);
                ShowLinkState(true, false);
                failureReported = false;
                wait = firstWait;
                Serve(fd, ++connection);
                ShowLinkState(false, false);
                if (Stopping()) break;
                Report("FIAS 链路已断开 " + peer + "，" + std::to_string(wait) + " 秒后重新连接");
            } else if (!Stopping()) {
                ShowLinkState(false, false);
                // Repeated failures of one outage make one line, not one a try.
                if (!failureReported) {
                    Report("FIAS 无法连接 " + peer + "，" + std::to_string(wait) + " 秒后重试");
                    failureReported = true;
                }
            }
            if (!Pause(wait)) break;
            if (fd < 0) wait = std::max(firstWait, std::min(wait * 2, kMaxReconnectSeconds));
        }
    } catch (const std::exception& e) {
        WriteLog(std::string("FIAS 链路线程出错: ") + e.what());
    } catch (...) {
        WriteLog("FIAS 链路线程出错");
    }
}

int Link::Connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(config_.port);
    if (getaddrinfo(config_.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return -1;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);

    for (addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
        SocketHolder socket(
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (socket.get() < 0) continue;
        if (::connect(socket.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) continue;
            // Waits in short steps, so a stop does not wait for the connect.
            bool connected = false;
            for (int waited = 0; waited < kConnectTimeoutMs && !Stopping(); waited += kPollMs) {
                pollfd p{socket.get(), POLLOUT, 0};
                const int ready = ::poll(&p, 1, kPollMs);
                if (ready < 0 && errno != EINTR) break;
                if (ready > 0) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    connected =
                        ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
                    break;
                }
            }
            if (!connected) continue;
        }
        // Reads poll; writes block, but never longer than the send time-out.
        const int flags = ::fcntl(socket.get(), F_GETFL);
        ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK);
        timeval sendTimeout{10, 0};
        ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        const int on = 1;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return socket.release();
    }
    return -1;
}

void Link::Serve(int fd, uint64_t connection) {
    {
        std::lock_guard lock(sendMutex_);
        fd_ = fd;
        connection_ = connection;
    }
    Framer framer;
    char buffer[4096];
    while (!Stopping()) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollMs);
        if (ready < 0 && errno != EINTR) break;
        ExpireQueued();
        if (ready <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        const std::size_t dropped = framer.Dropped();
        for (const std::string& frame : framer.Feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
            OnText(frame, connection);
        }
        if (framer.Dropped() != dropped) WriteLog("FIAS 记录过长，已丢弃");
    }
    std::lock_guard lock(sendMutex_);
    ::close(fd_);
    fd_ = -1;
}

void Link::OnText(const std::string& bytes, uint64_t connection) {
    const std::string text = decoder_.ToUtf8(bytes);
    WriteLog("FIAS 收到: " + text);
    std::string error;
    const std::optional<Record> record = ParseRecord(text, error);
    if (!record) {
        WriteLog("FIAS 记录无法解析，不回复: " + error);
        return;
    }
    const std::string& id = record->Id();
    if (id == "LS") {
        Report("FIAS 收到链路开始(LS)，发送链路描述");
        for (const Record& answer : LinkStartAnswers(platform::Now(), config_.version))
            Send(answer, connection);
    } else if (id == "LA") {
        Report("FIAS 链路已建立");
        ShowLinkState(true, true);
    } else if (id == "LE") {
        Report("FIAS 收到链路结束(LE)");
        ShowLinkState(true, false);
    } else if (KeyService::Handles(id)) {
        Dispatch(*record, connection);
    }
    // Any other record type is not ours: it is logged above and otherwise ignored.
}

void Link::Dispatch(const Record& request, uint64_t connection) {
    const std::string encoderId = keys_.EncoderOf(request);
    const std::vector<std::string> ids = encoders_.Ids();
    if (std::find(ids.begin(), ids.end(), encoderId) == ids.end()) {
        // Nothing to queue for: the answer says so at once.
        Send(keys_.Handle(request), connection);
        return;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    Worker& worker = workers_[encoderId];
    worker.jobs.push_back(Job{request, connection, KeyService::Clock::now()});
    if (!worker.thread.joinable()) worker.thread = std::thread([this, encoderId] { RunWorker(encoderId); });
    wake_.notify_all();
}

void Link::RunWorker(const std::string& encoderId) {
    try {
        while (true) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                Worker& worker = workers_[encoderId];
                wake_.wait(lock, [&] { return stopping_ || !worker.jobs.empty(); });
                if (stopping_) return;  // requests not yet begun are not answered
                job = std::move(worker.jobs.front());
                worker.jobs.pop_front();
            }
            Send(keys_.Handle(job.request, job.arrived), job.connection);
        }
    } catch (const std::exception& e) {
        WriteLog(std::string("FIAS 编码器线程出错: ") + e.what());
    } catch (...) {
        WriteLog("FIAS 编码器线程出错");
    }
}

void Link::ExpireQueued() {
    const int waitSeconds = keys_.EncoderWaitSeconds();
    if (waitSeconds <= 0) return;
    const auto bound = std::chrono::seconds(waitSeconds);
    const auto now = KeyService::Clock::now();
    std::vector<Job> expired;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, worker] : workers_) {
            auto& jobs = worker.jobs;
            // Queued in arrival order: the expired ones are at the front.
            while (!jobs.empty() && now - jobs.front().arrived >= bound) {
                expired.push_back(std::move(jobs.front()));
                jobs.pop_front();
            }
        }
    }
    // Handled as arriving a whole bound ago: busy at once, without waiting for the encoder.
    for (const Job& job : expired) Send(keys_.Handle(job.request, now - bound), job.connection);
}

void Link::Send(const Record& record, uint64_t connection) {
    Record fitted(record.Id());
    std::lock_guard lock(sendMutex_);
    for (const auto& [field, value] : record.Fields()) {
        fitted.Add(field, field == "CT" ? FitText(value, kMaxClearText, encoder_) : value);
    }
    const std::string text = fitted.Text();
    if (fd_ < 0 || connection != connection_) {
        WriteLog("FIAS 链路已断开，未发送: " + text);
        return;
    }
    const std::string bytes = Frame(encoder_.FromUtf8(text));
    if (platform::WriteAll(fd_, bytes, platform::WriteTarget::Socket) < bytes.size()) {
        // The link thread sees the broken connection on its next read.
        ::shutdown(fd_, SHUT_RDWR);
        WriteLog("FIAS 发送失败: " + text);
        return;
    }
    WriteLog("FIAS 发送: " + text);
}

std::unique_ptr<SideService> StartFiasLink(const FiasOptions& options, const DoorlockServices& services,
                                           IInfoMemo* memo, MetricsRegistry* metrics) {
    if (!options.Enabled) return nullptr;
    if (options.Port <= 0 || options.Port > 65535) {
        throw std::runtime_error("FIAS 端口无效: " + std::to_string(options.Port));
    }
    Link::Config config;
    config.host = options.Host;
    config.port = static_cast<uint16_t>(options.Port);
    config.encoding = options.Encoding;
    config.reconnectSeconds = options.ReconnectSeconds;
    config.version = VORPADE_VERSION;
    KeyService::Settings settings;
    settings.defaultCheckoutTime = options.DefaultCheckoutTime;
    settings.encoderWaitSeconds = services.options.EncoderWaitSeconds;
    try {
        platform::CodePage probe(config.encoding);
    } catch (const std::exception&) {
        throw std::runtime_error("FIAS 编码无效: " + config.encoding);
    }
    return std::make_unique<Link>(config, services, settings, memo, metrics);
}

}  // namespace fias
