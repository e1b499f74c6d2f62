/*
 * Wraps OpenSSL for both ends of a TLS connection and checks the PEM files it is set up from.
 * TlsContext::Server and TlsContext::Client load those files into an SSL_CTX that sessions share;
 * a client context also keeps the latest session of each host name for resumption. A TlsSession
 * drives one non-blocking socket: Handshake, Read and Write loop over poll until a deadline, while
 * the Step methods make one attempt and say what to wait for. Each such attempt starts with an
 * empty error queue and errno at zero, because the failure handling afterwards reads both.
 */
#include "platform/Tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "platform/SettingFile.h"

namespace platform {

namespace {

// With these deleters a throw halfway through the loaders below still releases whatever was loaded
// before it.
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Certificate = std::unique_ptr<X509, CertFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// A file's PEM text in memory: the file is read through ReadSettingFile, never by the library,
// so what is no regular file is refused at once instead of holding the thread.
struct PemText {
    // The memory BIO reads straight from this buffer without copying it, so the text must neither
    // change nor go away while `bio` is in use. Declared first, it is destroyed last.
    std::string text;
    Bio bio;
};

PemText ReadPem(const std::string& path) {
    PemText pem;
    try {
        pem.text = ReadSettingFile(path);
    } catch (const SettingFileError& e) {
        // Callers have one type to catch: the guard in TlsFileProblems handles TlsError alone, and
        // a SettingFileError would pass through it.
        throw TlsError(e.what());
    }
    pem.bio.reset(BIO_new_mem_buf(pem.text.data(), static_cast<int>(pem.text.size())));
    if (!pem.bio) throw TlsError(path + " 无法读取: " + TlsErrorText());
    return pem;
}

Certificate LoadCertificate(const std::string& path) {
    const PemText pem = ReadPem(path);
    // Takes the first certificate in the file and leaves what follows unread; LoadCertificates is
    // the one that goes on to the end.
    Certificate cert(PEM_read_bio_X509(pem.bio.get(), nullptr, nullptr, nullptr));
    if (!cert) throw TlsError(path + " 不是 PEM 证书: " + TlsErrorText());
    return cert;
}

Key LoadKey(const std::string& path) {
    const PemText pem = ReadPem(path);
    Key key(PEM_read_bio_PrivateKey(pem.bio.get(), nullptr, nullptr, nullptr));
    if (!key) throw TlsError(path + " 不是 PEM 私钥（或受口令保护）: " + TlsErrorText());
    return key;
}

// Every certificate of a PEM file, in file order; none when it holds none.
std::vector<Certificate> LoadCertificates(const std::string& path) {
    const PemText pem = ReadPem(path);
    std::vector<Certificate> certificates;
    while (X509* cert = PEM_read_bio_X509(pem.bio.get(), nullptr, nullptr, nullptr))
        certificates.emplace_back(cert);
    ERR_clear_error();  // the end of the file reads as an error
    return certificates;
}

std::string NameText(const X509_NAME* name) {
    if (name == nullptr) return "";
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // RFC 2253 form, but without escaping bytes above 0x7F, so a name in Chinese stays readable
    // UTF-8 instead of turning into a row of \XX escapes.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, which goes away on return, so the text is
    // copied out by length.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// The result is in UTC, which is why TlsFileProblems writes "(UTC)" after it. A null or unreadable
// time gives an empty text.
std::string TimeText(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return "";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// The certificate's common name, else its first DNS name.
std::string CertificateName(X509* cert) {
    // PeerName passes null when the peer showed no certificate; the empty name then stands for
    // "none".
    if (cert == nullptr) return "";
    const X509_NAME* subject = X509_get_subject_name(cert);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        // The conversion gives a negative length when it fails. That case and an empty common name
        // both go on to the DNS names below.
        if (length > 0) {
            std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
            OPENSSL_free(utf8);
            return name;
        }
    }
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    std::string first;
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && first.empty(); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            const ASN1_STRING* dns = name->d.dNSName;
            first.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                         static_cast<std::size_t>(ASN1_STRING_length(dns)));
        }
    }
    // X509_get_ext_d2i decodes the extension into a new list that the caller owns; `first` holds a
    // copy by now. Null, for a certificate without the extension, is accepted here.
    GENERAL_NAMES_free(names);
    return first;
}

