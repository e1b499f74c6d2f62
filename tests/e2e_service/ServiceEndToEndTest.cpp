// vorpade --service, offscreen and without any window, and vorpaded, the server without Qt, as
// systemd runs them: readiness and stopping reported on a notification socket, SIGTERM, a port
// already in use, the interface kinds, the data directory option, and the health and metrics
// endpoint.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::VorpadeProcess;

// Runs the real programs as child processes and judges them from outside: by their replies, exit
// status, stderr, log, HTTP figures and the state of a simulated encoder. A test fills
// VorpadeProcess::Options, often starting from Service(), and constructing the VorpadeProcess
// starts the program. Requests and simulator commands then drive it, and Stop() gives the exit
// status. Whatever the program needs, such as its settings, the notification socket or files in
// its home, has to be in place before that construction. Checks on the live process come before
// Stop(), and checks on what it did while stopping come after.
const char kRead[] = "<DoorRequest type=\"ReadCard\"/>";

// The socket systemd listens on for sd_notify datagrams, played by the test.
class NotifySocket {
public:
    NotifySocket() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Zeroed so that the name in sun_path ends at its first NUL although bind is given the
        // size of the whole structure.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_ = dir_.file("notify");
        // The copy is bounded by sun_path, so the temporary directory's path must be short enough
        // to fit: path() hands out the uncut string, and both must name the same socket.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("bind");
    }
    ~NotifySocket() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return path_; }
    // The next datagram, or nullopt when none came within `timeout`.
    std::optional<std::string> Receive(std::chrono::milliseconds timeout = 20s) const {
        pollfd p{fd_, POLLIN, 0};
        // Zero means the time ran out and a negative value an error; both count as no datagram.
        // With a timeout of 0 ms this only looks at what is already queued.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        char buffer[4096];
        // One recv takes exactly one datagram, so two notifications are not run together; anything
        // past 4096 bytes of it would be dropped.
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    testsupport::TempDir dir_;
    std::string path_;
    int fd_ = -1;
};

bool Contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// Puts --service first and the extra arguments after it, so Service({"--data", dir}) runs with
// "--service --data dir". All other options keep their defaults for the test to change.
VorpadeProcess::Options Service(std::vector<std::string> extraArgs = {}) {
    VorpadeProcess::Options options;
    options.args = {"--service"};
    options.args.insert(options.args.end(), extraArgs.begin(), extraArgs.end());
    return options;
}

// Both windowless programs: the desk program with --service and the server without Qt.
class WindowlessServer : public ::testing::TestWithParam<const char*> {};

// The mapped files of a running process that belong to Qt.
std::vector<std::string> QtLibrariesMappedBy(int pid) {
    std::vector<std::string> found;
    // The maps entry exists only while the process runs, so this has to be called before the
    // server is stopped. A library mapped in several segments gives several lines, which does no
    // harm as the caller expects none.
    std::istringstream maps(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        if (Contains(line, "libQt")) found.push_back(line);
    }
    return found;
}

TEST_P(WindowlessServer, TellsSystemdWhenReadyServesAndStopsInOrderOnSigterm) {
    NotifySocket notify;
    auto options = Service();
    options.program = GetParam();
    options.env["NOTIFY_SOCKET"] = notify.path();
    // The harness must not wait for the port here: the READY datagram alone has to tell when
    // requests can be sent.
    options.waitForListener = false;
    // A TLS port without its files stays off with a line the log has and the window's memo shows.
    const std::string tlsPort = std::to_string(testsupport::FreePort());
    options.extraIni = "[Tls]\r\nPortNo=" + tlsPort + "\r\n";
    VorpadeProcess server(options);

    const std::optional<std::string> ready = notify.Receive();
    // An assertion that ends the test, because the next line dereferences the datagram.
    ASSERT_TRUE(ready) << server.Output();
    EXPECT_TRUE(Contains(*ready, "READY=1")) << *ready;
    // Ready means bound: a request right after the datagram is served.
    server.Sim({"put", "1", "blank"});
    const auto reply = server.Request(kRead);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(Contains(*reply, "<ResultCode>200</ResultCode>")) << *reply;
    // Only vorpaded promises to be free of Qt; the desk program is run by this same test and is
    // left out of the check.
    if (options.program == "vorpaded") {
        EXPECT_EQ(QtLibrariesMappedBy(server.process().pid()), std::vector<std::string>{});
    }

    EXPECT_EQ(server.Stop(), 0);
    // The socket keeps the datagram queued, so it can be read after the process has ended. It must
    // be the very next one after READY=1: another notification in between would fail the test.
    const std::optional<std::string> stopping = notify.Receive(5s);
    ASSERT_TRUE(stopping);
    EXPECT_TRUE(Contains(*stopping, "STOPPING=1")) << *stopping;
    EXPECT_EQ(server.Show()["open"], "0");  // the encoder port was closed on the way out

    // The memo's lines and every log entry reach stderr as UTF-8; the daily log stays as it was.
    const std::string output = server.Output();
    testsupport::ExpectInOrder(output, {"门锁接口监听服务器已经启动...", "收到消息: \n" + std::string(kRead),
                                        "读卡成功", "接口监听服务器已经停止。"});
    // Each line once: the journal takes stderr, and the log's copy there is the memo's too.
    const std::string tlsOff = "TLS 端口 " + tlsPort + " 未启动";
    const std::size_t first = output.find(tlsOff);
    EXPECT_NE(first, std::string::npos) << output;
    // The search resumes one character after the first hit, so any second copy is found. If there
    // was no first hit, npos + 1 wraps to 0 and the whole text is searched again, again finding
    // nothing.
    EXPECT_EQ(output.find(tlsOff, first + 1), std::string::npos) << output;
    // The log keeps the "\r\n" inside the entry, whereas the copy on stderr checked above has a
    // plain "\n".
    testsupport::ExpectInOrder(server.Log(), {"端口打开成功: COM1", "收到消息: \r\n" + std::string(kRead)});
}

