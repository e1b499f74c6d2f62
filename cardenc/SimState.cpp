#include "cardenc/SimState.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace cardenc {

namespace {

bool MakeDirs(const std::string& path) {
    if (path.empty()) return false;
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t ToInt(const std::string& text, int64_t fallback) {
    if (text.empty()) return fallback;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') return fallback;
    return value;
}

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void PortState::ClearCard(const std::string& what) {
    card = what;
    serial.clear();
    type.clear();
    hotel.clear();
    lock.clear();
    etime.clear();
    dai.clear();
    deadbolt.clear();
    kind.clear();
    args.clear();
    data.clear();
    raw.clear();
}

std::string StateRoot() {
    const char* dir = std::getenv("CARDENC_SIM_DIR");
    if (dir != nullptr && *dir != '\0') return dir;
    const char* home = std::getenv("HOME");
    std::string base;
    if (home != nullptr && *home != '\0') {
        base = home;
    } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        base = pw->pw_dir;
    } else {
        base = "/tmp";
    }
    return base + "/.local/state/cardenc-sim";
}

std::string PortDir(const std::string& root, int port) {
    std::string dir = root;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + "COM" + std::to_string(port);
}

PortLock::PortLock(const std::string& portDir) {
    if (!MakeDirs(portDir)) return;
    std::string path = portDir + "/.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return;
        }
    }
    fd_ = fd;
}

PortLock::~PortLock() {
    if (fd_ >= 0) {
        flock(fd_, LOCK_UN);
        close(fd_);
    }
}

bool LoadState(const std::string& portDir, PortState& s) {
    s = PortState{};
    std::string path = portDir + "/state";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT;
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (key == "attached")
            s.attached = value != "0";
        else if (key == "open")
            s.open = value == "1";
        else if (key == "pid")
            s.pid = ToInt(value, 0);
        else if (key == "pidstart")
            s.pidStart = static_cast<uint64_t>(ToInt(value, 0));
        else if (key == "handle")
            s.handle = static_cast<int32_t>(ToInt(value, 0));
        else if (key == "generation")
            s.generation = ToInt(value, 0);
        else if (key == "card")
            s.card = (value == "blank" || value == "written") ? value : "none";
        else if (key == "serial")
            s.serial = value;
        else if (key == "type")
            s.type = value;
        else if (key == "hotel")
            s.hotel = value;
        else if (key == "lock")
            s.lock = value;
        else if (key == "etime")
            s.etime = value;
        else if (key == "dai")
            s.dai = value;
        else if (key == "deadbolt")
            s.deadbolt = value;
        else if (key == "kind")
            s.kind = value;
        else if (key == "args")
            s.args = value;
        else if (key == "data")
            s.data = value;
        else if (key == "raw")
            s.raw = value;
        else if (key == "beeps")
            s.beeps = ToInt(value, 0);
        else if (key == "opens")
            s.opens = ToInt(value, 0);
        else if (key == "writes")
            s.writes = ToInt(value, 0);
        else if (key == "baud")
            s.baud = value;
        else if (key == "fail")
            s.fail = ToInt(value, 0);
        else if (key == "delay")
            s.delay = ToInt(value, 0);
    }
    return !in.bad();
}

bool SaveState(const std::string& portDir, const PortState& s) {
    std::ostringstream out;
    out << "attached=" << (s.attached ? 1 : 0) << '\n'
        << "open=" << (s.open ? 1 : 0) << '\n'
        << "pid=" << s.pid << '\n'
        << "pidstart=" << s.pidStart << '\n'
        << "handle=" << s.handle << '\n'
        << "generation=" << s.generation << '\n'
        << "card=" << s.card << '\n'
        << "serial=" << s.serial << '\n'
        << "type=" << s.type << '\n'
        << "hotel=" << s.hotel << '\n'
        << "lock=" << s.lock << '\n'
        << "etime=" << s.etime << '\n'
        << "dai=" << s.dai << '\n'
        << "deadbolt=" << s.deadbolt << '\n'
        << "kind=" << s.kind << '\n'
        << "args=" << s.args << '\n'
        << "data=" << s.data << '\n'
        << "raw=" << s.raw << '\n'
        << "beeps=" << s.beeps << '\n'
        << "opens=" << s.opens << '\n'
        << "writes=" << s.writes << '\n'
        << "baud=" << s.baud << '\n'
        << "fail=" << s.fail << '\n'
        << "delay=" << s.delay << '\n';
    std::string path = portDir + "/state";
    std::string temp = portDir + "/state.tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The rename alone keeps the state whole across a crash of any process using it; the
    // simulated encoder needs no flush to disk, which would cost a real encoder nothing.
    bool ok = WriteAll(fd, out.str());
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

uint64_t ProcessStartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!in || !std::getline(in, text)) return 0;
    // The command name may hold blanks and parentheses: fields are counted after the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int index = 3; fields >> field; ++index) {
        if (index == 22) return static_cast<uint64_t>(std::strtoull(field.c_str(), nullptr, 10));
    }
    return 0;
}

bool OpenerAlive(const PortState& s) {
    if (!s.open || s.pid <= 0) return false;
    pid_t pid = static_cast<pid_t>(s.pid);
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    uint64_t start = ProcessStartTime(pid);
    // A zombie or a reused pid with another start time no longer holds the port.
    if (start != 0 && s.pidStart != 0 && start != s.pidStart) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (stat && std::getline(stat, text)) {
        auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return false;
    }
    return true;
}

std::string CardMemoryHex(char type, int32_t coID, int32_t cardNo, const std::string& digits) {
    std::vector<uint8_t> bytes(24, 0);
    bytes[0] = static_cast<uint8_t>(type <= '9' ? type - '0' : type - 'A' + 10);
    bytes[1] = static_cast<uint8_t>(coID >> 8);
    bytes[2] = static_cast<uint8_t>(coID);
    bytes[3] = static_cast<uint8_t>(cardNo >> 16);
    bytes[4] = static_cast<uint8_t>(cardNo >> 8);
    bytes[5] = static_cast<uint8_t>(cardNo);
    for (std::size_t i = 0; i < digits.size() && i < 32; ++i) {
        uint8_t nibble = static_cast<uint8_t>((digits[i] - '0') & 15);
        bytes[6 + i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? nibble << 4 : nibble);
    }
    for (std::size_t i = 0; i < 23; ++i) bytes[23] ^= bytes[i];
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

std::vector<std::pair<std::string, std::string>> ShowValues(const PortState& s) {
    bool open = OpenerAlive(s);
    return {
        {"attached", s.attached ? "1" : "0"},
        {"open", open ? "1" : "0"},
        {"card", s.card},
        {"serial", s.serial},
        {"type", s.type},
        {"hotel", s.hotel},
        {"lock", s.lock},
        {"etime", s.etime},
        {"dai", s.dai},
        {"deadbolt", s.deadbolt},
        {"beeps", std::to_string(s.beeps)},
        {"opens", std::to_string(s.opens)},
        {"baud", s.baud},
        {"writes", std::to_string(s.writes)},
        {"kind", s.kind},
        {"args", s.args},
        {"data", s.data},
        {"pid", open ? std::to_string(s.pid) : ""},
        {"fail", std::to_string(s.fail)},
        {"delay", std::to_string(s.delay)},
    };
}

}  // namespace cardenc
