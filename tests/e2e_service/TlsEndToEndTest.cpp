// The TLS request port and the FIAS link over TLS, with certificates of a hotel's own CA made for
// the run. The openssl tool plays the PMS: its client sends requests, its server is the PMS's
// FIAS interface.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::VorpadeProcess;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Waits until `read` gives a text holding `part`.
template <typename Read>
bool Eventually(Read read, const std::string& part, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (Contains(read(), part)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return Contains(read(), part);
}

const char kRead[] = "<DoorRequest type=\"ReadCard\"/>";

class TlsEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new testsupport::TempDir();
        testsupport::MakeTestCertificates(certs_->path());
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    static std::string Cert(const std::string& name) { return certs_->file(name); }

    // The [Tls] section of a listener on `port` with the server's files and the hotel's CA.
    static std::string TlsSection(uint16_t port, const std::string& key = Cert("server.key")) {
        return "[Tls]\r\nPortNo=" + std::to_string(port) + "\r\nCertificate=" + Cert("server.pem") +
               "\r\nPrivateKey=" + key + "\r\nClientCA=" + Cert("hotel-ca.pem") + "\r\n";
    }

    // One request through the openssl client as a PMS sends it (NUL-ended); gives every byte the
    // server sent back. `identity`: the client certificate's name in the certificate folder, or
    // empty for none.
    std::string TlsRequest(uint16_t port, const std::string& request, const std::string& identity) {
        const std::string file = scratch_.file("request-" + std::to_string(++requests_));
        testsupport::WriteFile(file, request + std::string(1, '\0'));
        std::string command =
            "timeout 10 openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " +
            Cert("hotel-ca.pem") + " -verify_return_error";
        if (!identity.empty())
            command += " -cert " + Cert(identity + ".pem") + " -key " + Cert(identity + ".key");
        return testsupport::RunCommand({"/bin/bash", "-c", command + " < " + file + " 2>/dev/null"}).output;
    }

    // The subject of the certificate the server at `port` shows a new client.
    std::string ServerSubject(uint16_t port) {
        return testsupport::RunCommand(
                   {"/bin/bash", "-c",
                    "timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -cert " +
                        Cert("desk.pem") + " -key " + Cert("desk.key") +
                        " </dev/null 2>/dev/null | openssl x509 -noout -subject"})
            .output;
    }

    static testsupport::TempDir* certs_;
    testsupport::TempDir scratch_;
    int requests_ = 0;
};

testsupport::TempDir* TlsEndToEnd::certs_ = nullptr;

TEST_F(TlsEndToEnd, OnlyTheHotelsWorkstationsGetInAndTheirNameRoutesAndSignsTheirRequests) {
    const uint16_t tlsPort = testsupport::FreePort();
    VorpadeProcess::Options options;
    options.program = "vorpaded";
    options.extraIni =
        "ReadTimeoutSeconds=3\r\n[DoorLockOptions]\r\nHotelFlag=12\r\n[Encoders]\r\n1=COM1\r\n"
        "2=COM2\r\n[Workstations]\r\nfront-1=2\r\n[Database]\r\nCardTrail=1\r\n" +
        TlsSection(tlsPort);
    VorpadeProcess server(options);
    ASSERT_TRUE(testsupport::WaitForPort(tlsPort)) << server.Output();
    ASSERT_EQ(server.Sim({"put", "2", "blank"}).exitStatus, 0);

    // A handshake held open without a byte does not keep the others out.
    const int stalled = testsupport::ConnectLoopback(tlsPort);
    ASSERT_GE(stalled, 0);

    // The desk's certificate names FRONT-1, whose requests go to encoder 2.
    testsupport::IssueCardRequest issue;
    const std::string issued = TlsRequest(tlsPort, issue.Xml(), "desk");
    EXPECT_TRUE(Contains(issued, "<ResultCode>200</ResultCode>")) << issued;
    EXPECT_EQ(server.Show(2)["card"], "written");

    // No certificate, another CA's, plain text on the TLS port, TLS on the plain port: no card.
    ASSERT_EQ(server.Sim({"put", "2", "blank"}).exitStatus, 0);
    EXPECT_EQ(TlsRequest(tlsPort, issue.Xml(), ""), "");
    EXPECT_EQ(TlsRequest(tlsPort, issue.Xml(), "stranger"), "");
    const auto plainOnTls = testsupport::PmsRequest(tlsPort, issue.Xml());
    EXPECT_FALSE(plainOnTls && Contains(*plainOnTls, "DoorResponse"));
    EXPECT_FALSE(Contains(TlsRequest(server.port(), issue.Xml(), "desk"), "DoorResponse"));
    EXPECT_EQ(server.Show(2)["card"], "blank");
    EXPECT_EQ(server.Show(1)["card"], "none");

    // Both ports still serve.
    EXPECT_TRUE(Contains(TlsRequest(tlsPort, kRead, "desk"), "<ResultCode>200</ResultCode>"));
    const auto plain = server.Request(kRead);
    EXPECT_TRUE(plain && Contains(*plain, "DoorResponse"));
    // The stalled handshake ends at ReadTimeoutSeconds.
    bool closedByServer = false;
    testsupport::ReadUntilClosed(stalled, 10s, &closedByServer);
    EXPECT_TRUE(closedByServer);
    ::close(stalled);
    EXPECT_EQ(server.Stop(), 0);

    const std::string log = server.Log();
    testsupport::ExpectInOrder(
        log, {"TLS 接口监听服务器已经启动，端口 " + std::to_string(tlsPort) + "，客户端必须出示证书。",
              "TLS 请求来自 FRONT-1 (127.0.0.1)", "房间(001101)发卡成功", "TLS 接口监听服务器已经停止。"});
    // One line for the address, then the rest summed up.
    EXPECT_EQ(log.find("拒绝来自 127.0.0.1 的 TLS 连接: 握手失败"),
              log.rfind("拒绝来自 127.0.0.1 的 TLS 连接: 握手失败"));
    EXPECT_TRUE(Contains(log, "又拒绝来自 127.0.0.1 的 TLS 连接 ")) << log;
    EXPECT_TRUE(Contains(log, "来自 127.0.0.1 的连接 3 秒内未发完请求，已关闭")) << log;
    const auto trail = testsupport::QueryDb(server.home().file("Client.db"),
                                            "select Peer, EncoderId, Operation, ResultCode from T_CardEvent"
                                            " where Peer like 'FRONT-1%' order by rowid");
    const std::vector<std::vector<std::string>> expected = {{"FRONT-1 (127.0.0.1)", "2", "IssueCard", "200"},
                                                            {"FRONT-1 (127.0.0.1)", "2", "ReadCard", "200"}};
    EXPECT_EQ(trail, expected);
}