INSTANTIATE_TEST_SUITE_P(Programs, WindowlessServer, ::testing::Values("vorpade", "vorpaded"));

TEST(ServiceEndToEnd, PortInUseEndsTheServiceWithStatusOneAndTheReason) {
    // Started before the second copy and kept alive to the end of the test, so that its port is
    // really taken.
    VorpadeProcess first;
    NotifySocket notify;
    auto options = Service();
    options.env["NOTIFY_SOCKET"] = notify.path();
    options.waitForListener = false;
    options.portKey = "ScanPortNo";  // the free port goes elsewhere; the listener takes the first copy's
    options.extraIni = "DoorlockPortNo=" + std::to_string(first.port()) + "\r\n";
    VorpadeProcess second(options);

    EXPECT_EQ(second.process().Wait(20s), 1) << second.Output();
    // The process has already exited, so a datagram it sent would be queued by now and no waiting
    // is needed.
    EXPECT_FALSE(notify.Receive(0ms)) << "no READY for a service without a listener";
    EXPECT_TRUE(Contains(second.Output(), "Could not bind socket. Address and port are already in use."))
        << second.Output();
    EXPECT_TRUE(Contains(second.Log(), "Could not bind socket. Address and port are already in use."));
    EXPECT_TRUE(first.Request(kRead));  // the first copy serves on
}

TEST(ServiceEndToEnd, RefusesAPeerOutsideAllowedPeersAsTheWindowDoes) {
    auto options = Service();
    options.extraIni = "AllowedPeers=10.0.0.0/8\r\n";
    VorpadeProcess server(options);
    const std::optional<std::string> reply = server.Request(kRead);
    // Both a closed connection without a reply and a reply that is no DoorResponse pass. The
    // message dereferences the reply only when the check fails, and then there is one.
    EXPECT_FALSE(reply && Contains(*reply, "DoorResponse")) << *reply;
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_TRUE(Contains(server.Log(), "拒绝来自 127.0.0.1 的连接")) << server.Log();
    // The refusal comes before the request is taken in, so the log has no entry for a received
    // message.
    EXPECT_FALSE(Contains(server.Log(), "收到消息")) << server.Log();
}

TEST(ServiceEndToEnd, OtherKindsServeTheirPortWithoutAProviderAndLeaveTheEncoderAlone) {
    // The reply is only a fragment that the server's answer must contain, not the full text.
    struct Case {
        std::string kind, portKey, request, reply;
    };
    const std::vector<Case> cases = {
        {"police", "PolicePortNo", "<PoliceRequest/>", "<PoliceResponse></PoliceResponse>"},
        {"member", "MemberPortNo", "<MemberRequest type=\"ReadMemberCard\"><a/><b>1</b></MemberRequest>",
         "<ResultCode>500</ResultCode><ResultMessage>读卡失败</ResultMessage>"},
    };
    for (const Case& c : cases) {
        // Two kinds, each as a service and with its window, make four runs; `what` names the
        // failing one in the messages.
        for (const bool service : {true, false}) {
            const std::string what = c.kind + (service ? " service" : " window");
            VorpadeProcess::Options options;
            options.args = {"--kind", c.kind};
            if (service) options.args.push_back("--service");
            // Puts the harness's free port under the key this kind listens on, so that Request
            // reaches the right listener.
            options.portKey = c.portKey;
            VorpadeProcess server(options);
            const auto reply = server.Request(c.request);
            ASSERT_TRUE(reply) << what;
            EXPECT_TRUE(Contains(*reply, c.reply)) << what << ": " << *reply;
            EXPECT_EQ(server.Stop(), 0) << what;
            // "opens" tells whether the port was opened at any time in the run, so it still holds
            // after Stop(), unlike "open", which gives the present state.
            EXPECT_EQ(server.Show()["opens"], "0") << what << ": the encoder port was never opened";
        }
    }
}