// The raw pointer belongs to the caller: Server and Client put it into a TlsContext at once, and
// its destructor frees it.
SSL_CTX* NewContext(bool server) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) throw TlsError("TLS 无法初始化: " + TlsErrorText());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // A write that has to be repeated may come from another address, for instance when the
    // caller's buffer has grown and moved meanwhile. Without this mode the library refuses such a
    // retry as a bad one, even though the bytes are the same.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

void LoadOwnFiles(SSL_CTX* ctx, const TlsFiles& files) {
    // The first certificate is the end's own, the rest its chain.
    std::vector<Certificate> chain = LoadCertificates(files.certificate);
    if (chain.empty() || SSL_CTX_use_certificate(ctx, chain.front().get()) != 1)
        throw TlsError(files.certificate + " 无法用作证书: " + TlsErrorText());
    // Chain certificates attach to the certificate set last, so the end's own one has to go in
    // first. The add1 call takes a reference of its own, which lets the vector drop its
    // certificates on return. In a file of three, number 0 is the end's own and numbers 1 and 2
    // form the chain.
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1)
            throw TlsError(files.certificate + " 无法用作证书: " + TlsErrorText());
    }
    const Key key = LoadKey(files.privateKey);
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
        throw TlsError(files.privateKey + " 无法用作私钥: " + TlsErrorText());
    if (SSL_CTX_check_private_key(ctx) != 1)
        throw TlsError(files.privateKey + " 与证书 " + files.certificate + " 不匹配");
}

// The CA certificates the other end's certificate must chain to; a server also names them to
// its clients, which may pick their certificate by them.
void LoadAuthorities(SSL_CTX* ctx, const std::string& caFile, bool nameToClients) {
    const std::vector<Certificate> authorities = LoadCertificates(caFile);
    // An empty list is refused at set-up; otherwise the lack of authorities would show only later,
    // as a failed check of each peer's certificate.
    if (authorities.empty()) throw TlsError(caFile + " 无法用作 CA 证书: 文件中没有 PEM 证书");
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const Certificate& authority : authorities) {
        if (X509_STORE_add_cert(store, authority.get()) != 1)
            throw TlsError(caFile + " 无法用作 CA 证书: " + TlsErrorText());
        if (nameToClients && SSL_CTX_add_client_CA(ctx, authority.get()) != 1)
            throw TlsError(caFile + " 无法用作 CA 证书: " + TlsErrorText());
    }
}

}  // namespace

std::string TlsErrorText() {
    std::string text;
    // Empties this thread's error queue, oldest entry first, joining the reasons with "; ". A
    // second call right after therefore finds nothing and gives the placeholder text, so call it
    // once per failure and keep the result.
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        const char* reason = ERR_reason_error_string(code);
        if (!text.empty()) text += "; ";
        text += reason != nullptr ? reason : line;
    }
    return text.empty() ? "未知错误" : text;
}

// The client's last session for each host name; the library hands each new one to OnNewSession.
struct TlsContext::ClientSessions {
    std::mutex mutex;
    // Each pointer holds one reference, given up when a newer session for the host replaces it or
    // when the map goes away.
    std::map<std::string, SSL_SESSION*> byHost;
    ~ClientSessions() {
        for (auto& [host, session] : byHost) SSL_SESSION_free(session);
    }
};

namespace {

// Registers the slot on first use and gives the same index from then on. Client stores its
// ClientSessions there, since OnNewSession is a static callback that gets nothing but the
// library's own pointers.
int ClientContextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}
int SessionHostIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

TlsContext::TlsContext(ssl_ctx_st* ctx) : ctx_(ctx) {}

ssl_session_st* TlsContext::SessionFor(const std::string& hostName) {
    if (!sessions_) return nullptr;
    std::lock_guard lock(sessions_->mutex);
    const auto found = sessions_->byHost.find(hostName);
    if (found == sessions_->byHost.end() || SSL_SESSION_is_resumable(found->second) != 1) return nullptr;
    // The caller gets a reference of its own and must free it. It is taken under the lock, because
    // OnNewSession on another thread could otherwise replace and free the session between the
    // lookup and its use.
    SSL_SESSION_up_ref(found->second);
    return found->second;
}

int TlsContext::OnNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* sessions =
        static_cast<ClientSessions*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ClientContextIndex()));
    const auto* host = static_cast<const std::string*>(SSL_get_ex_data(ssl, SessionHostIndex()));
    // Returning 0 tells the library that its reference was not taken over, so it releases the
    // session itself.
    if (sessions == nullptr || host == nullptr) return 0;
    std::lock_guard lock(sessions->mutex);
    // The first session of a host creates a null entry here; a later one finds the old pointer,
    // which has to be freed before it is overwritten.
    SSL_SESSION*& kept = sessions->byHost[*host];
    if (kept != nullptr) SSL_SESSION_free(kept);
    kept = session;
    return 1;  // the reference is ours now
}

