/*
 * Supplies tests with temporary directories, ports, sockets, child processes and a complete
 * server. A VorpadeProcess picks a port, writes Option.ini, prepares the simulator directory and
 * then launches the program, whose output is kept in the same home. Requests travel over loopback
 * sockets and are read until the peer closes, while simulator commands run as separate processes
 * on the directory the server uses. Waits are measured on the steady clock, so setting the system
 * time does not change them. A child's exit status is stored when it is reaped, because waitpid
 * reports it only once.
 */
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/AnsiCodec.h"
#include "platform/WriteAll.h"

namespace fs = std::filesystem;

namespace testsupport {

// Each search starts behind the previous match, so an entry listed twice must occur twice in the
// log. Only the first missing entry is reported, since the position for later ones would be
// meaningless.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& entries) {
    std::size_t at = 0;
    for (const std::string& entry : entries) {
        const std::size_t found = log.find(entry, at);
        if (found == std::string::npos) {
            ADD_FAILURE() << "log lacks \"" << entry << "\" (in this order); log:\n" << log;
            return;
        }
        at = found + entry.size();
    }
}

std::vector<std::vector<std::string>> QueryDb(const std::string& path, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    // Opening read-only makes a missing file a test failure instead of creating an empty database.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually returns a handle even when opening fails, and that handle has to be
        // closed as well.
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << path;
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db);
    } else {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                // SQLite returns a null pointer for an SQL NULL, from which no string may be
                // built, so the word NULL takes its place.
                const unsigned char* text = sqlite3_column_text(stmt, i);
                row.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
            }
            rows.push_back(std::move(row));
        }
    }
    // The statement must be finalized before the connection closes, or sqlite3_close refuses with
    // SQLITE_BUSY. Finalizing the null statement left by a failed prepare does nothing.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vorpade-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of the
    // string.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The closing slash lets callers append a file name directly.
    path_ = pattern + "/";
}

TempDir::~TempDir() {
    // The error_code overloads report file-system errors here; an exception leaving a destructor
    // would end the test program.
    std::error_code ec;
    // A test may have made parts read-only; give write access back before removing.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A directory is entered only by the next increment, after its owner access has been
        // restored here.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// A port below the kernel's ephemeral range (32768 and up): a port the kernel picks for us would
// also be handed out as the local port of another test's outgoing connections, which may take it
// before the server under test binds it.
uint16_t FreePort() {
    // The process id is mixed into the seed to keep test programs that run side by side from
    // drawing the same ports.
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<uint16_t>(pick(random));
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        // This bind is only a probe. The socket never listens and is closed at once, which gives
        // the port back for the server under test.
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free port found");
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool FileExists(const std::string& path) {
    return fs::exists(path);
}

// Converts to UTF-8 because the tests write their expected Chinese texts in that encoding.
std::string ReadAnsiFile(const std::string& path) {
    return platform::AnsiToUtf8(ReadFile(path));
}

std::string BinPath(const std::string& name) {
    return std::string(VORPADE_BIN_DIR) + "/" + name;
}

namespace {

// Starts argv[0] with the inherited environment as changed by env. The program must be given as a
// path, since execve does not search PATH. A negative outFd leaves standard output and error as
// the parent has them.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int outFd) {
    // Everything the child needs is made before the fork: until exec, a child of a process with
    // threads may make async-signal-safe calls only (another thread may have held the allocator's
    // lock at the fork, and the child would wait for it for ever).
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // An inherited entry gives way to one in env, so the key appears once: with
        // VORPADE_HOME=/b in env, an inherited VORPADE_HOME=/a is left out.
        if (env.count(text.substr(0, text.find('='))) == 0) environment.push_back(text);
    }
    for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only when the vector is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid < 0) {
        if (devnull >= 0) close(devnull);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // Programs start as from a terminal, whatever the test runner ignores.
        signal(SIGHUP, SIG_DFL);
        if (devnull >= 0) dup2(devnull, 0);
        if (outFd >= 0) {
            dup2(outFd, 1);
            dup2(outFd, 2);
        }
        execve(args[0], args.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, and 127 is the status a shell gives for a command it cannot
        // find.
        _exit(127);
    }
    if (devnull >= 0) close(devnull);
    return pid;
}

// A death by signal becomes 128 plus the signal number, as in a shell: SIGKILL (9) gives 137 and
// SIGTERM (15) gives 143.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = Spawn(argv, env, pipeFds[1]);
    // While the parent kept its own write end open, the read below would never see the end of the
    // output.
    close(pipeFds[1]);
    CommandResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // On timeout the output read so far is kept, and the reaping below turns the kill into
            // status 137.
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        // A timed-out or interrupted poll goes back to the deadline check, which alone decides
        // when to give up.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitStatus = DecodeStatus(status);
    return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, const std::string& outputFile) {
    // Append mode keeps the output of an earlier run when Restart launches the program again with
    // the same file.
    int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_ = Spawn(argv, env, fd);
    if (fd >= 0) close(fd);
}

