/*
 * Serves HTTP over IPv4, optionally with TLS, by splitting the work between one I/O thread and a
 * pool of workers. The I/O thread runs a poll loop that accepts clients, reads until a whole
 * request is in memory, queues it as a job, and later writes the response. Workers take jobs, let
 * the library process them against an in-memory stream, and put the result on a finished list,
 * waking the loop through an eventfd. The connection list belongs to the I/O thread while it runs
 * and is used without a lock; the queues, the stop flag and the published connection count are
 * shared under one mutex. Slow clients therefore hold a connection slot but no worker.
 */
#include "web/BoundedHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "platform/Errors.h"
#include "platform/Text.h"
#include "platform/Tls.h"

namespace {

using Clock = std::chrono::steady_clock;

// Out of descriptors: connections being answered need a moment to give theirs back.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr int kBacklog = 16;

// Per thread, so workers handling requests at the same time do not overwrite each other's value.
// Handle sets it before the library runs; on a thread that has handled nothing it is the clock's
// epoch.
thread_local Clock::time_point handledRequestReceivedAt{};

std::string CannedResponse(const char* status) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The request as the library reads it, and the response as it writes it, in memory.
class BufferStream final : public httplib::Stream {
public:
    // Request and response are held by reference and must outlive the stream; in Handle they do,
    // as the job and a local string.
    BufferStream(const std::string& request, std::string& response, std::string peer)
        : request_(request), response_(response), peer_(std::move(peer)) {}

    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        // read_ never passes the request's size, so the subtraction cannot wrap. Once everything
        // has been consumed n is 0, which the library takes as the end of the stream.
        const std::size_t n = std::min(size, request_.size() - read_);
        std::memcpy(ptr, request_.data() + read_, n);
        read_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        response_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = peer_;
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip.clear();
        port = 0;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    const std::string& request_;
    std::size_t read_ = 0;
    std::string& response_;
    std::string peer_;
};

// How much of `buffer` one whole request takes: nullopt while it is still incomplete, 0 when it
// can never be read (a body without a length, a length that is no number).
std::optional<std::size_t> RequestLength(const std::string& buffer) {
    const std::size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    const std::size_t bodyStart = headEnd + 4;
    std::size_t contentLength = 0;
    // Cannot miss, because the blank line was found above. The search skips the request line: "GET
    // / HTTP/1.1" plus the blank line gives headEnd 14 and lineStart 16, so the loop is skipped
    // and the length is 18.
    std::size_t lineStart = buffer.find("\r\n") + 2;
    while (lineStart < headEnd) {
        // The last header line ends at headEnd itself, so a line end is found for every line;
        // lineStart then becomes headEnd + 2 and ends the loop.
        const std::size_t lineEnd = buffer.find("\r\n", lineStart);
        const std::string line = buffer.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = platform::Trim(line.substr(0, colon));
        const std::string value = platform::Trim(line.substr(colon + 1));
        if (platform::EqualsIgnoringCase(name, "Transfer-Encoding")) return 0;
        if (!platform::EqualsIgnoringCase(name, "Content-Length")) continue;
        // At most nine digits means at most 999999999, which fits an unsigned long even of 32
        // bits, so stoul cannot throw. Signs and inner blanks are refused as non-digits.
        if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        contentLength = std::stoul(value);
    }
    if (buffer.size() < bodyStart + contentLength) return std::nullopt;
    return bodyStart + contentLength;
}

// The address without its port. The buffer starts zeroed, so a failed conversion would give an
// empty string.
std::string PeerText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

}  // namespace

// One client's socket and progress. A TLS connection starts in Handshaking, a plain one in
// Reading; then come Handling and Writing, and from there either Reading again or the end. Workers
// never see this object: they get copies in a Job and answer by id.
struct BoundedHttpServer::Connection {
    enum class State { Handshaking, Reading, Handling, Writing };

