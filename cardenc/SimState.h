#pragma once

// The persistent state of one simulated encoder port, shared by libcardenc.so and
// cardenc-sim. Each port n lives in <state dir>/COMn/state: key=value lines ending in a
// line "end", rewritten in place; its flock serialises every reader and writer of the port.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cardenc {

constexpr int kFirstPort = 1;
constexpr int kLastPort = 8;

struct PortState {
    bool attached = true;
    // Recorded opener; whether it still holds the port is OpenerAlive().
    bool open = false;
    int64_t pid = 0;
    uint64_t pidStart = 0;  // start time of the opener, so a reused pid is not taken for it
    int32_t handle = 0;
    int64_t generation = 0;  // counts opens, so an old handle never matches a new open

    std::string card = "none";  // none, blank, written
    std::string serial, type, hotel, lock, etime, dai, deadbolt;
    std::string kind, args, data, raw;

    int64_t beeps = 0, opens = 0, writes = 0;
    std::string baud;
    int64_t fail = 0;   // card writes still to refuse
    int64_t delay = 0;  // milliseconds every library call on the port takes
    // Blank cards of the card dispenser still to be written, the one on the reader included: after
    // each successful write the written card leaves and the next blank one lies there. 0: no dispenser.
    int64_t feed = 0;

    void ClearCard(const std::string& what);  // what: "none" or "blank"
};

// $CARDENC_SIM_DIR, else ~/.local/state/cardenc-sim.
std::string StateRoot();
// root/COMn
std::string PortDir(const std::string& root, int port);

struct CachedPortFile;

// Holds the port for its lifetime: the process's own mutex for the port, then the flock of
// its state file (kept open for the whole process); creates the port folder when missing.
class PortLock {
public:
    explicit PortLock(const std::string& portDir);
    ~PortLock();
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;
    bool ok() const { return fd_ >= 0; }

    // An empty state file gives the defaults (an attached encoder with no card).
    bool Load(PortState& state) const;
    bool Save(const PortState& state);

private:
    CachedPortFile* file_ = nullptr;
    int fd_ = -1;
    off_t size_ = 0;  // of the state file while the lock is held
};

// Reads the `size` bytes of the open state file; what follows the "end" line is ignored.
bool LoadState(int fd, off_t size, PortState& state);
// Rewrites the open state file in place: one write, then the truncation when it shrank.
bool SaveState(int fd, off_t& size, const PortState& state);

// This process's id, without a system call each time.
pid_t CurrentPid();

// The start time of a process (field 22 of /proc/PID/stat), 0 when unknown.
uint64_t ProcessStartTime(pid_t pid);
// True while the recorded opener is still running.
bool OpenerAlive(const PortState& state);

// The 24 bytes of card memory as 48 hex digits: type, hotel flag, serial, the card's
// arguments (`digits`) packed as BCD, a checksum. The first 24 digits are the card data.
std::string CardMemoryHex(char type, int32_t coID, int32_t cardNo, const std::string& digits);

// The lines of `cardenc-sim show`, in their fixed order.
std::vector<std::pair<std::string, std::string>> ShowValues(const PortState& state);

}  // namespace cardenc
