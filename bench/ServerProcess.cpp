/*
 * Runs helper programs and a server as child processes, each in surroundings set up for the
 * benchmark. A TempHome supplies the directory, FreeLoopbackPort a port, and ServerProcess starts
 * the program and waits until it accepts a connection. RunQuiet uses the same fork and exec path
 * but waits for the exit. ServerProcess records when its child has been reaped, so that a process
 * id is not waited for or signalled again.
 */
#include "bench/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "bench/PmsClient.h"

namespace bench {

TempHome::TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorpade-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the string holds the real directory name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempHome::~TempHome() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(path_, ec);
}

namespace {
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            const std::string& output) {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        // Set after the fork, so the variables reach the child alone and the benchmark's own
        // environment stays as it was.
        for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does no PATH search, so the first argument has to be a path to the program.
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and 127 is the shell's code for a command not found.
        _exit(127);
    }
    return pid;
}
}  // namespace

int RunQuiet(const std::vector<std::string>& argv) {
    pid_t pid = Spawn(argv, {}, "/dev/null");
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ServerProcess::ServerProcess(const std::string& program, const std::string& home) {
    // Taken before the fork, so the time WaitListening gives includes starting the process.
    started_ = std::chrono::steady_clock::now();
    pid_ = Spawn({program},
                 {{"VORPADE_HOME", home + "/"},
                  {"CARDENC_SIM_DIR", home + "/encoder"},
                  {"QT_QPA_PLATFORM", "offscreen"}},
                 home + "/stdout.txt");
}

ServerProcess::~ServerProcess() {
    Stop();
}

bool ServerProcess::Running() {
    if (reaped_) return false;
    int status = 0;
    // WNOHANG makes this a check without waiting. A child found to have ended is reaped by it, so
    // reaped_ must be set at once.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

std::chrono::microseconds ServerProcess::WaitListening(uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = started_ + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ConnectLoopback(port).valid()) {
            return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                         started_);
        }
        // Ends the wait early when the server has exited, instead of trying until the deadline.
        if (!Running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::chrono::microseconds(-1);
}

int ServerProcess::Stop() {
    if (reaped_ || pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            // A death by signal is reported the way shells do it: SIGTERM, number 15, gives 128 +
            // 15 = 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After 15 seconds the child is killed, and the blocking waitpid collects it so no zombie
    // remains.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
    return -1;
}

long ServerProcess::StatusKiB(const char* key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    const size_t keyLength = std::strlen(key);
    while (std::getline(in, line)) {
        // The key is matched as a prefix and should include the colon; strtol then skips the
        // blanks before the number and stops at the unit.
        if (line.compare(0, keyLength, key) == 0) return std::strtol(line.c_str() + keyLength, nullptr, 10);
    }
    return -1;
}

uint16_t FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address leaves the port at zero, so the kernel assigns one. The socket is closed before
    // returning so that the server can bind that port itself.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("no free port");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace bench
