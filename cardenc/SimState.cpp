/*
 * Keeps each simulated encoder port as a text file of key=value lines, so that separate processes
 * and threads work on one state. A caller builds a PortLock on a PortDir folder, loads a
 * PortState, changes it and saves it before the lock goes out of scope. Behind PortLock, a
 * process-wide table keeps one descriptor per path, with a mutex between threads and an flock
 * between processes. The stored pid and start time let OpenerAlive tell a port still in use from
 * one whose opener has gone.
 */
#include "cardenc/SimState.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace cardenc {

namespace {

// The last line of a state file.
constexpr const char* kEndOfState = "end";

// Creates each prefix in turn: for "/a/b" it makes "/a", then "/a/b". An existing entry counts as
// success even if it is a plain file, so the stat at the end decides whether the path really is a
// folder.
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

// Takes the text only as a whole number: "12" gives 12, while "12x", an empty text or an overflow
// gives the fallback. errno is zeroed first because strtoll sets it on overflow but does not reset
// it on success.
int64_t ToInt(const std::string& text, int64_t fallback) {
    if (text.empty()) return fallback;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') return fallback;
    return value;
}

}  // namespace

// Empties what describes the card but leaves the port's handle, counters, fail, delay and feed
// alone. WriteCard relies on args being empty here, since it appends to it.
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

// Processes share an encoder only if they arrive at the same root. An empty variable counts as
// unset, and CARDENC_SIM_DIR is used as it stands, without the subfolder added to the home folder.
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

// One open state file per port folder for the whole process, with a mutex for the threads
// of this process (an flock does not exclude two threads sharing one open file).
struct CachedPortFile {
    // Held for the whole life of a PortLock and guards the fields below. A thread must therefore
    // let one PortLock go before building another on the same folder.
    std::mutex mutex;
    int fd = -1;
    pid_t owner = 0;  // a child after fork shares the parent's open file, and so its flock
    // Device and inode identify the file that was opened, so that PortLock can tell whether the
    // path still leads to it.
    dev_t device = 0;
    ino_t inode = 0;
};

namespace {

pid_t g_pid = 0;
void RefreshPid() {
    g_pid = getpid();
}

// Entries are never removed, so the reference stays valid after tableMutex is released. The port's
// own mutex is taken only later, by PortLock, so waiting for one port does not block the lookup of
// another.
CachedPortFile& PortFileFor(const std::string& path) {
    static std::mutex tableMutex;
    static std::map<std::string, std::unique_ptr<CachedPortFile>> table;
    std::lock_guard<std::mutex> guard(tableMutex);
    auto& entry = table[path];
    if (!entry) entry = std::make_unique<CachedPortFile>();
    return *entry;
}

int OpenStateFile(const std::string& portDir, const std::string& path) {
    // A new port starts as an empty file, which LoadState reads as the default state. O_CLOEXEC
    // keeps an exec'd program from inheriting the descriptor and, with it, a share in the flock.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // The port folder exists after the first call; make it only when it is missing.
    if (fd < 0 && errno == ENOENT && MakeDirs(portDir))
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    return fd;
}

bool LockExclusive(int fd) {
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

// Takes the mutex first, then the flock. fd_ is set only once the locked file is known to be the
// one at the path; after a failure the mutex stays held until the destructor.
PortLock::PortLock(const std::string& portDir) {
    const std::string path = portDir + "/state";
    CachedPortFile& file = PortFileFor(path);
    file.mutex.lock();
    file_ = &file;
    const pid_t self = CurrentPid();
    // After a fork the child closes its copy instead of unlocking it: LOCK_UN on the shared open
    // file would drop a lock the parent may hold, while close leaves the parent's lock in place.
    if (file.fd >= 0 && file.owner != self) {
        close(file.fd);
        file.fd = -1;
    }
    // Reopen when the cached file is gone or was replaced (the folder removed by hand, say).
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (file.fd < 0) {
            file.fd = OpenStateFile(portDir, path);
            struct stat st {};
            if (file.fd < 0 || fstat(file.fd, &st) != 0) break;
            file.owner = self;
            file.device = st.st_dev;
            file.inode = st.st_ino;
        }
        // Lock before comparing: the file can be replaced while this call waits, and a lock on a
        // file no longer at the path would exclude nobody who opens the new one.
        if (!LockExclusive(file.fd)) break;
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode) {
            fd_ = file.fd;
            // Exact for as long as the lock is held, because writers take the same lock; LoadState
            // and SaveState depend on it.
            size_ = st.st_size;
            return;
        }
        flock(file.fd, LOCK_UN);
        close(file.fd);
        file.fd = -1;
    }
}

PortLock::~PortLock() {
    // The flock goes before the mutex. In the other order a second thread could lock the same
    // descriptor, and this unlock would then take its lock away.
    if (fd_ >= 0) flock(fd_, LOCK_UN);
    if (file_ != nullptr) file_->mutex.unlock();
}