std::shared_ptr<TlsContext> TlsContext::Server(const TlsFiles& files) {
    // The context owns the SSL_CTX before any file is loaded, so a loader that throws leaves
    // nothing behind.
    std::shared_ptr<TlsContext> context(new TlsContext(NewContext(true)));
    SSL_CTX* ctx = context->ctx_;
    LoadOwnFiles(ctx, files);
    // With a CA file a client must present a certificate that chains to it, or the handshake
    // fails. Without one, clients are not asked for a certificate and PeerName stays empty.
    if (!files.caFile.empty()) {
        LoadAuthorities(ctx, files.caFile, true);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    static const unsigned char kSessionContext[] = "vorpade";
    // The library refuses to resume sessions on a server that verifies clients unless this context
    // is set. The - 1 leaves out the terminating NUL.
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    ERR_clear_error();
    return context;
}

std::shared_ptr<TlsContext> TlsContext::Client(const TlsFiles& files) {
    std::shared_ptr<TlsContext> context(new TlsContext(NewContext(false)));
    SSL_CTX* ctx = context->ctx_;
    if (files.caFile.empty()) throw TlsError("没有 CA 证书文件: 无法验证对方");
    LoadAuthorities(ctx, files.caFile, false);
    // One of the two being set is enough to attempt loading both, so a half-set pair is not
    // quietly taken as none.
    if (!files.certificate.empty() || !files.privateKey.empty()) LoadOwnFiles(ctx, files);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    context->sessions_ = std::make_unique<ClientSessions>();
    SSL_CTX_set_ex_data(ctx, ClientContextIndex(), context->sessions_.get());
    // The library's own store is switched off: new sessions arrive through OnNewSession alone, and
    // SessionFor looks them up by host name.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &TlsContext::OnNewSession);
    ERR_clear_error();
    return context;
}

// The body runs before the members are destroyed, so the SSL_CTX is released while the session map
// it points to still exists.
TlsContext::~TlsContext() {
    SSL_CTX_free(ctx_);
}

// The SSL is made from the member context_, as the parameter has been moved from by then. This
// relies on context_ being declared before ssl_, because initialisers run in the order of
// declaration.
TlsSession::TlsSession(std::shared_ptr<TlsContext> context, int fd, bool server, const std::string& hostName)
    : context_(std::move(context)), ssl_(SSL_new(context_->Handle())), fd_(fd), hostName_(hostName) {
    if (ssl_ == nullptr) throw TlsError("TLS 会话无法建立: " + TlsErrorText());
    // Every wait is a poll with the caller's deadline: the library itself must never block.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(ssl_, fd);
    if (server) {
        SSL_set_accept_state(ssl_);
    } else {
        SSL_set_connect_state(ssl_);
        // The slot keeps a pointer to the member, not to the parameter: OnNewSession may read it
        // long after this constructor, as TLS 1.3 delivers its tickets after the handshake. The
        // session must therefore stay at its address.
        SSL_set_ex_data(ssl_, SessionHostIndex(), &hostName_);
        if (SSL_SESSION* resume = context_->SessionFor(hostName_)) {
            SSL_set_session(ssl_, resume);
            // SSL_set_session took a reference of its own, so the one from SessionFor is given
            // back.
            SSL_SESSION_free(resume);
        }
        if (!hostName.empty()) {
            // An address is checked against the certificate's IP names; a name against its DNS
            // names, and sent as the server name.
            in6_addr address{};
            // Only the outcome of the parse counts, not the parsed bytes; an in6_addr has room for
            // either family.
            if (::inet_pton(AF_INET, hostName.c_str(), &address) == 1 ||
                ::inet_pton(AF_INET6, hostName.c_str(), &address) == 1) {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), hostName.c_str());
            } else {
                SSL_set_tlsext_host_name(ssl_, hostName.c_str());
                SSL_set1_host(ssl_, hostName.c_str());
            }
        }
    }
}

// Frees the SSL before the member context_ lets go of the context it came from. The socket stays
// open, since SSL_set_fd does not hand over its ownership.
TlsSession::~TlsSession() {
    SSL_free(ssl_);
}

