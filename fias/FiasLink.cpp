/*
 * Keeps one connection to the PMS alive on a thread of its own and answers what arrives on it.
 * RunLink waits for the gate, gets a connection and hands it to Serve, whose poll loop reads
 * bytes, cuts them into records and passes them to OnText. Link control is answered on the spot,
 * while key records go to KeyService, which answers through the callbacks given in Dispatch. Those
 * callbacks share state with the link thread: mutex_ covers stopping and the in-flight count,
 * sendMutex_ the socket, and keepMutex_ the choice between sending an answer and keeping it. Where
 * both are needed, keepMutex_ is taken before sendMutex_.
 */
#include "fias/FiasLink.h"

#include <arpa/inet.h>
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
#include "platform/TcpServer.h"
#include "platform/Text.h"
#include "platform/WriteAll.h"
#include "shell/LogFileUnit.h"
#include "shell/Metrics.h"
#include "shell/SysOptionUnit.h"

namespace fias {

namespace {

constexpr int kMaxReconnectSeconds = 60;
// A write to a PMS that stopped reading gives up after this long (and the link is made again).
constexpr int kSendTimeoutSeconds = 3;
// The clear text a clerk sees: at most this many bytes in the link's code page.
constexpr std::size_t kMaxClearText = 40;
// Link-control records beyond the first are logged as one line a minute.
constexpr auto kControlLogPeriod = std::chrono::minutes(1);
// A logged record is cut here: a long record says nothing more in the log.
constexpr std::size_t kMaxLoggedText = 512;

// Drops whole UTF-8 characters from the end until the text fits `maxBytes` in `codePage`.
std::string FitText(const std::string& utf8, std::size_t maxBytes, platform::CodePage& codePage) {
    std::string text = utf8;
    // The size is measured after conversion, because a character's width differs between UTF-8 and
    // the code page. With CP936 and a limit of 40, 21 Chinese characters take 63 bytes here but 42
    // converted, so one is dropped and 40 remain.
    while (!text.empty() && codePage.FromUtf8(text).size() > maxBytes) {
        std::size_t last = 0;
        // Walks forward from the start to find where the last character begins, so the cut cannot
        // split a multi-byte character.
        for (std::size_t at = 0; at < text.size(); at += platform::NextUtf8Character(text, at).length)
            last = at;
        text.erase(last);
    }
    return text;
}

// The limit is in bytes but the cut is in characters: 512 / 3 gives 170, which is at most 510
// bytes of three-byte Chinese text. The note with the full size comes on top of that.
std::string Logged(const std::string& text) {
    if (text.size() <= kMaxLoggedText) return text;
    return platform::FirstCharacters(text, kMaxLoggedText / 3) + "…(共 " + std::to_string(text.size()) +
           " 字节)";
}

// LD and LR are listed so that they take the thinned logging of link control; OnLinkControl sends
// nothing back for them.
bool IsLinkControl(const std::string& id) {
    return id == "LS" || id == "LA" || id == "LE" || id == "LD" || id == "LR";
}

Record Stamped(const char* id) {
    Record record(id);
    return Stamp(record, platform::Now());
}

}  // namespace

Link::Link(Config config, const DoorlockServices& services, KeyService::Settings settings, IInfoMemo* memo,
           MetricsRegistry* metrics, std::unique_ptr<LinkGate> gate)
    : config_(std::move(config)),
      encoders_(services.encoders),
      keys_(services,
            [&] {
                // The hook reads mutex_ and stopping_, which are declared after keys_, so it may
                // be called only once the link is fully constructed.
                settings.stopping = [this] { return Stopping(); };
                settings.maxQueued = config_.maxQueued;
                return std::move(settings);
            }()),
      metrics_(metrics),
      memo_(memo),
      gate_(std::move(gate)),
      decoder_(config_.encoding),
      encoder_(config_.encoding),
      refusals_([](const std::string& line) { WriteLog("FIAS " + line); }),
      newcomerRefusals_([](const std::string& line) { WriteLog("FIAS " + line); }, "未表明身份的连接"),
      attemptRefusals_([](const std::string& line) { WriteLog("FIAS " + line); }, "过于频繁的连接"),
      kept_(config_.keepAnswerSeconds) {
    // Started last, because RunLink uses the members initialised above from its first step.
    thread_.Start([this] { RunLink(); });
}

Link::~Link() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a Pause about to wait cannot miss the notification that
        // follows.
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined before the pipeline is emptied: the link thread is the one that calls Dispatch, and
    // connectionTag_ can be read without a lock once it has ended.
    thread_.Join();
    // The link thread has ended, so no record is handed on any more.
    encoders_.Withdraw(connectionTag_);
    // The callbacks given to the pipeline hold a pointer to this link, so its members must outlive
    // the last record.
    AwaitRecordsInFlight();
    // Nothing will send them now: their rows say they were not sent.
    kept_.Expire(true);
    Report("FIAS 链路已停止");
}