ChildProcess::~ChildProcess() {
    // Running reaps a child that has already ended, so only a live one is killed and then waited
    // for, which leaves no zombie behind.
    if (Running()) {
        kill(pid_, SIGKILL);
        Wait(10s);
    }
}

void ChildProcess::Signal(int signal) {
    // Once the child is reaped its process id may be given to another process, so a known status
    // blocks the signal.
    if (!status_) kill(pid_, signal);
}

// Polls every 10 ms without blocking and returns nullopt if the child is still running at the
// deadline. The first look comes before the deadline check, so a timeout of zero is a single look,
// which Running relies on.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = DecodeStatus(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

bool ChildProcess::Running() {
    return !Wait(0ms).has_value();
}

std::optional<std::string> HttpGet(uint16_t port, const std::string& path) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) return std::nullopt;
    // With HTTP/1.0 the server closes after its response, and that close is what ends the read
    // below. The returned text includes the status line and headers.
    const std::string request =
        "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response = ReadUntilClosed(fd, std::chrono::seconds(10));
    ::close(fd);
    if (response.empty()) return std::nullopt;
    return response;
}

int ConnectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A successful connect is the proof, so the server sees one connection that closes without sending
// anything.
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ConnectLoopback(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Returns nullopt only when no connection could be made. A peer that closes without answering, or
// stays silent until the timeout, gives an empty string.
std::optional<std::string> Exchange(uint16_t port, const std::string& bytes,
                                    std::chrono::milliseconds timeout) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return std::nullopt;
    platform::WriteAll(fd, bytes, platform::WriteTarget::Socket);
    std::string reply = ReadUntilClosed(fd, timeout);
    close(fd);
    return reply;
}

// Returns whatever arrived by the deadline. The closed flag separates the two endings: it is true
// after the peer's close or a receive error, and false when time ran out with the connection still
// open.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout, bool* closed) {
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    if (closed != nullptr) *closed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return all;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        all.append(buffer, static_cast<size_t>(n));
    }
    if (closed != nullptr) *closed = true;
    return all;
}

// Values are inserted without escaping, so a test that puts < or & into a field changes the
// structure of the request itself.
std::string IssueCardRequest::Xml() const {
    return "<DoorRequest type=\"IssueCard\"" + attributes + "><RequestID>" + requestId +
           "</RequestID><RegisterId>" + registerId + "</RegisterId><BuildingCode>" + building +
           "</BuildingCode><FloorCode>" + floor + "</FloorCode><RoomNo>" + room + "</RoomNo><GuestName>" +
           guest + "</GuestName><CheckInDate>" + inDate + "</CheckInDate><CheckInTime>" + inTime +
           "</CheckInTime><CheckOutDate>" + outDate + "</CheckOutDate><CheckOutTime>" + outTime +
           "</CheckOutTime><IsCopy>" + copy + "</IsCopy></DoorRequest>";
}

std::optional<std::string> PmsRequest(uint16_t port, const std::string& text,
                                      std::chrono::milliseconds timeout) {
    // The request ends with a zero byte. It is built as a one-character string because appending
    // the literal "\0" would add nothing.
    return Exchange(port, text + std::string(1, '\0'), timeout);
}

VorpadeProcess::VorpadeProcess() : VorpadeProcess(Options{}) {}

VorpadeProcess::VorpadeProcess(Options options) : port_(FreePort()) {
    // The extra text follows the port key directly, so keys before its first section header still
    // belong to [SysOption].
    std::string ini =
        "[SysOption]\r\n" + options.portKey + "=" + std::to_string(port_) + "\r\n" + options.extraIni;
    WriteFile(home_.file("Option.ini"), platform::Utf8ToAnsi(ini));
    fs::create_directories(simDir());
    // The encoder is detached before the launch, so the program never finds it attached during
    // start-up.
    if (!options.attachEncoder) Sim({"detach", "1"});
    // The hook sees the finished Option.ini and simulator directory and may still change them, as
    // the program is not running yet.
    if (options.beforeStart) options.beforeStart(home_);
    std::map<std::string, std::string> env = {
        {"VORPADE_HOME", home_.path()}, {"CARDENC_SIM_DIR", simDir()}, {"QT_QPA_PLATFORM", "offscreen"}};
    // Entries from the options come last and replace the defaults of the same name.
    for (const auto& [k, v] : options.env) env[k] = v;
    // A launcher and its arguments go in front, so the program runs as the launcher's command.
    argv_ = options.launcher;
    argv_.push_back(BinPath(options.program));
    argv_.insert(argv_.end(), options.args.begin(), options.args.end());
    env_ = std::move(env);
    waitForListener_ = options.waitForListener;
    Launch();
}