// True means "try the call again", false that the deadline has passed; without a deadline the wait
// has no limit. The direction comes from the library's error, not from the caller's purpose, as a
// read may need the socket writable and a write may need it readable.
bool TlsSession::Wait(int sslError, std::optional<Clock::time_point> deadline) {
    pollfd p{fd_, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    for (;;) {
        int timeout = -1;
        if (deadline) {
            // Worked out anew in each turn, so signals cannot stretch the wait. Rounding up
            // matters at the end: 0.4 ms left becomes a poll of 1 ms, where rounding down would
            // give 0 and time out early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return false;
            timeout = static_cast<int>(left.count());
        }
        const int ready = ::poll(&p, 1, timeout);
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // the next call reports the socket's fault
    }
}

TlsSession::Result TlsSession::Failed(int sslError) {
    if (sslError == SSL_ERROR_ZERO_RETURN) return Result::Closed;
    const long verify = SSL_get_verify_result(ssl_);
    std::string reason = TlsErrorText();
    // The queue tells only that verification failed; the verify result adds why, so it goes in
    // front.
    if (verify != X509_V_OK) reason = std::string(X509_verify_cert_error_string(verify)) + "; " + reason;
    // The placeholder text shows that the queue was empty and verification had no complaint, so
    // the socket itself ended. An errno of 0 then means the stream stopped without a TLS goodbye.
    if (sslError == SSL_ERROR_SYSCALL && reason == "未知错误") {
        error_ = errno != 0 ? std::strerror(errno) : "对方关闭了连接";
        return Result::Closed;
    }
    error_ = reason;
    return Result::Failed;
}

TlsSession::Result TlsSession::Handshake(std::optional<Clock::time_point> deadline) {
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int done = SSL_do_handshake(ssl_);
        if (done == 1) return Result::Ok;
        const int error = SSL_get_error(ssl_, done);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            const Result result = Failed(error);
            // A peer that leaves before the handshake is done counts as a failed handshake, so
            // callers of this method do not see Closed.
            return result == Result::Closed ? Result::Failed : result;
        }
        if (!Wait(error, deadline)) {
            error_ = "握手超时";
            return Result::TimedOut;
        }
    }
}

// Replaces `bytes` with at most 8192 bytes, unlike ReadStep, which appends. On any result but Ok
// `bytes` is left as it was.
TlsSession::Result TlsSession::Read(std::string& bytes, std::optional<Clock::time_point> deadline) {
    char buffer[8192];
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n > 0) {
            bytes.assign(buffer, static_cast<std::size_t>(n));
            return Result::Ok;
        }
        const int error = SSL_get_error(ssl_, n);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return Failed(error);
        if (!Wait(error, deadline)) return Result::TimedOut;
    }
}

// One deadline covers the whole text. An empty text gives Ok without calling the library. After
// any other result part of the bytes may already have gone out, and the caller is not told how
// many.
TlsSession::Result TlsSession::Write(std::string_view bytes, std::optional<Clock::time_point> deadline) {
    while (!bytes.empty()) {
        ERR_clear_error();
        errno = 0;
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        const int error = SSL_get_error(ssl_, n);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return Failed(error);
        if (!Wait(error, deadline)) return Result::TimedOut;
    }
    return Result::Ok;
}

// Must follow the failed call directly, on the same thread: SSL_get_error looks at the error queue
// as well as at `ret`, and Failed then empties that queue.
TlsSession::Step TlsSession::StepAfter(int ret) {
    const int error = SSL_get_error(ssl_, ret);
    if (error == SSL_ERROR_WANT_READ) return Step::WantRead;
    if (error == SSL_ERROR_WANT_WRITE) return Step::WantWrite;
    return Failed(error) == Result::Closed ? Step::Closed : Step::Failed;
}

TlsSession::Step TlsSession::HandshakeStep() {
    ERR_clear_error();
    errno = 0;
    const int done = SSL_do_handshake(ssl_);
    if (done == 1) return Step::Done;
    const Step step = StepAfter(done);
    // A peer that leaves in the middle of the handshake failed it.
    return step == Step::Closed ? Step::Failed : step;
}

// Appends at most 8192 bytes, while a TLS record may carry 16384, so one record can take two
// calls. The rest waits inside the library, where polling the socket does not show it: go on
// reading until the step is no longer Done.
TlsSession::Step TlsSession::ReadStep(std::string& bytes) {
    char buffer[8192];
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
        return Step::Done;
    }
    return StepAfter(n);
}