bool Link::Stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool Link::Pause(int seconds) {
    std::unique_lock lock(mutex_);
    // wake_ is also notified when a key record finishes; the predicate makes the wait carry on
    // through those wake-ups.
    return !wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_; });
}

void Link::Report(const std::string& line) {
    WriteLog(line);
    if (memo_ != nullptr) memo_->AddLoggedLine(line);
}

void Link::ShowLinkState(bool connected, bool established) {
    if (metrics_ != nullptr) metrics_->SetFiasLink(connected, established);
}

void Link::RunLink() {
    try {
        const std::string peer = config_.role == Role::Server
                                     ? "端口 " + std::to_string(config_.port)
                                     : config_.host + ":" + std::to_string(config_.port);
        // At least one second, since a wait of 0 would stay 0 when doubled and the client would
        // retry without a rest.
        const int firstWait = std::max(1, config_.reconnectSeconds);
        int wait = firstWait;
        int reportedWait = 0;
        // The first connection served gets number 1. Answers carry the number of their connection,
        // which lets Send refuse one whose connection has been replaced.
        uint64_t connection = 0;
        while (!Stopping()) {
            // Serve does this while a connection stands; this call covers the rounds in which none
            // could be made.
            kept_.Expire();
            if (!HoldGate()) break;
            std::unique_ptr<Newcomer> served = config_.role == Role::Server ? AcceptPms() : ConnectPms();
            const bool connected = served != nullptr;
            if (served) {
                Report("FIAS 链路已连接 " + peer + (served->tls ? "（TLS）" : ""));
                reportedWait = 0;
                wait = firstWait;
                // A newer connection of the PMS that has shown who it is replaces the one served.
                while (served) served = Serve(std::move(served), ++connection);
                ShowLinkState(false, false);
                if (Stopping()) break;
                if (config_.role == Role::Client)
                    Report("FIAS 链路已断开 " + peer + "，" + std::to_string(wait) + " 秒后重新连接");
                else
                    Report("FIAS 链路已断开 " + peer + "，等待 PMS 重新连接");
            } else if (!Stopping() && config_.role == Role::Client) {
                ShowLinkState(false, false);
                // One line for each longer wait; once the wait stops growing, no more.
                if (wait != reportedWait) {
                    Report("FIAS 无法连接 " + peer + "，" + std::to_string(wait) + " 秒后重试");
                    reportedWait = wait;
                }
            }
            if (config_.role == Role::Client) {
                if (!Pause(wait)) break;
                // From 5 seconds the waits run 5, 10, 20, 40, 60, 60. A configured wait above the
                // cap is kept: with 90, min(180, 60) is 60 and the outer max brings it back to 90.
                if (!connected) wait = std::max(firstWait, std::min(wait * 2, kMaxReconnectSeconds));
            }
        }
    } catch (const std::exception& e) {
        // The handlers stand outside the loop, so an exception ends the link thread instead of
        // leading to another attempt; the clean-up below still runs.
        WriteLog(std::string("FIAS 链路线程出错: ") + e.what());
    } catch (...) {
        WriteLog("FIAS 链路线程出错");
    }
    CloseListener();
    refusals_.Flush();
    newcomerRefusals_.Flush();
    attemptRefusals_.Flush();
}