    // Ties a worker's result back to its connection. Unlike the descriptor number, which the
    // system reuses after a close, it comes from a counter that moves on with each accepted
    // client.
    uint64_t id = 0;
    int fd = -1;
    std::string peer;
    State state = State::Reading;
    Clock::time_point acceptedAt;
    Clock::time_point deadline;  // of the read or the write; none while handled
    // Bytes received but not yet given to a worker. During Handling and Writing it may hold the
    // start of the next request.
    std::string in;
    std::string out;
    std::size_t sent = 0;
    // Kept alive: after this response the connection reads its next request.
    bool keepOpen = false;
    // A mark rather than an immediate erase: the loop matches connections to poll entries by
    // index, so removal waits until the next turn, before the poll list is rebuilt.
    bool closed = false;
    // Over TLS: the session, and what the socket must become before its last step can go on.
    std::unique_ptr<platform::TlsSession> tls;
    short tlsWants = POLLIN;

    ~Connection() {
        // The session works on this descriptor, so it has to go first. Left to the normal order of
        // destruction, it would be destroyed after the close.
        tls.reset();
        if (fd >= 0) ::close(fd);
    }

    // Whether the step may go on later; remembers what it waits for.
    bool Waits(platform::TlsSession::Step step) {
        // Any other step leaves tlsWants alone and returns false, so callers then check for Done
        // and treat the rest as failure.
        if (step == platform::TlsSession::Step::WantRead) tlsWants = POLLIN;
        if (step == platform::TlsSession::Step::WantWrite) tlsWants = POLLOUT;
        return step == platform::TlsSession::Step::WantRead || step == platform::TlsSession::Step::WantWrite;
    }
};

BoundedHttpServer::BoundedHttpServer(Limits limits) : limits_(limits) {
    // What the library says in its Keep-Alive header: a kept connection waits as long as a request.
    set_keep_alive_timeout(
        std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.requestTime).count()));
    set_keep_alive_max_count(1000000);
}

Clock::time_point BoundedHttpServer::RequestReceivedAt() {
    return handledRequestReceivedAt;
}

BoundedHttpServer::~BoundedHttpServer() {
    try {
        Stop();
    } catch (...) {
        // Nothing to report to any more.
    }
}

// Does nothing if already running, even when given another address. A null tls means plain HTTP.
// Returns once the socket listens and the threads are started; failures are thrown.
void BoundedHttpServer::Start(const std::string& host, uint16_t port,
                              std::shared_ptr<platform::TlsContext> tls) {
    if (running_) return;
    tls_ = std::move(tls);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Accepts numeric addresses only, so a name such as "localhost" throws. No descriptor is open
    // yet, so there is nothing to release.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + host);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(std::strerror(error));
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // Read back from the socket because port 0 lets the system choose one; port_ then holds the
    // real number.
    port_ = ntohs(address.sin_port);
    listenFd_ = fd;
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    stopping_ = false;
    // Set before the threads start, as Stop returns at once when this is false and the cleanup
    // below would then release nothing.
    running_ = true;
    try {
        // Checked inside the try so that Stop also closes the listening socket.
        if (wakeFd_ < 0) throw std::runtime_error(std::strerror(errno));
        // With zero workers configured one is still started; otherwise queued requests would never
        // be answered.
        for (std::size_t i = 0; i < std::max<std::size_t>(limits_.workers, 1); ++i)
            workers_.push_back(std::make_unique<platform::OwnedThread>([this] { WorkerLoop(); }));
        io_.Start([this] { IoLoop(); });
    } catch (...) {
        Stop();
        throw;
    }
}

// Waits for handlers already running to return, while queued jobs are dropped unanswered. It joins
// the threads, so it must not be called from a request handler.
void BoundedHttpServer::Stop() {
    if (!running_) return;
    {
        std::lock_guard lock(mutex_);
        // Changed under the mutex so that a worker cannot test the flag, miss the notification and
        // then sleep on.
        stopping_ = true;
    }
    jobReady_.notify_all();
    Wake();
    io_.Join();
    // Each worker is joined as it goes.
    workers_.clear();
    connections_.clear();
    jobs_.clear();
    finished_.clear();
    // Closed only after all threads have ended: the loop polls both descriptors, and a worker
    // finishing its last job still writes to wakeFd_.
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    running_ = false;
}

// Reads the count the loop publishes once a turn, because the list itself has no lock. It can
// briefly lag behind an accept or a close.
std::size_t BoundedHttpServer::OpenConnections() const {
    std::lock_guard lock(mutex_);
    return open_;
}

