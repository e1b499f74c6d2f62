#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;

// TLS for the program's own sockets: a context made from certificate and key files, and a
// session over a connected socket. The one place that calls the TLS library; its errors come
// out as TlsError with the library's own reason.
namespace platform {

class TlsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The library's queued errors as one line, oldest first; the queue is left empty.
std::string TlsErrorText();

// What the files of one end are: its certificate chain and private key (PEM), and the CA
// certificates (PEM) the other end's certificate must chain to.
struct TlsFiles {
    std::string certificate;
    std::string privateKey;
    std::string caFile;
};

// One end's settings. TLS 1.2 and 1.3 only, the library's default cipher lists, no
// renegotiation; a server keeps sessions for resumption, and a client resumes the last session
// it had with the same host name.
class TlsContext {
public:
    // A server: presents `certificate`/`privateKey`; with a `caFile`, every client must present
    // a certificate that chains to it. Throws TlsError naming the file at fault.
    static std::shared_ptr<TlsContext> Server(const TlsFiles& files);
    // A client: checks the server's certificate against `caFile` (and its host name, given per
    // session); presents `certificate`/`privateKey` when both are set. Throws TlsError.
    static std::shared_ptr<TlsContext> Client(const TlsFiles& files);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    ssl_ctx_st* Handle() const { return ctx_; }

private:
    friend class TlsSession;
    struct ClientSessions;

    explicit TlsContext(ssl_ctx_st* ctx);
    // A client's: the session to resume with `hostName` (a reference the caller frees), or null.
    ssl_session_st* SessionFor(const std::string& hostName);
    // Keeps the newest session of a client connection for the next one to the same host.
    static int OnNewSession(ssl_st* ssl, ssl_session_st* session);

    ssl_ctx_st* ctx_;
    std::unique_ptr<ClientSessions> sessions_;
};

// A TLS session over a connected socket it does not own. The session makes the socket
// non-blocking: every wait is a poll bounded by the deadline given.
class TlsSession {
public:
    using Clock = std::chrono::steady_clock;
    enum class Result { Ok, Closed, TimedOut, Failed };

    // `hostName`: a client checks the server's certificate names it (and sends it as SNI).
    TlsSession(std::shared_ptr<TlsContext> context, int fd, bool server, const std::string& hostName = "");
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Runs the handshake until done or the deadline (none: as long as it takes).
    Result Handshake(std::optional<Clock::time_point> deadline);
    // Reads what is there (at least one byte, waiting until the deadline): Ok with `bytes` set,
    // Closed when the peer ended the session or the connection.
    Result Read(std::string& bytes, std::optional<Clock::time_point> deadline);
    // Writes all of `bytes` before the deadline.
    Result Write(std::string_view bytes, std::optional<Clock::time_point> deadline);
    // Tells the peer the session ends (without waiting for its answer). A client session is kept
    // for resumption only when it was ended this way.
    void Close();

    // One step without waiting, for a caller that polls the socket itself: Done, or what the
    // socket must become before the same call can go on (WantRead/WantWrite), or the end.
    enum class Step { Done, WantRead, WantWrite, Closed, Failed };
    Step HandshakeStep();
    // Appends what can be read now to `bytes`: Done when something came.
    Step ReadStep(std::string& bytes);
    // Writes as much of `bytes` as goes now and adds it to `written`: Done when some went.
    // After WantRead/WantWrite, call again with the same bytes.
    Step WriteStep(std::string_view bytes, std::size_t& written);

    // The peer certificate's name: its subject's common name, else its first DNS name; empty
    // when it showed none.
    std::string PeerName() const;
    // Why the last call failed, as the library says it (the certificate check's reason first).
    const std::string& Error() const { return error_; }
    bool Resumed() const;

private:
    // Waits for the socket as the last call asked; false past the deadline.
    bool Wait(int sslError, std::optional<Clock::time_point> deadline);
    Result Failed(int sslError);
    Step StepAfter(int ret);

    std::shared_ptr<TlsContext> context_;
    ssl_st* ssl_;
    int fd_;
    std::string error_;
    std::string hostName_;
};

// What a certificate file holds, for a person checking a site's files.
struct CertificateInfo {
    std::string subject;
    std::string issuer;
    std::string notBefore;  // yyyy-MM-dd hh:mm:ss, UTC
    std::string notAfter;
    bool expired = false;
    bool notYetValid = false;
};

// The first certificate of a PEM file. Throws TlsError.
CertificateInfo ReadCertificate(const std::string& path);
// Whether the private key file belongs to the certificate's public key. Throws TlsError when
// either cannot be read.
bool KeyMatchesCertificate(const std::string& certificatePath, const std::string& keyPath);
// What is wrong with the file modes of a private key: readable or writable by group or others
// (one line), else empty. Throws TlsError when the file cannot be looked at.
std::string PrivateKeyModeProblem(const std::string& path);
// The problems that keep a server or client end from starting: an unreadable file, a key that
// group or others can read, a certificate that does not match its key or has expired. Empty:
// fine. The CA file, when set, must hold at least one certificate.
std::vector<std::string> TlsFileProblems(const TlsFiles& files);

}  // namespace platform