void VorpadeProcess::Launch() {
    process_ = std::make_unique<ChildProcess>(argv_, env_, home_.file("stdout.txt"));
    if (waitForListener_ && !WaitForPort(port_)) {
        // If this leaves the constructor, the destructor of VorpadeProcess does not run, but
        // process_ is still destroyed and kills the child.
        throw std::runtime_error("vorpade did not start listening; output: " +
                                 ReadFile(home_.file("stdout.txt")));
    }
}

void VorpadeProcess::Restart() {
    // The old process must end first, because the new one uses the same port and home.
    Stop();
    Launch();
}

VorpadeProcess::~VorpadeProcess() {
    if (process_ && process_->Running()) {
        process_->Signal(SIGTERM);
        // The program gets ten seconds to shut down in order; after the kill, the destructor of
        // process_ does the reaping.
        if (!process_->Wait(10s)) process_->Signal(SIGKILL);
    }
}

std::string VorpadeProcess::Output() const {
    return ReadFile(home_.file("stdout.txt"));
}

std::string VorpadeProcess::Log() const {
    std::string all;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home_.path())) {
        if (entry.path().extension() == ".LOG") names.push_back(entry.path().string());
    }
    // Directory iteration has no defined order, so sorting by name keeps the joined text the same
    // from call to call.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) all += ReadAnsiFile(name);
    return all;
}

CommandResult RunSim(const std::string& simDir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {BinPath("cardenc-sim"), "--dir", simDir};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv);
}

std::map<std::string, std::string> SimShow(const std::string& simDir, int port) {
    std::map<std::string, std::string> values;
    std::istringstream lines(RunSim(simDir, {"show", std::to_string(port)}).output);
    std::string line;
    while (std::getline(lines, line)) {
        // The line is split at its first equals sign: writes=0 gives the key writes with value 0,
        // and later equals signs stay in the value. Lines without one are skipped.
        auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

CommandResult VorpadeProcess::Sim(const std::vector<std::string>& args) const {
    return RunSim(simDir(), args);
}

std::map<std::string, std::string> VorpadeProcess::Show(int port) const {
    return SimShow(simDir(), port);
}

// A result of 0 is an orderly exit, 143 means SIGTERM itself ended the process, and nullopt means
// it was still running at the timeout.
std::optional<int> VorpadeProcess::Stop(std::chrono::milliseconds timeout) {
    process_->Signal(SIGTERM);
    return process_->Wait(timeout);
}

void MakeTestCertificates(const std::string& dir) {
    // The ca function makes a self-signed authority, and leaf takes a file name, a common name, an
    // alternative name and the signing authority. Four leaves come from hotel-ca, and stranger
    // comes from other-ca, so its chain does not lead to hotel-ca. The directory is placed in
    // single quotes and must not contain one.
    const std::string script =
        "set -e; cd '" + dir +
        "';"
        "ca() { openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj \"/CN=$1\" -keyout $1.key -out "
        "$1.pem"
        " 2>/dev/null; chmod 600 $1.key; };"
        "leaf() { openssl req -newkey rsa:2048 -nodes -subj \"/CN=$2\" -keyout $1.key -out $1.csr "
        "2>/dev/null;"
        " printf 'subjectAltName=%s\\n' \"$3\" > $1.ext;"
        " openssl x509 -req -in $1.csr -CA $4.pem -CAkey $4.key -CAcreateserial -days 30 -extfile $1.ext"
        " -out $1.pem 2>/dev/null; chmod 600 $1.key; };"
        "ca hotel-ca; ca other-ca;"
        "leaf server vorpade-server DNS:localhost,IP:127.0.0.1 hotel-ca;"
        "leaf desk FRONT-1 DNS:front-1.hotel.lan hotel-ca;"
        "leaf pms pms-fias DNS:localhost,IP:127.0.0.1 hotel-ca;"
        "leaf elsewhere elsewhere DNS:elsewhere.hotel.lan hotel-ca;"
        "leaf stranger FRONT-9 DNS:front-9 other-ca;";
    const CommandResult made = RunCommand({"/bin/bash", "-c", script});
    // Because of set -e the first failing command ends the script, so status 0 means that all
    // files were made.
    ASSERT_EQ(made.exitStatus, 0) << made.output;
}

}  // namespace testsupport