// Makes poll return early. Wakes that come before the loop reads the eventfd add up into one, and
// a write refused because the counter is full does no harm, as the descriptor is readable already.
void BoundedHttpServer::Wake() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void BoundedHttpServer::WorkerLoop() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            jobReady_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Stopping is tested before the queue, so jobs still waiting do not delay the
            // shutdown.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Run without the lock, so a slow handler holds up neither the other workers nor the loop.
        auto [response, keepOpen] = Handle(job);
        {
            std::lock_guard lock(mutex_);
            // Queued before Wake; the other way round the loop could wake, find nothing and sleep
            // again with the response waiting.
            finished_.push_back(Done{job.id, std::move(response), keepOpen});
        }
        Wake();
    }
}

// Returns the response bytes and whether the connection may serve another request. If the library
// throws or writes nothing, the answer is a 500 that closes the connection; a half-written
// response is discarded with its local string.
std::pair<std::string, bool> BoundedHttpServer::Handle(const Job& job) {
    handledRequestReceivedAt = job.received;
    try {
        std::string response;
        BufferStream stream(job.request, response, job.peer);
        bool closed = false;
        process_request(stream, !limits_.keepAlive, closed, [](httplib::Request&) {});
        if (!response.empty()) return {std::move(response), limits_.keepAlive && !closed};
    } catch (...) {
        // Answered below like any request the library could not answer.
    }
    return {CannedResponse("500 Internal Server Error"), false};
}

void BoundedHttpServer::IoLoop() {
    Clock::time_point acceptPausedUntil = Clock::time_point::min();
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        auto now = Clock::now();
        // Comes before the deadline check, since starting a response replaces the expired read
        // deadline with a write deadline.
        TakeFinished(now);
        for (auto& connection : connections_) {
            if (connection->state != Connection::State::Handling && now >= connection->deadline)
                connection->closed = true;
        }
        std::erase_if(connections_, [](const auto& connection) { return connection->closed; });
        {
            std::lock_guard lock(mutex_);
            open_ = connections_.size();
        }
        const bool acceptPaused = now < acceptPausedUntil;

        const bool full = connections_.size() >= limits_.maxConnections;
        const bool anyReading = std::any_of(connections_.begin(), connections_.end(), [](const auto& c) {
            return c->state == Connection::State::Reading || c->state == Connection::State::Handshaking;
        });
        // When full, a new client is taken only if a connection still handshaking or reading could
        // make way. If all are being handled or written, the listening socket is left out; it
        // would otherwise stay readable and keep poll returning at once, while new clients wait in
        // the backlog.
        const bool accepting = !acceptPaused && (!full || anyReading);

        fds.clear();
        // Slot 0 is the wake descriptor, slot 1 the listener, and slot i + 2 is connection i.
        // Entries with nothing to wait for get descriptor -1, which poll ignores, so the positions
        // still match.
        fds.push_back({wakeFd_, POLLIN, 0});
        fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
        auto nextDeadline = now + std::chrono::seconds(1);
        if (acceptPaused) nextDeadline = std::min(nextDeadline, acceptPausedUntil);
        for (const auto& connection : connections_) {
            short events = 0;
            if (connection->state == Connection::State::Reading) events = POLLIN;
            if (connection->state == Connection::State::Writing) events = POLLOUT;
            // A TLS read may need the socket writable and a TLS write may need it readable, so the
            // session's last wish replaces the state's usual event.
            if (connection->tls && connection->state != Connection::State::Handling)
                events = connection->tlsWants;
            fds.push_back({events != 0 ? connection->fd : -1, events, 0});
            if (events != 0) nextDeadline = std::min(nextDeadline, connection->deadline);
        }
        // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until the
        // deadline. The lower bound of 0 matters because poll takes a negative timeout as endless.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextDeadline - now);
        const int ready =
            ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            // Keeps a lasting poll failure from turning into a busy loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        now = Clock::now();
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            // Resets the counter to zero; left unread, it would make every later poll return
            // immediately.
            [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
        }
        // The connections polled are the first ones of the list; accepting only appends.
        const std::size_t polled = fds.size() - 2;
        for (std::size_t i = 0; i < polled; ++i) {
            Connection& connection = *connections_[i];
            const short revents = fds[i + 2].revents;
            // Errors and hang-ups show up in revents without being asked for; the read or write
            // that follows meets them and ends the connection.
            if (revents == 0 || connection.closed) continue;
            if (connection.state == Connection::State::Handshaking) {
                if (!Handshake(connection, now)) connection.closed = true;
            } else if (connection.state == Connection::State::Reading) {
                if (!ReadFrom(connection, now)) connection.closed = true;
            } else if (connection.state == Connection::State::Writing) {
                if (!WriteTo(connection)) connection.closed = true;
            }
        }
        // Done after the connections are served, because making room can erase one and shift the
        // indices used above. One client is accepted per turn.
        if ((fds[1].revents & POLLIN) && !Accept(now)) acceptPausedUntil = now + kAcceptPause;
    }
    connections_.clear();
    std::lock_guard lock(mutex_);
    open_ = 0;
}