bool PortLock::Load(PortState& state) const {
    return fd_ >= 0 && LoadState(fd_, size_, state);
}

// SaveState updates size_, so a further Load or Save under the same lock works with the new
// length.
bool PortLock::Save(const PortState& state) {
    return fd_ >= 0 && SaveState(fd_, size_, state);
}

pid_t CurrentPid() {
    // getpid() is a system call on every call; the pid changes only in a child after fork.
    static const bool registered = [] {
        RefreshPid();
        // The third argument is the handler run in the child, so the cached pid is right there as
        // soon as fork returns.
        pthread_atfork(nullptr, nullptr, RefreshPid);
        return true;
    }();
    (void)registered;
    return g_pid;
}

// Returns false only on a read error. Missing keys keep the defaults of PortState, unknown keys
// are skipped, and a malformed number becomes 0.
bool LoadState(int fd, off_t size, PortState& s) {
    s = PortState{};
    // The caller holds the lock and knows the size, so one read takes the whole file.
    std::string text(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line == kEndOfState) break;  // what follows is the tail of a longer earlier state
        // Splits at the first '=', so a value may itself contain one.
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
        else if (key == "feed")
            s.feed = ToInt(value, 0);
    }
    return true;
}

// Each key must match one that LoadState knows, or the value is lost on the next load.
bool SaveState(int fd, off_t& size, const PortState& s) {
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
        << "delay=" << s.delay << '\n'
        << "feed=" << s.feed << '\n';
    out << kEndOfState << '\n';
    // Rewritten in place under the port's lock (every reader takes it too): a rename over
    // the file would make the file system flush it on every call. A crash between the
    // write and the truncation leaves only bytes after the end marker, which readers skip.
    const std::string bytes = out.str();
    const auto length = static_cast<off_t>(bytes.size());
    if (pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return false;
    // Only a shorter state needs cutting: going from 400 to 380 bytes removes the last 20.
    if (length < size && ftruncate(fd, length) != 0) return false;
    size = length;
    return true;
}

// Returns 0 when the start time cannot be found, which OpenerAlive takes as unknown, not as a
// mismatch.
uint64_t ProcessStartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!in || !std::getline(in, text)) return 0;
    // The command name may hold blanks and parentheses: fields are counted after the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // Counting starts at 3 because pid and command name are the first two fields; field 22 is the
    // start time in clock ticks since boot.
    for (int index = 3; fields >> field; ++index) {
        if (index == 22) return static_cast<uint64_t>(std::strtoull(field.c_str(), nullptr, 10));
    }
    return 0;
}

bool OpenerAlive(const PortState& s) {
    if (!s.open || s.pid <= 0) return false;
    pid_t pid = static_cast<pid_t>(s.pid);
    // Signal 0 only tests for existence. EPERM means the process exists but belongs to another
    // user, so it still counts as alive.
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    uint64_t start = ProcessStartTime(pid);
    // A zombie or a reused pid with another start time no longer holds the port.
    if (start != 0 && s.pidStart != 0 && start != s.pidStart) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (stat && std::getline(stat, text)) {
        auto close = text.rfind(')');
        // The state letter follows the parenthesis and one blank, hence close + 2.
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return false;
    }
    return true;
}

// Packs 24 bytes into 48 hex characters: type, coID in two bytes, cardNo in three, then the digits
// from byte 6 and a check byte at the end. Type 'A' gives 0A, coID 1000 gives 03E8 and cardNo
// 70000 gives 011170, high byte first.
std::string CardMemoryHex(char type, int32_t coID, int32_t cardNo, const std::string& digits) {
    std::vector<uint8_t> bytes(24, 0);
    bytes[0] = static_cast<uint8_t>(type <= '9' ? type - '0' : type - 'A' + 10);
    bytes[1] = static_cast<uint8_t>(coID >> 8);
    bytes[2] = static_cast<uint8_t>(coID);
    bytes[3] = static_cast<uint8_t>(cardNo >> 16);
    bytes[4] = static_cast<uint8_t>(cardNo >> 8);
    bytes[5] = static_cast<uint8_t>(cardNo);
    // Two digits share a byte, the first in the high half: "123" becomes 12 30. At most 32 digits
    // fit, filling bytes 6 to 21; a guest card uses 20.
    for (std::size_t i = 0; i < digits.size() && i < 32; ++i) {
        uint8_t nibble = static_cast<uint8_t>((digits[i] - '0') & 15);
        bytes[6 + i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? nibble << 4 : nibble);
    }
    // The last byte is the XOR of the 23 before it, so the XOR of all 24 bytes is 0.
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
    // Shows the live answer, not the stored flag: if the opener ended without ClosePort, open
    // reads "0" and pid is empty, although the file still holds both.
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
        {"feed", std::to_string(s.feed)},
    };
}

}  // namespace cardenc
