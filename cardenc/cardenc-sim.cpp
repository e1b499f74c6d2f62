// cardenc-sim: the hand of the person at the desk for the simulated encoder. It places and
// removes cards, attaches and detaches the encoder, injects failures and delays, and shows
// what the encoder holds. It shares the port state and its lock with libcardenc.so.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cardenc/CardEncApi.h"
#include "cardenc/SimState.h"

namespace {

// Exit status for a command line refused before the port is locked; a failed lock, load or save
// gives 1, success and the help text 0.
constexpr int kUsageStatus = 2;

const char kUsage[] =
    "usage: cardenc-sim [--dir DIR] COMMAND PORT [ARGUMENTS]\n"
    "\n"
    "PORT is 1 to 8 or COM1 to COM8. The state lives in DIR, else $CARDENC_SIM_DIR,\n"
    "else ~/.local/state/cardenc-sim.\n"
    "\n"
    "commands:\n"
    "  show PORT                                 print the encoder's state as key=value lines\n"
    "  attach PORT                               connect the encoder\n"
    "  detach PORT                               disconnect it: every library call fails\n"
    "  put PORT blank                            place a blank card on the reader\n"
    "  put PORT guest SERIAL HOTEL LOCK ETIME    place a guest card written elsewhere\n"
    "                                            (SERIAL 1-16777214, HOTEL 1-16382,\n"
    "                                            LOCK 6 digits, ETIME 10 digits YYMMDDHHNN)\n"
    "  remove PORT                               take the card off the reader\n"
    "  feed PORT N                               lay a stack of N blank cards (1-100000): after each\n"
    "                                            written card the next blank one lies on the reader\n"
    "  fail PORT N                               refuse the next N card writes\n"
    "  delay PORT MS                             make every library call take MS milliseconds\n"
    "  reset PORT                                attached, no card, counters 0, no delay, no failures\n";

// Returns the exit status so that main can refuse with a single return statement; the output goes
// to stderr, which keeps stdout clear for the lines of show.
int Usage(const std::string& problem) {
    std::cerr << "cardenc-sim: " << problem << "\n\n" << kUsage;
    return kUsageStatus;
}

// Accepts plain digits only, so a sign, a blank or an empty text is refused; "007" gives 7. The
// cap of 12 characters keeps strtoll far from overflow, and the range check comes after it.
std::optional<int64_t> Number(const std::string& text, int64_t low, int64_t high) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    int64_t value = std::strtoll(text.c_str(), nullptr, 10);
    if (value < low || value > high) return std::nullopt;
    return value;
}

// "3", "COM3" and "COM03" all give 3. The prefix is matched in capitals only, and "COM" alone
// leaves an empty text, which Number refuses.
std::optional<int> Port(const std::string& text) {
    std::string digits = text.rfind("COM", 0) == 0 ? text.substr(3) : text;
    auto port = Number(digits, cardenc::kFirstPort, cardenc::kLastPort);
    if (!port) return std::nullopt;
    return static_cast<int>(*port);
}