// Returns false only when descriptors or memory ran out, which makes the loop pause accepting.
// Other failures, such as a client that has already left, count as true and are simply tried
// again.
bool BoundedHttpServer::Accept(Clock::time_point now) {
    if (connections_.size() >= limits_.maxConnections && !CloseOldestReading()) return true;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd =
        ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
    auto connection = std::make_unique<Connection>();
    connection->id = nextId_++;
    connection->fd = fd;
    connection->peer = PeerText(peer);
    connection->acceptedAt = now;
    // Covers the handshake and the whole first request. Arriving bytes do not extend it, so a
    // client sending one byte at a time still runs out of time.
    connection->deadline = now + limits_.requestTime;
    if (tls_) {
        try {
            connection->tls = std::make_unique<platform::TlsSession>(tls_, fd, true);
        } catch (const platform::TlsError&) {
            return true;  // the connection closes with its descriptor
        }
        connection->state = Connection::State::Handshaking;
    }
    connections_.push_back(std::move(connection));
    return true;
}

bool BoundedHttpServer::Handshake(Connection& connection, Clock::time_point now) {
    const platform::TlsSession::Step step = connection.tls->HandshakeStep();
    if (connection.Waits(step)) return true;
    if (step != platform::TlsSession::Step::Done) return false;
    connection.state = Connection::State::Reading;
    connection.tlsWants = POLLIN;
    // The handshake's last flight may have brought the request's first bytes with it.
    return ReadFrom(connection, now);
}

// Makes room by dropping the connection that has waited longest without delivering a whole
// request. Connections being handled or written are passed over, and false means none could go.
bool BoundedHttpServer::CloseOldestReading() {
    Connection* oldest = nullptr;
    for (auto& connection : connections_) {
        if (connection->closed || (connection->state != Connection::State::Reading &&
                                   connection->state != Connection::State::Handshaking))
            continue;
        if (oldest == nullptr || connection->acceptedAt < oldest->acceptedAt) oldest = connection.get();
    }
    if (oldest == nullptr) return false;
    // Erased here, so the descriptor is free before the next accept.
    std::erase_if(connections_, [oldest](const auto& connection) { return connection.get() == oldest; });
    return true;
}

// Reads until the socket runs dry or a request is whole. False tells the caller to drop the
// connection; true keeps it, perhaps in another state.
bool BoundedHttpServer::ReadFrom(Connection& connection, Clock::time_point now) {
    if (connection.tls) {
        for (;;) {
            // Repeated until the session itself asks to wait, since it may hold decrypted bytes
            // that poll on the socket would not report.
            const platform::TlsSession::Step step = connection.tls->ReadStep(connection.in);
            if (connection.Waits(step)) return true;
            if (step != platform::TlsSession::Step::Done) return false;
            if (TakeRequest(connection, now)) return !connection.closed;
        }
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0) return false;  // gone before its request was whole
        connection.in.append(buffer, static_cast<std::size_t>(n));
        // Checked after each chunk, so the buffer passes the limit by at most one chunk. With a
        // limit of 10000, an unfinished request is refused at 12288 bytes, after the third full
        // read.
        if (TakeRequest(connection, now)) return !connection.closed;
    }
}

