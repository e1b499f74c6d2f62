// The web console of a real vorpade, with a card issued over TCP as a PMS would: a person's
// session in headless Chromium, the lock-out over raw HTTP, and the bind rules with and without
// TLS. Screenshots of each page go to $VORPADE_WEB_SCREENSHOTS when it is set.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/Tls.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::VorpadeProcess;

// The guest name as it reads once the entities in the first test's request are decoded. Written
// unescaped into a page it would run and set window.hostileRan, so a script in the page can tell
// escaping from execution.
constexpr const char* kHostile = "<script>window.hostileRan=1</script>";
// The administrator password of the hotel, set over the installation's published one.
constexpr const char* kPassword = "front-desk-2026";

// The order of the text matters. Password= has no section header of its own, so it belongs to
// whichever section is open where extraIni is added, and it must stay the first line because a
// later test cuts it off. `more` continues under [Web], so a caller's Bind= goes first and any new
// section after it.
VorpadeProcess::Options WebServer(uint16_t webPort, const std::string& more = "") {
    VorpadeProcess::Options options;
    options.extraIni = std::string("Password=") + kPassword +
                       "\r\n[DoorLockOptions]\r\nHotelFlag=12\r\n[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n"
                       "[Database]\r\nCardTrail=1\r\n[Web]\r\nPortNo=" +
                       std::to_string(webPort) + "\r\n" + more;
    return options;
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open. The
// host has to be a dotted IPv4 address, since inet_pton resolves no names.
int Connect(const std::string& host, uint16_t port) {
    // Close-on-exec keeps the socket out of programs the tests start; an inherited copy would hold
    // the connection open after our close.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A missing connection becomes a text that matches no status line, so the caller's comparison
// fails instead of an empty optional being read.
std::string Http(uint16_t port, const std::string& request) {
    return testsupport::Exchange(port, request, 10s).value_or("<no connection>");
}

// The password goes into the form body unencoded, so it may hold only characters that stand for
// themselves there, not & or % or +. Content-Length counts the whole body: "password=zivret" is
// 15.
std::string PostPassword(uint16_t port, const std::string& password) {
    const std::string body = "password=" + password;
    return Http(
        port,
        "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Waits until the log names the console's start (or its refusal).
std::string LogOnceItNames(VorpadeProcess& server, const std::string& text) {
    // At most 100 pauses of 50 ms, about five seconds. Running out is no failure here: the log is
    // returned as it stands and the caller's own check fails and prints it.
    for (int i = 0; i < 100 && server.Log().find(text) == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    return server.Log();
}

TEST(WebConsoleEndToEnd, APersonInABrowserLogsInFindsTheCardFiltersDownloadsAndLogsOut) {
    // The port is picked before the start because it has to be written into the settings the
    // server reads.
    const uint16_t web = testsupport::FreePort();
    VorpadeProcess server(WebServer(web));
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    testsupport::IssueCardRequest issue;
    // Markup has to travel as entities, as a bare < would break the request's XML. Decoded, this
    // is kHostile, the text handed to the browser script.
    issue.guest = "&lt;script&gt;window.hostileRan=1&lt;/script&gt;";
    const std::string reply = server.Request(issue.Xml()).value_or("");
    ASSERT_NE(reply.find("<ResultCode>200</ResultCode>"), std::string::npos) << reply;
    // The address in the log shows that the console is up; a browser started earlier could find
    // the port still closed.
    ASSERT_NE(LogOnceItNames(server, "网页控制台在").find("http://127.0.0.1:" + std::to_string(web)),
              std::string::npos)
        << server.Log();

    testsupport::TempDir downloads;
    const char* shots = std::getenv("VORPADE_WEB_SCREENSHOTS");
    // The arguments are positional, so their order must match the script's. The screenshot
    // directory comes last because it is left out when the variable is unset.
    std::vector<std::string> argv = {
        "/usr/bin/python3", BROWSER_SESSION, "http://127.0.0.1:" + std::to_string(web), kPassword, issue.room,
        kHostile,           downloads.path()};
    if (shots != nullptr) argv.emplace_back(shots);
    const auto browser = testsupport::RunCommand(argv, {}, 180s);
    // Stops the test on failure, since the CSV read below is a product of this session.
    ASSERT_EQ(browser.exitStatus, 0) << browser.output;

    // The CSV of the room filter: UTF-8 with its byte-order mark, the header, the issued card in
    // words, its room as the desk writes it.
    const std::string csv = testsupport::ReadFile(downloads.file("trail.csv"));
    // rfind with position 0 tests for a prefix without searching further. The escape \xBF ends
    // where it should only because the next character is no hex digit.
    EXPECT_EQ(csv.rfind("\xEF\xBB\xBF时间,操作,结果,原因,卡号,房间,", 0), 0u) << csv;
    // Read against the header, the fields are operation, result and an empty reason: a successful
    // issue has none.
    EXPECT_NE(csv.find(",发卡,成功,,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",0-01-101,R-77,"), std::string::npos) << csv;
    EXPECT_NE(server.Log().find("网页控制台: 127.0.0.1 登录"), std::string::npos) << server.Log();
}

TEST(WebConsoleEndToEnd, TheDayPageAndEveryOtherPageFitAPhoneAndPrint) {
    const uint16_t web = testsupport::FreePort();
    VorpadeProcess server(WebServer(web));
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    testsupport::IssueCardRequest issue;
    ASSERT_NE(server.Request(issue.Xml()).value_or("").find("<ResultCode>200</ResultCode>"),
              std::string::npos);
    ASSERT_EQ(server.Sim({"remove", "1"}).exitStatus, 0);
    // The card is gone from the encoder now, so any result code will do; the request only has to
    // be answered. The day then holds a second attempt made under other conditions.
    ASSERT_NE(server.Request(issue.Xml()).value_or("").find("<ResultCode>"), std::string::npos);
    // Called only for the wait. If the console never starts, the browser session below fails and
    // says so.
    LogOnceItNames(server, "网页控制台在");
    const char* shots = std::getenv("VORPADE_WEB_SCREENSHOTS");
    std::vector<std::string> argv = {"/usr/bin/python3", DAY_SESSION,
                                     "http://127.0.0.1:" + std::to_string(web), kPassword};
    if (shots != nullptr) argv.emplace_back(shots);
    const auto browser = testsupport::RunCommand(argv, {}, 180s);
    EXPECT_EQ(browser.exitStatus, 0) << browser.output;
}

TEST(WebConsoleEndToEnd, FiveWrongPasswordsSlowTheAddressAndARebindingHostIsRefused) {
    const uint16_t web = testsupport::FreePort();
    VorpadeProcess server(WebServer(web));
    LogOnceItNames(server, "网页控制台在");
    // Attempts 1 to 4 are plain refusals with 401; the fifth, just below, is the first to be
    // answered with 429.
    for (int i = 1; i < 5; ++i) {
        const std::string answer = PostPassword(web, "wrong" + std::to_string(i));
        EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
    }
    EXPECT_EQ(PostPassword(web, "wrong5").rfind("HTTP/1.1 429", 0), 0u);
    // Within the wait the right password is not even tried; after it, it gets in.
    const std::string locked = PostPassword(web, kPassword);
    // This holds only while the request lands within the one-second wait that the fifth failure
    // began, so nothing slow may be put between the two.
    EXPECT_EQ(locked.rfind("HTTP/1.1 429", 0), 0u) << locked;
    EXPECT_EQ(locked.find("Set-Cookie"), std::string::npos) << locked;
    EXPECT_NE(server.Log().find("网页控制台: 127.0.0.1 连续密码错误，放慢其登录：下一次尝试须等待 1 秒"),
              std::string::npos)
        << server.Log();
    // The one-second wait named in the log, plus 100 ms of margin.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(PostPassword(web, kPassword).rfind("HTTP/1.1 303", 0), 0u);
    // The pages need a session; a name rebound to this machine gets nothing at all.
    EXPECT_EQ(Http(web, "GET /trail HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").rfind("HTTP/1.1 303", 0), 0u);
    // Same connection address as the line above, only the Host differs: the refusal comes from the
    // name and precedes the redirect a request without a session would get.
    EXPECT_EQ(Http(web, "GET /trail HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 421", 0), 0u);
}

TEST(WebConsoleEndToEnd, ThePublishedPasswordOpensNothingUntilVorpadePasswdSetsAnother) {
    const uint16_t web = testsupport::FreePort();
    VorpadeProcess::Options options = WebServer(web);
    options.program = "vorpaded";
    // Drops everything through the first line break, so the text now begins at [DoorLockOptions].
    // This relies on WebServer putting the password first.
    options.extraIni = options.extraIni.substr(options.extraIni.find("\r\n") + 2);  // no Password of its own
    VorpadeProcess server(options);
    EXPECT_NE(LogOnceItNames(server, "初始密码").find("管理员密码仍是安装时的初始密码"), std::string::npos)
        << server.Log();
    const std::string refused = PostPassword(web, "zivret");
    // 403 rather than 401: the password is recognised but not accepted. Once another is set, the
    // same word is merely wrong and gets 401, as the last check shows.
    EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0u) << refused;
    EXPECT_EQ(refused.find("Set-Cookie"), std::string::npos);
    EXPECT_NE(Http(web, "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").find("vorpade-passwd"),
              std::string::npos);
    const auto check = testsupport::RunCommand(
        {testsupport::BinPath("vorpaded"), "--check-config", "--data", server.home().path()});
    EXPECT_EQ(check.exitStatus, 1) << check.output;
    EXPECT_NE(check.output.find("vorpade-passwd"), std::string::npos) << check.output;

    // Set on the running server: the next login takes the new password.
    const auto passwd = [&](const std::string& input) {
        // The doubled backslash reaches the shell as \n, which printf turns into line breaks, so
        // the tool reads the password and its repetition as two lines. The input is both a quoted
        // shell word and a printf format, so it must hold no quote or percent sign. The exit
        // status is that of vorpade-passwd, the last command of the pipe.
        return testsupport::RunCommand({"/bin/bash", "-c",
                                        "printf '" + input + "' | " + testsupport::BinPath("vorpade-passwd") +
                                            " --data '" + server.home().path() + "'"});
    };
    // Two entries that differ are refused, and so is the published password even when repeated
    // correctly.
    EXPECT_EQ(passwd("new-secret-1\\nnew-secret-2\\n").exitStatus, 1);
    EXPECT_EQ(passwd("zivret\\nzivret\\n").exitStatus, 1);
    const auto changed = passwd("new-secret-1\\nnew-secret-1\\n");
    EXPECT_EQ(changed.exitStatus, 0) << changed.output;
    // The new password must not appear in the settings file as plain text.
    EXPECT_EQ(testsupport::ReadFile(server.home().file("Option.ini")).find("new-secret-1"),
              std::string::npos);
    EXPECT_EQ(PostPassword(web, "new-secret-1").rfind("HTTP/1.1 303", 0), 0u);
    EXPECT_EQ(PostPassword(web, "zivret").rfind("HTTP/1.1 401", 0), 0u);
}

TEST(WebConsoleEndToEnd, AnotherAddressNeedsTheTlsFilesAndThenSpeaksHttpsOnly) {
    // Without [Tls] files: one log line, no console, the listener serves on.
    {
        const uint16_t web = testsupport::FreePort();
        VorpadeProcess server(WebServer(web, "Bind=127.0.0.2\r\n"));
        EXPECT_NE(LogOnceItNames(server, "网页控制台未启动")
                      .find("Bind=127.0.0.2 不是 127.0.0.1，需要 [Tls] Certificate"),
                  std::string::npos)
            << server.Log();
        // A refused start must leave nothing listening on that address; with -1 there is also no
        // descriptor to close.
        EXPECT_EQ(Connect("127.0.0.2", web), -1);
        EXPECT_NE(server.Request("<DoorRequest type=\"ReadCard\"/>").value_or("").find("<DoorResponse>"),
                  std::string::npos);
    }
    // With them: HTTPS, and the session cookie is Secure.
    testsupport::TempDir certs;
    // The certificate is self-signed, so the client below is given the same web.pem. The commands
    // are chained with &&, so a failure in any of them shows in the exit status.
    const auto made = testsupport::RunCommand(
        {"/bin/bash", "-c",
         "cd '" + certs.path() +
             "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=console -keyout web.key -out "
             "web.pem 2>/dev/null && chmod 600 web.key"});
    ASSERT_EQ(made.exitStatus, 0) << made.output;
    const uint16_t web = testsupport::FreePort();
    VorpadeProcess server(WebServer(web, "Bind=127.0.0.2\r\n[Tls]\r\nCertificate=" + certs.file("web.pem") +
                                             "\r\nPrivateKey=" + certs.file("web.key") + "\r\n"));
    ASSERT_NE(LogOnceItNames(server, "网页控制台在").find("https://127.0.0.2:" + std::to_string(web)),
              std::string::npos)
        << server.Log();

    // One point in time, not a span per call: handshake, write and reads share the ten seconds.
    const auto deadline = platform::TlsSession::Clock::now() + 10s;
    const auto https = [&](const std::string& request) {
        const int fd = Connect("127.0.0.2", web);
        // ASSERT_GE would not compile here, as it returns without a value and this lambda returns
        // a string.
        EXPECT_GE(fd, 0);
        std::string all;
        {
            // The inner block destroys the session before the descriptor it works on is closed.
            platform::TlsSession client(platform::TlsContext::Client({"", "", certs.file("web.pem")}), fd,
                                        false);
            EXPECT_EQ(client.Handshake(deadline), platform::TlsSession::Result::Ok) << client.Error();
            EXPECT_EQ(client.Write(request, deadline), platform::TlsSession::Result::Ok);
            std::string bytes;
            while (client.Read(bytes, deadline) == platform::TlsSession::Result::Ok) all += bytes;
        }
        ::close(fd);
        return all;
    };
    const std::string body = std::string("password=") + kPassword;
    // Built by hand because PostPassword speaks plain HTTP.
    const std::string login = https(
        "POST /login HTTP/1.1\r\nHost: 127.0.0.2\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(login.rfind("HTTP/1.1 303", 0), 0u) << login;
    EXPECT_NE(login.find("HttpOnly; SameSite=Strict; Secure"), std::string::npos) << login;
    // Plain HTTP on the HTTPS port gets no page.
    const int plain = Connect("127.0.0.2", web);
    ASSERT_GE(plain, 0);
    const std::string request = "GET /login HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(plain, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Only a page is ruled out: an error reply, a bare close or silence for five seconds would all
    // pass.
    EXPECT_EQ(testsupport::ReadUntilClosed(plain, 5s).find("HTTP/1.1 200"), std::string::npos);
    ::close(plain);
}

}  // namespace