// SIGTERM with every part running: the link ends first, then the listeners, then the console,
// none past its budget, and the process exits 0.
TEST_F(TlsEndToEnd, SigtermStopsTheLinkTheListenersAndTheConsoleInReverseOrder) {
    const uint16_t tlsPort = testsupport::FreePort();
    const uint16_t fiasPort = testsupport::FreePort();
    const uint16_t webPort = testsupport::FreePort();
    VorpadeProcess::Options options;
    options.program = "vorpaded";
    options.extraIni = "[Fias]\r\nEnabled=1\r\nRole=server\r\nPort=" + std::to_string(fiasPort) +
                       "\r\n[Web]\r\nPortNo=" + std::to_string(webPort) + "\r\n" + TlsSection(tlsPort);
    VorpadeProcess server(options);
    ASSERT_TRUE(testsupport::WaitForPort(tlsPort)) << server.Output();
    ASSERT_TRUE(testsupport::WaitForPort(fiasPort)) << server.Output();
    ASSERT_TRUE(testsupport::WaitForPort(webPort)) << server.Output();

    EXPECT_EQ(server.Stop(), 0);
    testsupport::ExpectInOrder(server.Log(), {"FIAS 链路已停止", "TLS 接口监听服务器已经停止。"});
    EXPECT_FALSE(Contains(server.Log(), "仍未完成")) << server.Log();
    testsupport::ExpectInOrder(server.Output(), {"FIAS 链路已停止", "接口监听服务器已经停止。"});
    for (const uint16_t port : {tlsPort, fiasPort, webPort, server.port()})
        EXPECT_LT(testsupport::ConnectLoopback(port), 0) << port;
}