// True means the connection has left Reading, either queued for a worker or answered with an
// error; false means more bytes are needed.
bool BoundedHttpServer::TakeRequest(Connection& connection, Clock::time_point now) {
    if (connection.in.size() > limits_.maxRequestBytes) {
        Respond(connection, CannedResponse("413 Payload Too Large"), now);
        return true;
    }
    const std::optional<std::size_t> length = RequestLength(connection.in);
    if (!length) return false;
    if (*length == 0) {
        Respond(connection, CannedResponse("400 Bad Request"), now);
        return true;
    }
    // A kept-alive client may have sent its next request already: it stays for after this one.
    std::string next = limits_.keepAlive ? connection.in.substr(*length) : std::string();
    // With 150 bytes buffered and a request of 100, the worker gets the first 100 and the other 50
    // are kept in next, or dropped when keep-alive is off.
    connection.in.resize(*length);
    connection.state = Connection::State::Handling;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(Job{connection.id, std::move(connection.in), connection.peer, now});
    }
    // The buffer was moved into the job above, so it needs a fresh value before it is used again.
    connection.in = std::move(next);
    jobReady_.notify_one();
    return true;
}

void BoundedHttpServer::TakeFinished(Clock::time_point now) {
    std::vector<Done> finished;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so the lock is released before responding: Respond can reach TakeRequest
        // through WriteTo and ReadNext, and that locks the same mutex.
        finished.swap(finished_);
    }
    for (Done& done : finished) {
        auto found = std::find_if(connections_.begin(), connections_.end(),
                                  [&done](const auto& connection) { return connection->id == done.id; });
        if (found != connections_.end()) Respond(**found, std::move(done.response), now, done.keepOpen);
    }
}

// Tries to write at once instead of waiting for the next poll. The deadline covers the whole
// response, and failure only marks the connection, because callers still hold a reference to it.
void BoundedHttpServer::Respond(Connection& connection, std::string response, Clock::time_point now,
                                bool keepOpen) {
    connection.state = Connection::State::Writing;
    connection.out = std::move(response);
    connection.sent = 0;
    connection.keepOpen = keepOpen;
    connection.deadline = now + limits_.writeTime;
    if (!WriteTo(connection)) connection.closed = true;
}

bool BoundedHttpServer::ReadNext(Connection& connection) {
    const Clock::time_point now = Clock::now();
    connection.state = Connection::State::Reading;
    connection.tlsWants = POLLIN;
    connection.out.clear();
    connection.sent = 0;
    connection.keepOpen = false;
    // Waiting for its next request, it counts as a new one: the oldest to make room when full.
    connection.acceptedAt = now;
    connection.deadline = now + limits_.requestTime;
    // What came with the last request, and what the TLS session holds already, is not signalled
    // by the socket again.
    if (!connection.in.empty() && TakeRequest(connection, now)) return !connection.closed;
    // Reached when the leftover bytes do not yet make a whole request. If the socket has nothing
    // either, the connection stays in Reading for the next poll.
    return ReadFrom(connection, now);
}

// False means the connection is over, which includes a response fully sent without keep-alive;
// true means it goes on, waiting to write or already on its next request.
bool BoundedHttpServer::WriteTo(Connection& connection) {
    while (connection.sent < connection.out.size()) {
        if (connection.tls) {
            const std::string_view rest = std::string_view(connection.out).substr(connection.sent);
            // The loop relies on sent moving forward here, as the remaining part is cut from it
            // anew on each pass.
            const platform::TlsSession::Step step = connection.tls->WriteStep(rest, connection.sent);
            if (connection.Waits(step)) return true;
            if (step != platform::TlsSession::Step::Done) return false;
            continue;
        }
        // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE, which by
        // default ends the process.
        const ssize_t n = ::send(connection.fd, connection.out.data() + connection.sent,
                                 connection.out.size() - connection.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        // A send may take only part: of 10000 bytes it might accept 6000, and the next one,
        // perhaps after another poll, starts there with 4000 left.
        connection.sent += static_cast<std::size_t>(n);
    }
    if (connection.keepOpen) return ReadNext(connection);
    // All written: the connection ends. What the client sent beyond its request is read away
    // first (a little, without waiting), so the close does not reset the response away.
    if (connection.tls) connection.tls->Close();
    ::shutdown(connection.fd, SHUT_WR);
    char discard[4096];
    // At most 16 reads of 4096 bytes, 64 KiB in all, so a client that keeps sending cannot hold
    // the I/O thread here.
    for (int i = 0; i < 16 && ::recv(connection.fd, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
    }
    return false;
}
