#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// A fresh temporary directory, removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // With a trailing "/".
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
uint16_t FreePort();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
// CP936 file contents as UTF-8.
std::string ReadAnsiFile(const std::string& path);

// Fails the test unless every entry stands in the log, in this order.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& entries);

// Rows of a query on a database file, every column as text ("NULL" for NULL).
std::vector<std::vector<std::string>> QueryDb(const std::string& path, const std::string& sql);

// Full path of a program or library in the build's bin folder.
std::string BinPath(const std::string& name);

struct CommandResult {
    int exitStatus = -1;  // exit code, or 128 + signal
    std::string output;   // stdout and stderr together
};
// Runs a program to its end with extra environment variables; stdin is /dev/null.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = 60s);

// A hotel's certificates, made with the openssl tool in `dir` (NAME.pem and NAME.key, keys mode
// 0600): the CAs "hotel-ca" and "other-ca"; signed by hotel-ca, "server" (CN vorpade-server,
// names localhost and 127.0.0.1), "desk" (CN FRONT-1, front-1.hotel.lan), "pms" (CN pms-fias,
// names localhost and 127.0.0.1) and "elsewhere" (CN elsewhere, elsewhere.hotel.lan only);
// signed by other-ca, "stranger" (CN FRONT-9). Fails the test when the tool fails.
void MakeTestCertificates(const std::string& dir);

// A child process that is killed (SIGKILL) and reaped at the end of the scope if still running.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& outputFile = "/dev/null");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void Signal(int signal);
    // Exit status (code, or 128 + signal), or nullopt when still running after `timeout`.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    bool Running();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs cardenc-sim on the simulated encoder in `simDir`.
CommandResult RunSim(const std::string& simDir, const std::vector<std::string>& args);
// `cardenc-sim show PORT` as a key -> value map.
std::map<std::string, std::string> SimShow(const std::string& simDir, int port = 1);

// True once something accepts connections on 127.0.0.1:port.
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout = 20s);

// Everything the peer sends on `fd` until it closes the connection, or until `timeout` passes;
// `closed` (when given) tells which of the two ended the read.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout = 30s, bool* closed = nullptr);

// A connection to 127.0.0.1:port, or -1.
int ConnectLoopback(uint16_t port);
// GET `path` on 127.0.0.1:port over HTTP/1.0: the whole response (status line, headers, body), or
// nullopt when nothing answered.
std::optional<std::string> HttpGet(uint16_t port, const std::string& path);

// Connects to 127.0.0.1:port, sends `bytes` as they are, then reads until the server closes
// the connection (or `timeout` passes). Gives nullopt when the connection failed.
std::optional<std::string> Exchange(uint16_t port, const std::string& bytes,
                                    std::chrono::milliseconds timeout = 30s);
// The PMS wire format: text + one NUL; gives what came back (reply bytes incl. the NUL).
std::optional<std::string> PmsRequest(uint16_t port, const std::string& text,
                                      std::chrono::milliseconds timeout = 30s);

// An IssueCard request as a PMS sends it: eleven children, read by position (their names are free).
struct IssueCardRequest {
    std::string attributes;  // after type="IssueCard", as it stands: ` encoder="2"`
    std::string requestId = "1";
    std::string registerId = "R-77";
    std::string building = "0";
    std::string floor = "01";
    std::string room = "001101";
    std::string guest = "张三";  // XML text as it stands
    std::string inDate = "2026-01-10", inTime = "14:00:00";
    std::string outDate = "2026-01-12", outTime = "12:00:00";
    std::string copy = "0";
    std::string Xml() const;
};

// A vorpade started like the README does, but in a temporary home and encoder folder and on
// a free port, under the Qt offscreen platform. Option.ini is written before the start with
// the port and the given extra lines (complete "[Section]\nKey=Value" text, UTF-8).
class VorpadeProcess {
public:
    struct Options {
        std::string extraIni;       // appended to Option.ini
        bool attachEncoder = true;  // false: the simulated encoder is detached
        bool waitForListener = true;
        std::map<std::string, std::string> env;
        std::string program = "vorpade";         // or vorpaded, the windowless server
        std::vector<std::string> args;           // command-line arguments of the program
        std::string portKey = "DoorlockPortNo";  // the [SysOption] key the free port goes to
        std::vector<std::string> launcher;       // a command that runs the program, e.g. prlimit
        std::function<void(const TempDir& home)> beforeStart;  // puts files into the home first
    };
    VorpadeProcess();
    explicit VorpadeProcess(Options options);
    ~VorpadeProcess();

    uint16_t port() const { return port_; }
    const TempDir& home() const { return home_; }
    std::string simDir() const { return home_.path() + "encoder"; }
    ChildProcess& process() { return *process_; }

    std::optional<std::string> Request(const std::string& text) { return PmsRequest(port_, text); }
    // What the process wrote to stdout and stderr so far.
    std::string Output() const;
    // The daily log as UTF-8 (all .LOG files of the home, concatenated).
    std::string Log() const;
    // Runs cardenc-sim against this process's encoder folder.
    CommandResult Sim(const std::vector<std::string>& args) const;
    // `cardenc-sim show 1` as a key -> value map.
    std::map<std::string, std::string> Show(int port = 1) const;
    // SIGTERM and wait; gives the exit status.
    std::optional<int> Stop(std::chrono::milliseconds timeout = 20s);
    // Stops the program and starts it again on the same home, port and encoder folder.
    void Restart();

private:
    void Launch();

    TempDir home_;
    uint16_t port_;
    std::vector<std::string> argv_;
    std::map<std::string, std::string> env_;
    bool waitForListener_ = true;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace testsupport