bool Link::HoldGate() {
    if (!gate_) return true;
    std::string reportedHolder;
    bool waited = false;
    while (!Stopping()) {
        if (gate_->TryHold()) {
            // Said once when this desk takes the link, not again at each reconnect.
            if (!gateHeld_) {
                Report("FIAS 链路由本机负责");
                if (metrics_ != nullptr) metrics_->SetFiasLinkHolder(true, "");
            }
            gateHeld_ = true;
            return true;
        }
        gateHeld_ = false;
        const std::string holder = gate_->Holder();
        // `waited` makes the first round report even when the holder is unknown, as an empty name
        // would equal the initial reportedHolder. After that, a line is written when the holder
        // changes.
        if (!waited || holder != reportedHolder) {
            // No holder to be seen: the lock could not be asked for (the log has why).
            Report(holder.empty() ? std::string("FIAS 链路暂不能由本机负责（数据库锁不可用），稍后再试")
                                  : "FIAS 链路由 " + holder + " 负责，本机等待接管");
            if (metrics_ != nullptr) metrics_->SetFiasLinkHolder(false, holder);
            reportedHolder = holder;
            waited = true;
        }
        if (!Pause(static_cast<int>(kGateCheck.count()))) return false;
    }
    return false;
}

std::unique_ptr<Link::Newcomer> Link::Serve(std::unique_ptr<Newcomer> served, uint64_t connection) {
    // Read before BeginConnection, which moves the descriptor into fd_ and leaves -1 behind.
    const int fd = served->fd;
    BeginConnection(*served, connection);
    const auto alive = std::chrono::seconds(std::max(config_.linkAliveSeconds, 0));
    auto nextGateCheck = Clock::now() + kGateCheck;
    // What came while the connection showed who it was is handled first, in order.
    for (const std::string& frame : served->frames) OnText(frame, connection);
    // The framer moves along with the connection because it may hold the first part of a record
    // whose rest is still to come.
    Framer framer = std::move(served->framer);
    served.reset();
    std::unique_ptr<Newcomer> replacement;
    std::vector<pollfd> polled;
    while (true) {
        if (Stopping()) {
            StopInOrder(connection);
            return nullptr;
        }
        // The order of the slots matters below: 0 is the served socket, 1 the listener when there
        // is one, and newcomers start at firstNewcomer, which is 2 with a listener and 1 without.
        polled.assign({{fd, POLLIN, 0}});
        if (listener_ >= 0) polled.push_back({listener_, POLLIN, 0});
        const std::size_t firstNewcomer = polled.size();
        PollNewcomers(polled);
        // The timeout bounds how late an idle link notices a stop, a due LA or a due gate check.
        const int ready = ::poll(polled.data(), polled.size(), kPollMs);
        if (ready < 0 && errno != EINTR) break;
        // An interrupted poll is treated like a timeout: the events are cleared so nothing is
        // read, and the periodic work still runs.
        if (ready < 0) {
            for (pollfd& p : polled) p.revents = 0;
        }
        FlushControlLog(false);
        refusals_.Tick(RefusalLog::Clock::now());
        newcomerRefusals_.Tick(RefusalLog::Clock::now());
        attemptRefusals_.Tick(RefusalLog::Clock::now());
        kept_.Expire();
        if (!KeepAlive(alive, connection) || !GateStillHeld(nextGateCheck)) break;
        // The PMS's newest connection is the one it uses, once it has shown who it is: the
        // older one ends then, and not before.
        replacement = TendNewcomers(polled, firstNewcomer);
        if (replacement) {
            Report("FIAS PMS 建立了新连接，替换旧连接");
            break;
        }
        if (listener_ >= 0 && (polled[1].revents & POLLIN) != 0) TakeConnection();
        // A hang-up or error also leads to a read, so that the read decides whether the connection
        // has ended.
        if ((polled[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (!ReadRecords(fd, framer, connection)) break;
    }
    // The old connection is closed before the replacement is returned, as fd_ and tls_ hold one
    // connection at a time.
    EndConnection();
    return replacement;
}

void Link::BeginConnection(Newcomer& served, uint64_t connection) {
    {
        // Socket, session and number change together under the lock, so a sender on another thread
        // cannot pair an old number with the new socket.
        std::lock_guard lock(sendMutex_);
        fd_ = std::exchange(served.fd, -1);
        tls_ = std::move(served.tls);
        connection_ = connection;
        lastSent_ = Clock::now();
    }
    connectionTag_ = encoders_.NewTag();
    // Without this reset KeepAlive would count the silence since the previous connection and could
    // end the new one at once.
    lastReceived_ = Clock::now();
    established_ = false;
    ShowLinkState(true, false);
    // When the link does not begin itself, kept answers wait until OnLinkControl sees LS or LA
    // from the PMS.
    if (config_.startLink) {
        // A newcomer of the server role was sent the link start while it showed who it was.
        if (!served.linkStartSent) {
            Report("FIAS 发送链路开始(LS)");
            Send(Stamped("LS"), connection);
            for (const Record& record : LinkStartAnswers(platform::Now(), config_.version))
                Send(record, connection);
        }
        SendKeptAnswers(connection);
    }
}

void Link::SendKeptAnswers(uint64_t connection) {
    std::vector<KeptAnswers::Entry> entries;
    {
        std::lock_guard lock(keepMutex_);
        // The flag is set and the store emptied under one lock: an answer kept earlier is in this
        // batch, and a later one sees the flag and is sent directly.
        answersFlow_ = true;
        entries = kept_.Take();
    }
    if (entries.empty()) return;
    Report("FIAS 发送连接断开时保留的答复 " + std::to_string(entries.size()) + " 条");
    for (KeptAnswers::Entry& entry : entries) {
        if (Send(entry.answer, connection)) {
            if (entry.finish) entry.finish(true);
        } else {
            // Put back with its finish callback uncalled, so its outcome stays open until a later
            // connection or its expiry.
            kept_.Keep(std::move(entry));
        }
    }
}

// With `alive` at 30 and a silent PMS, LA goes out at about 30 and 60 seconds, and at 90 the
// connection is given up. Sending LA moves lastSent_ but not lastReceived_, so our own records do
// not put off that limit.
bool Link::KeepAlive(std::chrono::seconds alive, uint64_t connection) {
    if (alive.count() <= 0) return true;
    const auto now = Clock::now();
    if (now - lastReceived_ >= 3 * alive) {
        Report("FIAS " + std::to_string(3 * alive.count()) + " 秒未收到 PMS 的任何记录，重新建立连接");
        return false;
    }
    Clock::time_point lastSent;
    {
        // Held just for the copy, because Send locks the same non-recursive mutex.
        std::lock_guard lock(sendMutex_);
        lastSent = lastSent_;
    }
    if (now - std::max(lastSent, lastReceived_) >= alive) Send(Stamped("LA"), connection, true);
    return true;
}

bool Link::GateStillHeld(Clock::time_point& nextCheck) {
    const auto now = Clock::now();
    if (!gate_ || now < nextCheck) return true;
    nextCheck = now + kGateCheck;
    if (gate_->StillHeld()) return true;
    gateHeld_ = false;
    Report("FIAS 链路锁已失去，断开链路");
    // With the listener closed, this desk takes no new PMS connection until it holds the gate
    // again.
    CloseListener();
    return false;
}

bool Link::ReadRecords(int fd, Framer& framer, uint64_t connection) {
    std::string received;
    if (!Receive(fd, received)) return false;
    // An empty read is not the end of the connection, and it does not count as a sign of life.
    if (received.empty()) return true;
    lastReceived_ = Clock::now();
    // The framer's count runs on over the connection, so it is compared before and after this
    // read.
    const std::size_t dropped = framer.Dropped();
    for (const std::string& frame : framer.Feed(received)) {
        OnText(frame, connection);
    }
    if (framer.Dropped() != dropped) WriteLog("FIAS 记录过长，已丢弃");
    return true;
}

void Link::EndConnection() {
    {
        std::lock_guard lock(keepMutex_);
        // Cleared first, so that an answer finishing during the steps below is kept for the next
        // connection.
        answersFlow_ = false;
    }
    const std::size_t dropped = encoders_.Withdraw(connectionTag_);
    if (dropped > 0) WriteLog("FIAS 连接已断开，丢弃 " + std::to_string(dropped) + " 条未开始的记录，未制卡");
    FlushControlLog(true);
    // Closing under sendMutex_ ensures that no sender is still writing to the descriptor, whose
    // number the system may reuse straight away.
    std::lock_guard lock(sendMutex_);
    if (tls_) tls_->Close();
    tls_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Link::StopInOrder(uint64_t connection) {
    // Stopping: the queued records come back answered RY.
    encoders_.Withdraw(connectionTag_);
    // Records on an encoder finish and are answered while the connection still stands.
    AwaitRecordsInFlight();
    // Sent after the wait, so that no key answer follows the end record.
    Send(Stamped("LE"), connection);
    Report("FIAS 链路结束(LE)已发送");
    EndConnection();
}

void Link::OnText(const std::string& bytes, uint64_t connection) {
    const std::string text = decoder_.ToUtf8(bytes);
    std::string error;
    const std::optional<Record> record = ParseRecord(text, error);
    if (!record) {
        WriteLog("FIAS 收到: " + Logged(platform::WithVisibleControls(text)));
        if (const std::optional<Record> answer = KeyService::AnswerMalformed(text)) {
            WriteLog("FIAS 记录无法解析: " + error);
            Send(*answer, connection);
        } else {
            WriteLog("FIAS 记录无法解析，不回复: " + error);
        }
        return;
    }
    const std::string& id = record->Id();
    if (IsLinkControl(id)) {
        OnLinkControl(*record, connection);
        return;
    }
    WriteLog("FIAS 收到: " + Logged(text));
    if (KeyService::Handles(id)) Dispatch(*record, connection);
    // Any other record type is not ours: it is logged above and otherwise ignored.
}

void Link::OnLinkControl(const Record& record, uint64_t connection) {
    // Asked once per record, because the call also counts. It thins out the log lines; the replies
    // are sent regardless.
    const bool log = LogControlNow();
    const std::string& id = record.Id();
    if (log) WriteLog("FIAS 收到: " + Logged(record.Text()));
    if (id == "LS") {
        if (log) Report("FIAS 收到链路开始(LS)，发送链路描述");
        for (const Record& answer : LinkStartAnswers(platform::Now(), config_.version))
            Send(answer, connection, !log);
        SendKeptAnswers(connection);
    } else if (id == "LA") {
        if (!established_) Report("FIAS 链路已建立");
        established_ = true;
        ShowLinkState(true, true);
        SendKeptAnswers(connection);
    } else if (id == "LE") {
        // LE ends the established state but leaves the socket open, so a later LA can establish
        // the link again.
        if (established_ || log) Report("FIAS 收到链路结束(LE)");
        established_ = false;
        ShowLinkState(true, false);
    }
}

// Of ten control records within a minute, the first is logged and the other nine are counted, then
// reported in one line by FlushControlLog.
bool Link::LogControlNow() {
    const auto now = Clock::now();
    if (controlLog_.windowStart == Clock::time_point{} ||
        now - controlLog_.windowStart >= kControlLogPeriod) {
        FlushControlLog(true);
        // Set after the flush, which may clear the window start.
        controlLog_.windowStart = now;
        return true;
    }
    ++controlLog_.unwritten;
    return false;
}

void Link::FlushControlLog(bool force) {
    if (controlLog_.unwritten == 0) return;
    if (!force && Clock::now() - controlLog_.windowStart < kControlLogPeriod) return;
    WriteLog("FIAS 一分钟内另收到链路控制记录 " + std::to_string(controlLog_.unwritten) +
             " 条（已答复，未逐条记录）");
    controlLog_.unwritten = 0;
    controlLog_.windowStart = Clock::time_point{};
}

void Link::Dispatch(const Record& request, uint64_t connection) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // Counted before Submit, as the record may finish before that call returns. Checking
        // stopping_ under the same lock means no record can join once a stop has begun.
        ++inFlight_;
    }
    keys_.Submit(
        request, Clock::now(), connectionTag_,
        [this, connection](const Record& answer) { return Send(answer, connection); },
        [this] {
            {
                std::lock_guard lock(mutex_);
                --inFlight_;
            }
            wake_.notify_all();
        },
        [this](const Record& answer, std::function<void(bool)> finish) {
            if (!kept_.Enabled()) return false;
            std::unique_lock lock(keepMutex_);
            if (answersFlow_) {
                // A newer connection is up already: the answer goes out on it now.
                uint64_t current = 0;
                {
                    std::lock_guard send(sendMutex_);
                    current = connection_;
                }
                // Released before sending, so that a slow write does not hold up other answers. If
                // the connection ends meanwhile, Send refuses the old number and the answer is
                // kept below.
                lock.unlock();
                if (Send(answer, current)) {
                    finish(true);
                    return true;
                }
                lock.lock();
            }
            WriteLog("FIAS 连接已断开，答复已保留，下次连接时发送: " + Logged(answer.Text()));
            kept_.Keep({answer, std::move(finish), {}});
            return true;
        });
}

// Callers withdraw the queued records first, so the wait covers those already on an encoder and
// not a whole queue.
void Link::AwaitRecordsInFlight() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return inFlight_ == 0; });
}