TEST(ServiceEndToEnd, DataOptionWinsOverVorpadeHome) {
    testsupport::TempDir data;
    const uint16_t port = testsupport::FreePort();
    // The server reads this Option.ini and not the one in its home, so the port is written here by
    // hand, and the test waits for and asks that port itself.
    testsupport::WriteFile(data.file("Option.ini"),
                           "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) + "\r\n");
    auto options = Service({"--data", data.path()});
    options.waitForListener = false;
    VorpadeProcess server(options);
    ASSERT_TRUE(testsupport::WaitForPort(port)) << server.Output();
    ASSERT_TRUE(testsupport::PmsRequest(port, kRead));
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_TRUE(server.Log().empty()) << "nothing in $VORPADE_HOME";
    EXPECT_TRUE(testsupport::FileExists(data.file("Client.db")));
    bool logged = false;
    for (const auto& entry : std::filesystem::directory_iterator(data.path())) {
        // The daily log is named after its date, so it is found by its extension.
        if (entry.path().extension() == ".LOG")
            logged = Contains(testsupport::ReadAnsiFile(entry.path()), "收到消息: ");
    }
    EXPECT_TRUE(logged);
}

// GET on 127.0.0.1:port: status and body, or nullopt when nothing answered.
std::optional<std::pair<int, std::string>> Get(uint16_t port, const std::string& path,
                                               const char* host = "127.0.0.1") {
    httplib::Client client(host, port);
    client.set_connection_timeout(5);
    auto result = client.Get(path.c_str());
    // Only a failed exchange gives nullopt. An error status such as 404 or 503 is an answer and
    // comes back with its body.
    if (!result) return std::nullopt;
    return std::make_pair(result->status, result->body);
}

TEST(ServiceEndToEnd, HealthAndMetricsOnTheLoopbackAddressOnly) {
    const uint16_t metricsPort = testsupport::FreePort();
    auto options = Service();
    options.extraIni = "MetricsPort=" + std::to_string(metricsPort) + "\r\n";
    VorpadeProcess server(options);

    // The listener reports itself up just after its port accepts: a slow machine may ask between.
    auto health = Get(metricsPort, "/health");
    // Tries again only on 503, at most 50 times 100 ms, about 5 seconds. No answer at all ends the
    // loop at once and fails the comparison below.
    for (int i = 0; i < 50 && health && health->first == 503; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        health = Get(metricsPort, "/health");
    }
    EXPECT_EQ(health, std::make_pair(200, std::string("正常\n")));
    server.Sim({"put", "1", "blank"});
    ASSERT_TRUE(server.Request(kRead));
    // A type the server does not know is counted under "other" with the result "none", so a client
    // cannot add label values of its own; the figure is checked below.
    server.Request("<DoorRequest type=\"Nonsense\"/>");  // no reply

    const auto metrics = Get(metricsPort, "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->first, 200);
    // The newline at the end of each line is part of the match: without it, a count of 1 would
    // also match 10 or 12. The counts hold because exactly one ReadCard and one unknown request
    // were sent before.
    for (const char* line : {
             "vorpade_info{kind=\"doorlock\"} 1\n",
             "vorpade_listener_up 1\n",
             "vorpade_requests_total{type=\"ReadCard\",result=\"200\"} 1\n",
             "vorpade_requests_total{type=\"other\",result=\"none\"} 1\n",
             "vorpade_replies_not_sent_total 0\n",
             "vorpade_request_duration_seconds_bucket{type=\"ReadCard\",le=\"+Inf\"} 1\n",
             "vorpade_request_duration_seconds_count{type=\"ReadCard\"} 1\n",
             "vorpade_encoder_open{encoder=\"COM1\"} 1\n",
             "vorpade_encoder_calls_total{encoder=\"COM1\",operation=\"connect\",result=\"ok\"} 1\n",
             "vorpade_encoder_calls_total{encoder=\"COM1\",operation=\"read\",result=\"ok\"} 1\n",
             "vorpade_card_counter 1\n",
         }) {
        EXPECT_TRUE(Contains(metrics->second, line)) << line << "\n" << metrics->second;
    }
    EXPECT_EQ(Get(metricsPort, "/nothing")->first, 404);
    EXPECT_FALSE(Get(metricsPort, "/health", "127.0.0.2")) << "bound to 127.0.0.1 only";
    EXPECT_EQ(server.Stop(), 0);
}

TEST(ServiceEndToEnd, EveryEncoderHasItsOwnFigures) {
    const uint16_t metricsPort = testsupport::FreePort();
    auto options = Service();
    // The request names the encoder "back", the simulator knows it as number 2, and the metrics
    // label it by its port, COM2.
    options.extraIni =
        "MetricsPort=" + std::to_string(metricsPort) + "\r\n[Encoders]\r\n1=COM1\r\nback=COM2\r\n";
    VorpadeProcess server(options);
    server.Sim({"put", "2", "blank"});
    ASSERT_TRUE(server.Request("<DoorRequest type=\"ReadCard\" encoder=\"back\"/>"));
    const auto metrics = Get(metricsPort, "/metrics");
    ASSERT_TRUE(metrics);
    for (const char* line : {
             "vorpade_encoder_open{encoder=\"COM1\"} 1\n",
             "vorpade_encoder_open{encoder=\"COM2\"} 1\n",
             "vorpade_encoder_calls_total{encoder=\"COM2\",operation=\"connect\",result=\"ok\"} 1\n",
             "vorpade_encoder_calls_total{encoder=\"COM2\",operation=\"read\",result=\"ok\"} 1\n",
         }) {
        EXPECT_TRUE(Contains(metrics->second, line)) << line << "\n" << metrics->second;
    }
    // The text stops before the result label, so a read on COM1 with any outcome fails this.
    EXPECT_FALSE(Contains(metrics->second, "encoder=\"COM1\",operation=\"read\""));
    EXPECT_EQ(server.Stop(), 0);
}

TEST(ServiceEndToEnd, HealthNamesAClosedEncoder) {
    const uint16_t metricsPort = testsupport::FreePort();
    auto options = Service();
    options.attachEncoder = false;
    // No probe: the port that did not open is what /health names.
    options.extraIni = "MetricsPort=" + std::to_string(metricsPort) + "\r\n[Encoders]\r\nProbeSeconds=0\r\n";
    VorpadeProcess server(options);
    // A missing encoder does not keep the service from starting: it runs, and answers 503 with the
    // port's name.
    EXPECT_EQ(Get(metricsPort, "/health"), std::make_pair(503, std::string("读卡器端口未打开: COM1\n")));
    const auto metrics = Get(metricsPort, "/metrics");
    ASSERT_TRUE(metrics);
    // The closed encoder stays in the figures with the value 0 and does not drop out of them.
    EXPECT_TRUE(Contains(metrics->second, "vorpade_encoder_open{encoder=\"COM1\"} 0\n")) << metrics->second;
}

// An encoder unplugged while nothing is asked of it shows within seconds, and so does its return.
TEST(ServiceEndToEnd, AnEncoderUnpluggedWithoutTrafficShowsAndComesBack) {
    const uint16_t metricsPort = testsupport::FreePort();
    auto options = Service();
    options.extraIni = "MetricsPort=" + std::to_string(metricsPort) + "\r\n[Encoders]\r\nProbeSeconds=1\r\n";
    VorpadeProcess server(options);
    // Asks every 100 ms for up to 15 seconds and returns the last answer, matching or not, so that
    // a failed comparison shows what /health really said.
    const auto healthBecomes = [&](int status) {
        std::optional<std::pair<int, std::string>> health;
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
             std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
            health = Get(metricsPort, "/health");
            if (health && health->first == status) break;
        }
        return health;
    };
    // The encoder must first be seen working, so that the 503 after the detach is a change the
    // probe found and not a leftover of the start.
    EXPECT_EQ(healthBecomes(200), std::make_pair(200, std::string("正常\n")));
    ASSERT_EQ(server.Sim({"detach", "1"}).exitStatus, 0);
    // The wording differs from that for a port that did not open: here the port opened and the
    // encoder behind it stopped answering.
    EXPECT_EQ(healthBecomes(503), std::make_pair(503, std::string("读卡器不应答: COM1（编码器未连接）\n")));
    // With no answer the body becomes an empty string, so the check fails in the ordinary way
    // instead of reading an empty optional.
    EXPECT_TRUE(Contains(Get(metricsPort, "/metrics").value_or(std::make_pair(0, std::string())).second,
                         "vorpade_encoder_open{encoder=\"COM1\"} 0\n"));
    ASSERT_EQ(server.Sim({"attach", "1"}).exitStatus, 0);
    EXPECT_EQ(healthBecomes(200), std::make_pair(200, std::string("正常\n")));
    EXPECT_EQ(server.Stop(), 0);
    testsupport::ExpectInOrder(server.Log(),
                               {"读卡器 1（COM1）不应答: 编码器未连接", "读卡器 1（COM1）已恢复应答"});
    EXPECT_EQ(server.Show()["beeps"], "1");  // the connect's beep: a probe never beeps
}

// Under a low file limit, a flood of idle connections to the metrics port leaves the door-lock
// listener its descriptors, and /health still answers.
TEST(ServiceEndToEnd, AFloodOnTheMetricsPortTakesNothingTheListenerNeeds) {
    const uint16_t metricsPort = testsupport::FreePort();
    VorpadeProcess::Options options;
    options.program = "vorpaded";
    // Sets the soft and the hard limit to 64 descriptors for the server alone; the test process,
    // which holds the flood's sockets, keeps its own limit. The "--" ends prlimit's options, and
    // the server's command line follows.
    options.launcher = {"/usr/bin/prlimit", "--nofile=64:64", "--"};
    options.extraIni = "MetricsPort=" + std::to_string(metricsPort) + "\r\n";
    VorpadeProcess server(options);
    server.Sim({"put", "1", "blank"});

    std::vector<int> flood;
    for (int i = 0; i < 150; ++i) {
        const int fd = testsupport::ConnectLoopback(metricsPort);
        if (fd >= 0) flood.push_back(fd);
    }
    // More connections than the server may have descriptors, otherwise the flood would not put the
    // limit to the test.
    EXPECT_GT(flood.size(), 64u);
    for (int i = 0; i < 3; ++i) {
        const auto reply = server.Request(kRead);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(Contains(*reply, "<ResultCode>200</ResultCode>")) << *reply;
    }
    EXPECT_EQ(Get(metricsPort, "/health"), std::make_pair(200, std::string("正常\n")));
    // Closed only now, since the requests and the health check above have to succeed while the
    // flood is still open.
    for (int fd : flood) ::close(fd);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_FALSE(Contains(server.Log(), "接受连接失败")) << server.Log();
}

// Old daily logs go at start only when KeepLogDays asks for it, in the desk program and the
// server alike; other files of the data directory stay.
TEST(ServiceEndToEnd, KeepLogDaysDeletesOldDailyLogsAtStart) {
    // `deleted` says whether the old logs should be gone; the case without KeepLogDays expects
    // them to stay.
    struct Case {
        std::string program;
        std::string extraIni;
        bool deleted;
    };
    const std::vector<Case> cases = {
        {"vorpaded", "KeepLogDays=30\r\n", true},
        {"vorpade", "KeepLogDays=30\r\n", true},
        {"vorpaded", "", false},
    };
    const std::vector<std::string> old = {"20200101.LOG", "20200102.LOG"};
    for (const Case& c : cases) {
        VorpadeProcess::Options options;
        options.program = c.program;
        options.extraIni = c.extraIni;
        // Runs before the program starts, as the deletion happens at start and would miss files
        // written later.
        options.beforeStart = [&](const testsupport::TempDir& home) {
            for (const std::string& name : old) {
                testsupport::WriteFile(home.file(name), "x");
                // Sets the files back 400 days, well past the 30 days to keep, so that their age
                // on disk agrees with the dates in their names.
                std::filesystem::last_write_time(
                    home.file(name),
                    std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400));
            }
            // Has a date for a name but another extension, so it must survive in every case.
            testsupport::WriteFile(home.file("20200103.txt"), "x");
        };
        VorpadeProcess server(options);
        for (const std::string& name : old)
            EXPECT_EQ(testsupport::FileExists(server.home().file(name)), !c.deleted)
                << c.program << " " << name;
        EXPECT_TRUE(testsupport::FileExists(server.home().file("20200103.txt")));
        // The 2 is the number of names in `old`: the text file is not counted. Without the setting
        // the line must be absent.
        EXPECT_EQ(Contains(server.Log(), "日志保留 30 天: 已删除 2 个旧日志文件"), c.deleted)
            << c.program << "\n"
            << server.Log();
        EXPECT_EQ(server.Stop(), 0);
    }
}

}  // namespace
