// The HTTP key API of a real vorpaded as a cloud PMS's connector uses it: tokens made with
// vorpade-admin, keys with their retries (at once, concurrent, after a restart), card reads and
// erases, every mistake's problem, over HTTP and HTTPS, with Python's HTTP client and curl.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::VorpadeProcess;

// `sysOption`: more lines of [SysOption]; `more`: more lines of [Api], and sections after it.
VorpadeProcess::Options ApiServer(uint16_t api, const std::string& more = "",
                                  const std::string& sysOption = "") {
    VorpadeProcess::Options options;
    options.program = "vorpaded";
    options.extraIni = sysOption +
                       "[DoorLockOptions]\r\nHotelFlag=12\r\n[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n["
                       "Database]\r\nCardTrail=1\r\n[Api]\r\nPortNo=" +
                       std::to_string(api) + "\r\n" + more;
    return options;
}

testsupport::CommandResult Admin(const VorpadeProcess& server, std::vector<std::string> args) {
    args.insert(args.begin(), {testsupport::BinPath("vorpade-admin"), "--data", server.home().path()});
    return testsupport::RunCommand(args);
}

// A new token of `name` (with `scopes`, else every scope): the text the tool shows once.
std::string NewToken(const VorpadeProcess& server, const std::string& name, const std::string& scopes = "") {
    std::vector<std::string> args = {"api-token", "add", name};
    if (!scopes.empty()) args.insert(args.end(), {"--scope", scopes});
    const testsupport::CommandResult added = Admin(server, args);
    EXPECT_EQ(added.exitStatus, 0) << added.output;
    std::smatch token;
    std::regex_search(added.output, token, std::regex("vpk_[A-Za-z0-9_-]{43}"));
    return token.empty() ? std::string() : token.str();
}