// The bound is the largest ten-digit number, so for the lengths used here, 6 and 10, only the
// length and the digits decide. Leading zeros pass: "001002" is a valid LOCK.
bool Digits(const std::string& text, std::size_t length) {
    return text.size() == length && Number(text, 0, 9999999999LL).has_value();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string root;
    // The folder option counts only in front of the command. Both spellings are erased from args,
    // so from here on args[0] is the command, args[1] the port and args[2] the first argument.
    if (!args.empty() && args[0] == "--dir") {
        if (args.size() < 2 || args[1].empty()) return Usage("--dir needs a folder");
        root = args[1];
        args.erase(args.begin(), args.begin() + 2);
    } else if (!args.empty() && args[0].rfind("--dir=", 0) == 0) {
        root = args[0].substr(6);
        if (root.empty()) return Usage("--dir needs a folder");
        args.erase(args.begin());
    }
    if (args.empty()) return Usage("no command given");
    if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        std::cout << kUsage;
        return 0;
    }
    const std::string command = args[0];
    const std::vector<std::string> known = {"show", "attach", "detach", "put", "remove",
                                            "fail", "delay",  "reset",  "feed"};
    bool isKnown = false;
    // The name is checked before the port, so a misspelled command is reported as such even when
    // PORT is missing too.
    for (const auto& name : known) isKnown = isKnown || name == command;
    if (!isKnown) return Usage("unknown command '" + command + "'");
    if (args.size() < 2) return Usage(command + ": PORT missing");
    auto port = Port(args[1]);
    if (!port) return Usage("'" + args[1] + "' is not a port (1 to 8 or COM1 to COM8)");

    // Check every argument before touching the state.
    const std::size_t extra = args.size() - 2;
    // Set by feed, fail and delay alone; only their branches below may dereference it.
    std::optional<int64_t> amount;
    // Each name in `known` needs a branch here and one after the load. Without them a new command
    // would accept any arguments and save the state unchanged.
    if (command == "show" || command == "attach" || command == "detach" || command == "remove" ||
        command == "reset") {
        if (extra != 0) return Usage(command + " takes no argument after PORT");
    } else if (command == "feed") {
        if (extra != 1) return Usage("feed needs one number after PORT");
        // Starts at 1, unlike fail and delay, where 0 switches the effect off; a stack is ended
        // with remove, put or reset instead.
        amount = Number(args[2], 1, 100000);
        if (!amount) return Usage("N must be a whole number from 1 to 100000");
    } else if (command == "fail" || command == "delay") {
        if (extra != 1) return Usage(command + " needs one number after PORT");
        amount = Number(args[2], 0, command == "fail" ? 1000000 : 600000);
        if (!amount) {
            return Usage(command == "fail" ? "N must be a whole number from 0 to 1000000"
                                           : "MS must be a whole number of milliseconds from 0 to 600000");
        }
    } else if (command == "put") {
        // Empty because a blank card has nothing more to check; the branch keeps this form out of
        // the refusal in the last else.
        if (extra == 1 && args[2] == "blank") {
        } else if (extra == 5 && args[2] == "guest") {
            // The five extras are guest, SERIAL, HOTEL, LOCK and ETIME, in args[2] to args[6]. The
            // ranges for SERIAL and HOTEL must stay the same as in the conversions further down,
            // which dereference the result unchecked.
            if (!Number(args[3], 1, kCardEncLastSerial)) return Usage("SERIAL must be 1 to 16777214");
            if (!Number(args[4], 1, 16382)) return Usage("HOTEL must be 1 to 16382");
            if (!Digits(args[5], 6)) return Usage("LOCK must be 6 digits");
            if (!Digits(args[6], 10)) return Usage("ETIME must be 10 digits YYMMDDHHNN");
        } else {
            return Usage("put needs 'blank' or 'guest SERIAL HOTEL LOCK ETIME'");
        }
    }

    if (root.empty()) root = cardenc::StateRoot();
    std::string dir = cardenc::PortDir(root, *port);
    // Held until main returns, so load, change and save form one step for every other user of the
    // port.
    cardenc::PortLock lock(dir);
    cardenc::PortState state;
    if (!lock.ok()) {
        std::cerr << "cardenc-sim: cannot lock " << dir << "/state\n";
        return 1;
    }
    // Stopping here keeps the defaults in `state` from being saved over a file that could not be
    // read.
    if (!lock.Load(state)) {
        std::cerr << "cardenc-sim: cannot read " << dir << "/state\n";
        return 1;
    }

    // Returns before Save, so showing a port never rewrites its state.
    if (command == "show") {
        for (const auto& [key, value] : cardenc::ShowValues(state)) std::cout << key << '=' << value << '\n';
        return 0;
    }
    if (command == "attach" || command == "detach") {
        // Changes the connection alone; the card, the counters and the recorded opener stay.
        state.attached = command == "attach";
    } else if (command == "remove") {
        state.ClearCard("none");
        // `feed` includes the card on the reader, so a leftover count would promise a blank card
        // where none lies.
        state.feed = 0;
    } else if (command == "feed") {
        // The first card of the stack is laid down at once: with N = 3 one blank lies on the
        // reader and two wait.
        state.ClearCard("blank");
        state.feed = *amount;
    } else if (command == "fail") {
        state.fail = *amount;
    } else if (command == "delay") {
        state.delay = *amount;
    } else if (command == "reset") {
        // The recorded opener, its handle and the generation are left alone, so a reset does not
        // count as closing the port.
        state.attached = true;
        state.ClearCard("none");
        state.beeps = state.opens = state.writes = 0;
        state.fail = state.delay = state.feed = 0;
    } else if (command == "put" && args[2] == "blank") {
        state.ClearCard("blank");
        state.feed = 0;
    } else if (command == "put") {
        state.feed = 0;
        state.ClearCard("written");
        // Converting to a number and back drops leading zeros ("00123" becomes "123"). LOCK and
        // ETIME are stored as typed, since their zeros are part of the fixed width.
        state.serial = std::to_string(*Number(args[3], 1, kCardEncLastSerial));
        state.type = "6";
        state.hotel = std::to_string(*Number(args[4], 1, 16382));
        state.lock = args[5];
        state.etime = args[6];
        state.dai = "0";
        state.deadbolt = "0";
        state.kind = "guest";
        // The two trailing zeros repeat the dai and deadbolt values set above; change them
        // together.
        state.args = args[5] + " " + args[6] + " 0 0";
        // The type character must match state.type. Both numbers passed their range checks, so
        // stoi cannot overflow. The digits come to 6 + 10 + 4 = 20, which is ten BCD bytes.
        state.raw = cardenc::CardMemoryHex('6', std::stoi(state.hotel), std::stoi(state.serial),
                                           args[5] + args[6] + "0000");
        // 24 hex digits are the first 12 of the 24 bytes.
        state.data = state.raw.substr(0, 24);
    }
    if (!lock.Save(state)) {
        std::cerr << "cardenc-sim: cannot write " << dir << "/state\n";
        return 1;
    }
    return 0;
}