TEST_F(TlsEndToEnd, AFaultyKeyKeepsTheTlsPortOffUntilAReloadFindsItMended) {
    const uint16_t tlsPort = testsupport::FreePort();
    VorpadeProcess::Options options;
    options.program = "vorpaded";
    const std::string key = scratch_.file("server.key");
    testsupport::WriteFile(key, testsupport::ReadFile(Cert("server.key")));
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    options.extraIni = "[DoorLockOptions]\r\nHotelFlag=12\r\n" + TlsSection(tlsPort, key);
    VorpadeProcess server(options);

    // The rest runs: the plain port answers.
    const auto plain = server.Request(kRead);
    EXPECT_TRUE(plain && Contains(*plain, "DoorResponse"));
    // The TLS side starts just after the plain port is listening.
    EXPECT_TRUE(Eventually([&] { return server.Log(); }, "TLS 端口 " + std::to_string(tlsPort) + " 未启动: "))
        << server.Log();
    EXPECT_TRUE(Contains(server.Log(), key)) << server.Log();

    // Mended and reloaded: the TLS port starts.
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    server.process().Signal(SIGUSR1);
    ASSERT_TRUE(Eventually([&] { return server.Log(); }, "TLS 接口监听服务器已经启动")) << server.Log();
    EXPECT_TRUE(Contains(TlsRequest(tlsPort, kRead, "desk"), "DoorResponse"));
    EXPECT_TRUE(Contains(ServerSubject(tlsPort), "vorpade-server"));

    // A new certificate on disk serves the next connection after a reload; a bad one is refused
    // and the one in use stays.
    const std::string pem = scratch_.file("server.pem");
    testsupport::WriteFile(pem, testsupport::ReadFile(Cert("pms.pem")));
    testsupport::WriteFile(key, testsupport::ReadFile(Cert("pms.key")));
    const std::string ini = server.home().file("Option.ini");
    std::string text = testsupport::ReadFile(ini);
    text.replace(text.find("Certificate=" + Cert("server.pem")), ("Certificate=" + Cert("server.pem")).size(),
                 "Certificate=" + pem);
    testsupport::WriteFile(ini, text);
    server.process().Signal(SIGUSR1);
    ASSERT_TRUE(Eventually([&] { return server.Log(); }, "TLS 证书和私钥已重新加载")) << server.Log();
    EXPECT_TRUE(Contains(ServerSubject(tlsPort), "pms-fias"));

    testsupport::WriteFile(key, testsupport::ReadFile(Cert("desk.key")));
    server.process().Signal(SIGUSR1);
    ASSERT_TRUE(Eventually([&] { return server.Log(); }, "TLS 证书未重新加载，仍使用原来的证书"))
        << server.Log();
    EXPECT_TRUE(Contains(ServerSubject(tlsPort), "pms-fias"));
    EXPECT_TRUE(Contains(TlsRequest(tlsPort, kRead, "desk"), "DoorResponse"));
    EXPECT_EQ(server.Stop(), 0);
}

// The PMS's FIAS interface as the openssl server: it prints what the link sends it.
class TlsPms {
public:
    TlsPms(const std::string& certificate, const std::string& key, const std::string& output)
        : port_(testsupport::FreePort()),
          output_(output),
          process_({"/bin/bash", "-c",
                    "sleep 60 | exec openssl s_server -quiet -accept " + std::to_string(port_) + " -cert " +
                        certificate + " -key " + key},
                   {}, output) {}
    ~TlsPms() { process_.Signal(SIGTERM); }
    uint16_t port() const { return port_; }
    std::string Received() const {
        return testsupport::FileExists(output_) ? testsupport::ReadFile(output_) : "";
    }

private:
    uint16_t port_;
    std::string output_;
    testsupport::ChildProcess process_;
};

TEST_F(TlsEndToEnd, TheFiasLinkChecksThePmsCertificateAndItsName) {
    const auto linkedTo = [&](const TlsPms& pms) {
        VorpadeProcess::Options options;
        options.extraIni =
            "[Fias]\r\nEnabled=1\r\nHost=127.0.0.1\r\nPort=" + std::to_string(pms.port()) +
            "\r\nStartLink=1\r\nReconnectSeconds=30\r\nTls=1\r\nCAFile=" + Cert("hotel-ca.pem") + "\r\n";
        return options;
    };
    {
        TlsPms pms(Cert("pms.pem"), Cert("pms.key"), scratch_.file("pms.out"));
        ASSERT_TRUE(testsupport::WaitForPort(pms.port()));
        VorpadeProcess server(linkedTo(pms));
        EXPECT_TRUE(Eventually([&] { return pms.Received(); }, "LS|DA")) << server.Log();
        EXPECT_TRUE(Contains(pms.Received(), "LA|DA")) << pms.Received();
        EXPECT_EQ(server.Stop(), 0);
        testsupport::ExpectInOrder(server.Log(),
                                   {"FIAS TLS 已建立，对方证书: pms-fias",
                                    "FIAS 链路已连接 127.0.0.1:" + std::to_string(pms.port()) + "（TLS）"});
    }
    {
        // Signed by the hotel's CA, but for another host: no link, nothing sent.
        TlsPms pms(Cert("elsewhere.pem"), Cert("elsewhere.key"), scratch_.file("elsewhere.out"));
        ASSERT_TRUE(testsupport::WaitForPort(pms.port()));
        VorpadeProcess server(linkedTo(pms));
        EXPECT_TRUE(Eventually([&] { return server.Log(); }, "FIAS TLS 握手失败")) << server.Log();
        EXPECT_EQ(server.Stop(), 0);
        EXPECT_FALSE(Contains(server.Log(), "FIAS 链路已连接")) << server.Log();
        EXPECT_FALSE(Contains(pms.Received(), "LS|")) << pms.Received();
    }
}