// Waits until the log names the API's start (or why it did not).
std::string LogOnceItNames(VorpadeProcess& server, const std::string& text) {
    for (int i = 0; i < 100 && server.Log().find(text) == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    return server.Log();
}

testsupport::CommandResult Session(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", API_SESSION};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunCommand(argv, env, 240s);
}

std::string Base(uint16_t port, const char* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

std::string Curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-i", "--max-time", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunCommand(argv).output;
}

TEST(ApiEndToEnd, AConnectorIssuesRetriesReadsAndErasesAndEveryMistakeGetsItsProblem) {
    const uint16_t api = testsupport::FreePort();
    const uint16_t metrics = testsupport::FreePort();
    VorpadeProcess server(ApiServer(api, "", "MetricsPort=" + std::to_string(metrics) + "\r\n"));
    ASSERT_EQ(Admin(server, {"rooms", "set", "1203", "1", "12", "112003"}).exitStatus, 0);
    const std::string token = NewToken(server, "pms-cloud");
    const std::string monitor = NewToken(server, "monitor", "cards:read");
    ASSERT_FALSE(token.empty());
    ASSERT_NE(LogOnceItNames(server, "发卡接口在")
                  .find("发卡接口在 http://127.0.0.1:" + std::to_string(api) + " 启动"),
              std::string::npos)
        << server.Log();

    const auto walk =
        Session({"walk", Base(api), token, monitor, testsupport::BinPath("cardenc-sim"), server.simDir()});
    EXPECT_EQ(walk.exitStatus, 0) << walk.output;

    // curl, as the README shows it: a key and its retry, the same card twice.
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    const std::vector<std::string> key = {
        "-H",
        "Authorization: Bearer " + token,
        "-H",
        "Idempotency-Key: curl-1",
        "-H",
        "Content-Type: application/json",
        "--data",
        R"({"room":"1203","guest":"李四","departure":"2099-01-02T12:00:00"})",
        Base(api) + "/v1/keys"};
    const std::string first = Curl(key);
    const std::string retried = Curl(key);
    ASSERT_EQ(first.rfind("HTTP/1.1 201", 0), 0u) << "[" << first << "]";
    EXPECT_EQ(retried.rfind("HTTP/1.1 201", 0), 0u) << retried;
    EXPECT_NE(retried.find("Idempotent-Replayed: true"), std::string::npos) << retried;
    EXPECT_EQ(first.substr(first.find("\r\n\r\n")), retried.substr(retried.find("\r\n\r\n")));

    // The trail names the front end and the token, the metrics count the calls, and the token
    // itself is nowhere in the log.
    const testsupport::CommandResult events = Admin(server, {"events"});
    EXPECT_NE(events.output.find("api:pms-cloud"), std::string::npos) << events.output;
    const std::string scraped =
        testsupport::Exchange(metrics, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 10s).value_or("");
    EXPECT_NE(
        scraped.find(R"(vorpade_api_requests_total{route="POST /v1/keys",status="201",token="pms-cloud"})"),
        std::string::npos)
        << scraped;
    EXPECT_NE(scraped.find(R"(vorpade_requests_total{frontend="api",type="IssueCard",result="201"})"),
              std::string::npos)
        << scraped;
    EXPECT_NE(scraped.find(R"(vorpade_api_requests_total{route="GET /v1/encoders",status="401"})"),
              std::string::npos);
    EXPECT_EQ(server.Log().find(token.substr(4)), std::string::npos);
    // An encoder id with a line break in the path is nothing the log repeats.
    EXPECT_EQ(server.Log().find("伪"), std::string::npos);
    const testsupport::CommandResult listed = Admin(server, {"api-token", "list"});
    EXPECT_EQ(listed.output.find(token.substr(4)), std::string::npos) << listed.output;

    // A revoked token opens nothing from its next call on.
    ASSERT_EQ(Admin(server, {"api-token", "revoke", "monitor"}).exitStatus, 0);
    const std::string revoked = Curl({"-H", "Authorization: Bearer " + monitor, Base(api) + "/v1/encoders"});
    EXPECT_EQ(revoked.rfind("HTTP/1.1 401", 0), 0u) << revoked;
    EXPECT_EQ(server.Stop(), 0);
}

TEST(ApiEndToEnd, ConcurrentRetriesOfOneKeyMakeExactlyOneCardAndARestartKeepsItsAnswer) {
    const uint16_t api = testsupport::FreePort();
    VorpadeProcess server(ApiServer(api));
    ASSERT_EQ(Admin(server, {"rooms", "set", "1203", "1", "12", "112003"}).exitStatus, 0);
    const std::string token = NewToken(server, "pms-cloud");
    LogOnceItNames(server, "发卡接口在");
    ASSERT_EQ(server.Sim({"feed", "1", "5"}).exitStatus, 0);
    ASSERT_EQ(server.Sim({"delay", "1", "500"}).exitStatus, 0);

    const auto together = Session({"concurrent", Base(api), token, "same-key", "10"});
    ASSERT_EQ(together.exitStatus, 0) << together.output;
    EXPECT_EQ(server.Show()["writes"], "1");

    // The connector's call timed out, the server restarted, the connector retries: the same card.
    const auto issued = Session({"issue", Base(api), token, "before-restart"});
    ASSERT_EQ(issued.exitStatus, 0) << issued.output;
    const std::string body = issued.output.substr(0, issued.output.find('\n'));
    server.Restart();
    LogOnceItNames(server, "发卡接口在");
    const auto retried = Session({"retry", Base(api), token, "before-restart", body});
    EXPECT_EQ(retried.exitStatus, 0) << retried.output;
    EXPECT_EQ(server.Show()["writes"], "2");
}

TEST(ApiEndToEnd, OffTheLoopbackOnlyHttpsAndWrongTokensSlowTheAddress) {
    // Without a certificate it stays off, and says why.
    const uint16_t plain = testsupport::FreePort();
    VorpadeProcess refused(ApiServer(plain, "Bind=0.0.0.0\r\n"));
    EXPECT_NE(
        LogOnceItNames(refused, "发卡接口未启动")
            .find("发卡接口未启动: [Api] Bind=0.0.0.0 不是 127.0.0.1，需要 [Tls] Certificate 和 PrivateKey"),
        std::string::npos)
        << refused.Log();

    testsupport::TempDir certs;
    testsupport::MakeTestCertificates(certs.path());
    const uint16_t api = testsupport::FreePort();
    VorpadeProcess server(ApiServer(api, "Bind=0.0.0.0\r\n[Tls]\r\nCertificate=" + certs.file("server.pem") +
                                             "\r\nPrivateKey=" + certs.file("server.key") + "\r\n"));
    ASSERT_EQ(Admin(server, {"rooms", "set", "1203", "1", "12", "112003"}).exitStatus, 0);
    const std::string token = NewToken(server, "pms-cloud");
    ASSERT_NE(LogOnceItNames(server, "发卡接口在").find("https://0.0.0.0:" + std::to_string(api)),
              std::string::npos)
        << server.Log();
    const std::map<std::string, std::string> ca = {{"API_CA", certs.file("hotel-ca.pem")}};
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    const auto issued = Session({"issue", Base(api, "https"), token, "over-tls"}, ca);
    EXPECT_EQ(issued.exitStatus, 0) << issued.output;
    // Plain HTTP on the HTTPS port gets no answer.
    const std::string plainAnswer =
        testsupport::Exchange(api, "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n", 5s).value_or("");
    EXPECT_EQ(plainAnswer.find("HTTP/1.1 200"), std::string::npos) << plainAnswer;

    const auto locked = Session({"lockout", Base(api, "https")}, ca);
    EXPECT_EQ(locked.exitStatus, 0) << locked.output;
    EXPECT_NE(server.Log().find("发卡接口: 127.0.0.1 的错误令牌过多，等待 1 秒后才再核对"), std::string::npos)
        << server.Log();
}

}  // namespace