bool Link::Send(const Record& record, uint64_t connection, bool quiet) {
    Record fitted(record.Id());
    // Taken before the fields are fitted, because encoder_ is shared by the sending threads and
    // guarded by this mutex.
    std::lock_guard lock(sendMutex_);
    for (const auto& [field, value] : record.Fields()) {
        fitted.Add(field, field == "CT" ? FitText(value, kMaxClearText, encoder_) : value);
    }
    const std::string text = fitted.Text();
    // Both tests are needed: after a connection ends, connection_ still holds its number while fd_
    // is -1, and once a new one begins, fd_ is valid but the number differs.
    if (fd_ < 0 || connection != connection_) {
        WriteLog("FIAS 链路已断开，未发送: " + Logged(text));
        return false;
    }
    const std::string bytes = Frame(encoder_.FromUtf8(text));
    const bool sent = tls_ ? tls_->Write(bytes, Clock::now() + std::chrono::seconds(kSendTimeoutSeconds)) ==
                                 platform::TlsSession::Result::Ok
                           : platform::WriteAll(fd_, bytes, platform::WriteTarget::Socket) == bytes.size();
    // Part of the record may have gone out, so the stream cannot be continued. The socket is shut
    // down but not closed, since the link thread may be polling it and closes it in EndConnection.
    if (!sent) {
        // The link thread sees the broken connection on its next read.
        ::shutdown(fd_, SHUT_RDWR);
        WriteLog("FIAS 发送失败: " + Logged(text));
        return false;
    }
    lastSent_ = Clock::now();
    if (!quiet) WriteLog("FIAS 发送: " + Logged(text));
    return true;
}

}  // namespace fias