// A FIFO where a key or certificate should be holds nothing up: not the start, the reload, the
// plain port, the stop, nor the checks, and each names it.
TEST_F(TlsEndToEnd, AFifoInPlaceOfAKeyOrCertificateIsRefusedAndHoldsNothing) {
    const uint16_t tlsPort = testsupport::FreePort();
    const std::string fifo = scratch_.file("server.key");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    VorpadeProcess::Options options;
    options.program = "vorpaded";
    options.extraIni =
        "[DoorLockOptions]\r\nHotelFlag=12\r\n" + TlsSection(tlsPort, fifo) +
        "[Fias]\r\nEnabled=1\r\nRole=server\r\nPort=" + std::to_string(testsupport::FreePort()) +
        "\r\nTls=1\r\nCAFile=" + fifo + "\r\nCertificate=" + Cert("server.pem") +
        "\r\nPrivateKey=" + Cert("server.key") + "\r\n";
    VorpadeProcess server(options);
    EXPECT_TRUE(Eventually([&] { return server.Log(); }, fifo + " 不是普通文件")) << server.Log();
    for (int reload = 0; reload < 3; ++reload) {
        server.process().Signal(SIGUSR1);
        const auto plain = server.Request(kRead);
        EXPECT_TRUE(plain && Contains(*plain, "DoorResponse")) << reload;
    }
    EXPECT_LT(testsupport::ConnectLoopback(tlsPort), 0);
    for (const std::vector<std::string>& check :
         {std::vector<std::string>{testsupport::BinPath("vorpade-admin"), "--data", server.home().path(),
                                   "tls-check"},
          std::vector<std::string>{testsupport::BinPath("vorpaded"), "--check-config", "--data",
                                   server.home().path()}}) {
        const auto result = testsupport::RunCommand(check, {}, 10s);
        EXPECT_EQ(result.exitStatus, 1) << result.output;
        EXPECT_TRUE(Contains(result.output, fifo + " 不是普通文件")) << result.output;
    }
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_TRUE(Contains(server.Log(), "FIAS TLS 设置有误，链路未启动")) << server.Log();
}

TEST_F(TlsEndToEnd, AsTheFiasServerItTakesOnlyAPmsWithTheHotelsCertificate) {
    const uint16_t port = testsupport::FreePort();
    VorpadeProcess::Options options;
    options.extraIni = "[Fias]\r\nEnabled=1\r\nRole=server\r\nPort=" + std::to_string(port) +
                       "\r\nLinkAliveSeconds=0\r\nTls=1\r\nCAFile=" + Cert("hotel-ca.pem") +
                       "\r\nCertificate=" + Cert("server.pem") + "\r\nPrivateKey=" + Cert("server.key") +
                       "\r\n";
    VorpadeProcess server(options);
    ASSERT_TRUE(testsupport::WaitForPort(port));
    // The PMS begins the link; the answer is the link description; it hangs up after `stay` seconds.
    const auto pms = [&](const std::string& identity, int stay = 2) {
        std::string command =
            "(printf '\\002LS|DA261216|TI120000|\\003'; sleep " + std::to_string(stay) + ") | timeout " +
            std::to_string(stay + 3) +
            " openssl s_client -quiet -verify_return_error -connect 127.0.0.1:" + std::to_string(port) +
            " -CAfile " + Cert("hotel-ca.pem");
        if (!identity.empty())
            command += " -cert " + Cert(identity + ".pem") + " -key " + Cert(identity + ".key");
        return testsupport::RunCommand({"/bin/bash", "-c", command + " 2>/dev/null"}).output;
    };
    // While the PMS is served, another CA's certificate, none at all and a bare connect try to take
    // its place: none of them does.
    std::string served;
    std::thread servedPms([&] { served = pms("pms", 8); });
    EXPECT_TRUE(Eventually([&] { return server.Log(); }, "FIAS 链路已连接")) << server.Log();
    EXPECT_FALSE(Contains(pms("stranger"), "LD|"));
    EXPECT_FALSE(Contains(pms(""), "LD|"));
    const int bare = testsupport::ConnectLoopback(port);
    servedPms.join();
    ::close(bare);
    EXPECT_TRUE(Contains(served, "LD|DA")) << server.Log();
    // The link ends only when the PMS itself hangs up.
    EXPECT_TRUE(Eventually([&] { return server.Log(); }, "FIAS 链路已断开")) << server.Log();
    EXPECT_EQ(server.Stop(), 0);
    const std::string log = server.Log();
    EXPECT_FALSE(Contains(log, "替换旧连接")) << log;
    // The port probe, the stranger and the certificate-less client: one line for the address, then a sum.
    testsupport::ExpectInOrder(log, {"FIAS TLS 已建立，对方证书: pms-fias", "FIAS 链路已连接",
                                     "FIAS 链路已断开", "FIAS 又拒绝来自 127.0.0.1 的未表明身份的连接"});
}

}  // namespace