// Adds to `written` rather than setting it, so the caller supplies the starting value. After
// WantRead or WantWrite the next call must offer the same bytes again, as the library may have
// encrypted them already.
TlsSession::Step TlsSession::WriteStep(std::string_view bytes, std::size_t& written) {
    if (bytes.empty()) return Step::Done;
    ERR_clear_error();
    errno = 0;
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n > 0) {
        written += static_cast<std::size_t>(n);
        return Step::Done;
    }
    return StepAfter(n);
}

// Sends the goodbye without waiting for the peer's and leaves the socket open. The result is
// ignored, and the last clearing keeps a failure here out of the error text of the thread's next
// TLS call.
void TlsSession::Close() {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

std::string TlsSession::PeerName() const {
    // The get1 call hands over a reference, which Certificate releases.
    Certificate cert(SSL_get1_peer_certificate(ssl_));
    return CertificateName(cert.get());
}

bool TlsSession::Resumed() const {
    return SSL_session_reused(ssl_) == 1;
}

CertificateInfo ReadCertificate(const std::string& path) {
    const Certificate cert = LoadCertificate(path);
    CertificateInfo info;
    info.subject = NameText(X509_get_subject_name(cert.get()));
    info.issuer = NameText(X509_get_issuer_name(cert.get()));
    info.notBefore = TimeText(X509_get0_notBefore(cert.get()));
    info.notAfter = TimeText(X509_get0_notAfter(cert.get()));
    // The comparison is below zero for a time at or before now, above zero for a later one, and 0
    // for a time it cannot read, which sets neither flag. A notAfter of yesterday gives -1, hence
    // expired.
    info.expired = X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0;
    info.notYetValid = X509_cmp_current_time(X509_get0_notBefore(cert.get())) > 0;
    return info;
}

bool KeyMatchesCertificate(const std::string& certificatePath, const std::string& keyPath) {
    const Certificate cert = LoadCertificate(certificatePath);
    const Key key = LoadKey(keyPath);
    const bool matches = X509_check_private_key(cert.get(), key.get()) == 1;
    // A mismatch is an ordinary answer here, so the error it queued is dropped. Files that cannot
    // be loaded throw TlsError instead.
    ERR_clear_error();
    return matches;
}

std::string PrivateKeyModeProblem(const std::string& path) {
    if (const std::string problem = SettingFileProblem(path); !problem.empty()) throw TlsError(problem);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw TlsError(path + " 无法读取: " + std::strerror(errno));
    // Any bit for group or others counts: 0640 leaves 0040 after the mask and is reported, 0600
    // leaves 0 and passes. stat follows symbolic links, so it is the target's mode that is tested.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return path + " 的权限为 " + mode + "，组或其他用户可以访问私钥（应为 0600 或 0400）";
    }
    return "";
}

std::vector<std::string> TlsFileProblems(const TlsFiles& files) {
    std::vector<std::string> problems;
    // Runs one check and turns its TlsError into an entry of the list, so a file that fails one
    // check does not keep the later ones from running. Other exceptions pass through.
    const auto guard = [&problems](const auto& check) {
        try {
            check();
        } catch (const TlsError& e) {
            problems.push_back(e.what());
        }
    };
    const bool own = !files.certificate.empty() || !files.privateKey.empty();
    // With one of the pair missing, this is the only entry about it; the checks below need both
    // files.
    if (own && (files.certificate.empty() || files.privateKey.empty()))
        problems.push_back("证书和私钥应一同设置");
    if (own && !files.certificate.empty() && !files.privateKey.empty()) {
        guard([&] {
            const CertificateInfo info = ReadCertificate(files.certificate);
            if (info.expired)
                problems.push_back(files.certificate + " 已于 " + info.notAfter + " (UTC) 过期");
            if (info.notYetValid)
                problems.push_back(files.certificate + " 要到 " + info.notBefore + " (UTC) 才生效");
        });
        guard([&] {
            // A loose mode comes back as text and an unreadable file as a TlsError; either way it
            // ends up in the list.
            if (const std::string mode = PrivateKeyModeProblem(files.privateKey); !mode.empty())
                problems.push_back(mode);
        });
        guard([&] {
            if (!KeyMatchesCertificate(files.certificate, files.privateKey))
                problems.push_back(files.privateKey + " 与证书 " + files.certificate + " 不匹配");
        });
    }
    if (!files.caFile.empty()) guard([&] { ReadCertificate(files.caFile); });
    return problems;
}

}  // namespace platform
