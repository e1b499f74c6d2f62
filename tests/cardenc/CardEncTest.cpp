// The simulated encoder library as its two programs use it: ports, cards, failures.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "cardenc/CardEncApi.h"
#include "tests/cardenc/SimFixture.h"

namespace {

using testsupport::BinPath;
using testsupport::RunCommand;

// Runs `body` in a forked child process and gives its exit code.
template <typename Body>
int InChild(Body body) {
    // The child leaves through _exit, so gtest's exit handlers do not run in it and output
    // buffered before the fork is not flushed twice. The body returns 0 for success, as a program
    // would.
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code. It gives -1, which differs from the 0 the
    // callers expect, so a crash in the child fails the test.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What one GetCardInfo call gave: its return value and the text it left in the buffer.
struct Card {
    int32_t result;
    std::string info;
};

Card ReadCard(int32_t handle) {
    char info[129];
    // The buffer starts full of 'x', so an empty info proves that the library wrote a terminator
    // itself. If it wrote none, strnlen stops at 129 and the text comes back full of 'x' instead
    // of running past the end.
    std::memset(info, 'x', sizeof info);
    int32_t result = GetCardInfo(handle, info);
    return {result, std::string(info, strnlen(info, sizeof info))};
}

TEST(CardEncLibrary, ExportsExactlyTheNineteenFunctions) {
    // nm prints an address, a kind letter and a name for each defined dynamic symbol, which is why
    // the loop below can read the output in threes.
    auto result = RunCommand({"/bin/sh", "-c", "nm -D --defined-only " + BinPath("libcardenc.so")});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    std::set<std::string> exported;
    std::istringstream lines(result.output);
    std::string address, kind, name;
    while (lines >> address >> kind >> name) exported.insert(name);
    std::set<std::string> expected = {"OpenPort",    "ClosePort",     "EraseCard",    "Buzzer",
                                      "GetCardInfo", "GuestCard",     "SystemCard",   "SealCard",
                                      "RecordCard",  "EmergencyCard", "MasterCard",   "RoomSetCard",
                                      "TimeSetCard", "LimitCard",     "GroupCardSet", "GroupCard",
                                      "FloorCard",   "BuildingCard",  "test"};
    // Comparing whole sets catches both directions: a function that is no longer exported and a
    // helper symbol that has leaked out.
    EXPECT_EQ(exported, expected);
    EXPECT_GE(test(), 1001);
    EXPECT_LE(test(), 2999);
}

TEST_F(SimTest, OpenBeepCloseAndStaleHandles) {
    int32_t handle = OpenPort(3, 9600);
    // A good handle is 1 or more and a failure is negative. ASSERT ends the test here, since
    // nothing after it makes sense without a handle.
    ASSERT_GE(handle, 1);
    EXPECT_EQ(Buzzer(handle), 1);
    auto state = Show(3);
    EXPECT_EQ(state["open"], "1");
    EXPECT_EQ(state["opens"], "1");
    EXPECT_EQ(state["baud"], "9600");
    EXPECT_EQ(state["beeps"], "1");
    EXPECT_EQ(Show(1)["open"], "0") << "other ports are untouched";

    EXPECT_LT(OpenPort(3, 9600), 0) << "an open port cannot be opened again";
    EXPECT_LT(Buzzer(handle + 1), 0) << "a handle that was never given";
    EXPECT_EQ(ClosePort(handle), 1);
    EXPECT_EQ(Show(3)["open"], "0");
    // The elements of a braced list are evaluated from left to right, so all four calls have run
    // before the first result is checked. The first of them is a second close of the same handle.
    for (int32_t call : {ClosePort(handle), Buzzer(handle), EraseCard(handle), ReadCard(handle).result}) {
        EXPECT_LT(call, 0) << "a closed handle is refused";
    }

    int32_t again = OpenPort(3);  // the one-argument form
    ASSERT_GE(again, 1);
    // Handle numbers are not reused for the next open of the port. Otherwise a caller that kept
    // the old number would quietly drive the new connection.
    EXPECT_NE(again, handle);
    EXPECT_LT(Buzzer(handle), 0) << "the old handle does not reach the new open";
    EXPECT_EQ(Show(3)["opens"], "2");
    EXPECT_EQ(ClosePort(again), 1);

    for (int32_t port : {0, 9, -1}) EXPECT_LT(OpenPort(port, 9600), 0) << port;
}

TEST_F(SimTest, OnlyOneProcessHoldsThePort) {
    int32_t handle = OpenPort(1, 9600);
    ASSERT_GE(handle, 1);
    // Another process: its open fails, and our handle means nothing there.
    EXPECT_EQ(InChild([] { return OpenPort(1, 9600) < 0 ? 0 : 1; }), 0);
    // The fork copies the handle's number and the library's memory into the child, yet the call
    // must fail there: a handle counts only in the process that opened it.
    EXPECT_EQ(InChild([handle] { return Buzzer(handle) < 0 ? 0 : 1; }), 0);
    ASSERT_EQ(ClosePort(handle), 1);
    // The child exits with 0 only if both the open and the close succeed, so this also shows that
    // our own close has freed the port for others.
    EXPECT_EQ(InChild([] {
                  int32_t h = OpenPort(1, 9600);
                  return h >= 1 && ClosePort(h) == 1 ? 0 : 1;
              }),
              0);

    // A process that died holding the port does not lock it forever.
    ASSERT_EQ(InChild([] { return OpenPort(1, 9600) >= 1 ? 0 : 1; }), 0);
    // The child above exited without calling ClosePort, and InChild has waited for its end. The
    // port must therefore read as closed because its owner is gone, not because anyone released
    // it.
    EXPECT_EQ(Show()["open"], "0");
    int32_t reclaimed = OpenPort(1, 9600);
    EXPECT_GE(reclaimed, 1);
    ClosePort(reclaimed);
}

TEST_F(SimTest, DetachedEncoderFailsEveryCall) {
    int32_t handle = OpenPort(1, 9600);
    ASSERT_GE(handle, 1);
    // The blank card is laid down before the encoder is detached, so that the read after attaching
    // again can show that it is still there.
    SimOk({"put", "1", "blank"});
    SimOk({"detach", "1"});
    char data[25];
    // Card data is 24 characters, and the 25th byte is room for the terminator.
    std::memset(data, ' ', sizeof data);
    EXPECT_LT(ReadCard(handle).result, 0);
    EXPECT_LT(Buzzer(handle), 0);
    EXPECT_LT(GuestCard(handle, 12, 5, "102003", "2601161405", 0, 0, data), 0);
    int32_t other = OpenPort(2, 9600);
    EXPECT_GE(other, 1) << "another port's encoder still answers";
    ClosePort(other);
    SimOk({"detach", "2"});
    EXPECT_LT(OpenPort(2, 9600), 0);
    // Show() without an argument looks at port 1. The Buzzer call that failed there must not have
    // been counted.
    EXPECT_EQ(Show()["beeps"], "0");

    SimOk({"attach", "1"});
    // 16777215 is the answer for a blank card. The handle opened before the detach works again
    // without a new open.
    EXPECT_EQ(ReadCard(handle).result, 16777215);
    EXPECT_EQ(ClosePort(handle), 1);
}

// A close reports the detached encoder but lets the port go, as closing a serial port does:
// neither this process nor another one finds it held afterwards.
TEST_F(SimTest, ClosingWithTheEncoderDetachedStillReleasesThePort) {
    int32_t handle = OpenPort(1, 9600);
    ASSERT_GE(handle, 1);
    SimOk({"detach", "1"});
    // The close fails with a code of its own, but the checks below show that the port has been let
    // go all the same.
    EXPECT_EQ(ClosePort(handle), -2);
    EXPECT_EQ(Show()["open"], "0");

    // The encoder is attached again first, so that the refusals below can only come from the
    // closed handle and not from the missing encoder.
    SimOk({"attach", "1"});
    EXPECT_LT(Buzzer(handle), 0) << "the closed handle stays closed";
    EXPECT_LT(ClosePort(handle), 0);
    EXPECT_EQ(InChild([] {
                  int32_t h = OpenPort(1, 9600);
                  return h >= 1 && ClosePort(h) == 1 ? 0 : 1;
              }),
              0);
    int32_t again = OpenPort(1, 9600);
    ASSERT_GE(again, 1);
    EXPECT_EQ(ClosePort(again), 1);
}

TEST_F(SimTest, GuestCardWriteReadEraseAndRefusal) {
    int32_t handle = OpenPort(1, 9600);
    ASSERT_GE(handle, 1);
    char data[25];
    std::memset(data, ' ', sizeof data);

    // An empty reader is not an error: the result is 0 with an empty text, while failures are
    // negative. Writing or erasing without a card does fail.
    Card none = ReadCard(handle);
    EXPECT_EQ(none.result, 0);
    EXPECT_EQ(none.info, "");
    EXPECT_LT(GuestCard(handle, 12, 5, "102003", "2601161405", 0, 0, data), 0) << "no card on the reader";
    EXPECT_LT(EraseCard(handle), 0);

    SimOk({"put", "1", "blank"});
    EXPECT_EQ(ReadCard(handle).result, 16777215);
    // The 3 and the 1 before the buffer come back below as dai and deadbolt.
    ASSERT_EQ(GuestCard(handle, 12, 5, "102003", "2601161405", 3, 1, data), 1);
    std::string cardData(data, strnlen(data, sizeof data));
    EXPECT_EQ(cardData.size(), 24u);
    // Only digits and the capitals A to F may appear; npos means that no other character was
    // found.
    EXPECT_EQ(cardData.find_first_not_of("0123456789ABCDEF"), std::string::npos) << cardData;

    Card written = ReadCard(handle);
    // For a written card the result is its card number, here 5. That is why 0 and 16777215, which
    // mean no card and a blank card, are refused as card numbers in the next test.
    EXPECT_EQ(written.result, 5);
    // The text begins with one character for the type, five for the hotel padded with zeros (12
    // becomes 00012), six for the lock and 24 of card data. That makes 36 of the 60; the remaining
    // 24 are not checked here.
    ASSERT_EQ(written.info.size(), 60u) << written.info;
    EXPECT_EQ(written.info.substr(0, 1), "6");
    EXPECT_EQ(written.info.substr(1, 5), "00012");
    EXPECT_EQ(written.info.substr(6, 6), "102003");
    EXPECT_EQ(written.info.substr(12, 24), cardData) << "the raw data starts with the card data";

    auto state = Show();
    EXPECT_EQ(state["card"], "written");
    EXPECT_EQ(state["serial"], "5");
    EXPECT_EQ(state["type"], "6");
    EXPECT_EQ(state["hotel"], "12");
    EXPECT_EQ(state["lock"], "102003");
    EXPECT_EQ(state["etime"], "2601161405");
    EXPECT_EQ(state["dai"], "3");
    EXPECT_EQ(state["deadbolt"], "1");
    EXPECT_EQ(state["writes"], "1");
    EXPECT_EQ(state["data"], cardData);

    // A written card can be written over; a refused write leaves it as it was.
    SimOk({"fail", "1", "1"});
    // The fail command names the port and how many writes to refuse. With a count of 1 this write
    // is refused, card 5 stays readable and the write counter stays at 1; the same call then
    // succeeds and the card reads 6.
    EXPECT_NE(GuestCard(handle, 12, 6, "102004", "2601161405", 0, 0, data), 1);
    EXPECT_EQ(ReadCard(handle).result, 5);
    EXPECT_EQ(Show()["writes"], "1");
    EXPECT_EQ(GuestCard(handle, 12, 6, "102004", "2601161405", 0, 0, data), 1) << "only one write refused";
    EXPECT_EQ(ReadCard(handle).result, 6);

    EXPECT_EQ(EraseCard(handle), 1);
    EXPECT_EQ(ReadCard(handle).result, 16777215);
    // Erasing leaves a blank card on the reader, not an empty reader, and clears the fields of the
    // earlier write.
    state = Show();
    EXPECT_EQ(state["card"], "blank");
    EXPECT_EQ(state["serial"], "");
    EXPECT_EQ(state["lock"], "");
    ClosePort(handle);
}

TEST_F(SimTest, GuestCardArgumentsOutsideTheirFormatAreRefused) {
    int32_t handle = OpenPort(1, 9600);
    ASSERT_GE(handle, 1);
    SimOk({"put", "1", "blank"});
    char data[25];
    struct Case {
        int32_t coID, cardNo;
        const char* lockNo;
        const char* eTime;
        uint8_t deadbolt;
    };
    // Each row takes the valid call 12, 5, "102003", "2601161405", 0 and spoils one value, so a
    // row that is accepted points straight at the check that is missing. Keep to one change when
    // adding rows.
    const Case cases[] = {
        {0, 5, "102003", "2601161405", 0},          // hotel flag below 1
        {16383, 5, "102003", "2601161405", 0},      // above 16382
        {12, 0, "102003", "2601161405", 0},         // card number 0
        {12, 16777215, "102003", "2601161405", 0},  // the blank-card number
        {12, 5, "10200", "2601161405", 0},          // lock number too short
        {12, 5, "1020034", "2601161405", 0},        // too long
        {12, 5, "10A003", "2601161405", 0},         // not digits
        {12, 5, "102003", "202601161405", 0},       // four-digit year
        {12, 5, "102003", "2613161405", 0},         // month 13
        {12, 5, "102003", "2601162405", 0},         // hour 24
        {12, 5, "102003", "2601161405", 2},         // deadbolt neither 0 nor 1
    };
    for (const Case& c : cases) {
        std::memset(data, ' ', sizeof data);
        EXPECT_LT(GuestCard(handle, c.coID, c.cardNo, c.lockNo, c.eTime, 0, c.deadbolt, data), 0)
            << c.coID << " " << c.cardNo << " " << c.lockNo << " " << c.eTime;
    }
    EXPECT_LT(GuestCard(handle, 12, 5, nullptr, "2601161405", 0, 0, data), 0);
    // The refusals must come before the card is touched: after all the bad calls it is still blank
    // and no write has been counted.
    EXPECT_EQ(Show()["card"], "blank");
    EXPECT_EQ(Show()["writes"], "0");
    ClosePort(handle);
}

TEST_F(SimTest, ManagementCardsKeepTheirTypeAndArguments) {
    int32_t handle = OpenPort(1);
    ASSERT_GE(handle, 1);
    SimOk({"put", "1", "blank"});
    // One kind of card: the values that show must print for it, and the call that writes it into
    // the 25-byte buffer it is given.
    struct Case {
        const char* kind;
        const char* type;
        const char* args;
        std::function<int32_t(char*)> write;
    };
    // The args column holds what follows the hotel and card number in the call, joined by spaces:
    // GroupCard with 123, "0000", "2359" and "261231" gives "123 0000 2359 261231". Kinds without
    // further arguments give an empty text.
    const Case cases[] = {
        {"system", "1", "", [&](char* d) { return SystemCard(handle, 7, 101, d); }},
        {"seal", "2", "", [&](char* d) { return SealCard(handle, 7, 101, d); }},
        {"record", "3", "", [&](char* d) { return RecordCard(handle, 7, 101, d); }},
        {"roomset", "4", "102003", [&](char* d) { return RoomSetCard(handle, 7, 101, "102003", d); }},
        {"timeset", "5", "2512312359", [&](char* d) { return TimeSetCard(handle, 7, 101, "2512312359", d); }},
        {"limit", "7", "123456", [&](char* d) { return LimitCard(handle, 7, 101, 123456, d); }},
        {"groupset", "8", "8 123", [&](char* d) { return GroupCardSet(handle, 7, 101, 8, 123, d); }},
        {"group", "9", "123 0000 2359 261231",
         [&](char* d) { return GroupCard(handle, 7, 101, 123, "0000", "2359", "261231", d); }},
        {"emergency", "A", "", [&](char* d) { return EmergencyCard(handle, 7, 101, d); }},
        {"master", "B", "", [&](char* d) { return MasterCard(handle, 7, 101, d); }},
        {"floor", "C", "102 0000 2359 261231",
         [&](char* d) { return FloorCard(handle, 7, 101, "102", "0000", "2359", "261231", d); }},
        {"building", "D", "1 0000 2359 261231",
         [&](char* d) { return BuildingCard(handle, 7, 101, "1", "0000", "2359", "261231", d); }},
    };
    std::set<std::string> cardData;
    // The card is not erased between rounds, so each kind is written over the one before and must
    // leave none of its args behind.
    for (const Case& c : cases) {
        char data[25];
        std::memset(data, ' ', sizeof data);
        ASSERT_EQ(c.write(data), 1) << c.kind;
        auto state = Show();
        EXPECT_EQ(state["kind"], c.kind);
        EXPECT_EQ(state["type"], c.type) << c.kind;
        EXPECT_EQ(state["args"], c.args) << c.kind;
        EXPECT_EQ(state["hotel"], "7") << c.kind;
        EXPECT_EQ(state["serial"], "101") << c.kind;
        EXPECT_EQ(state["lock"], "") << "only guest cards carry a lock number";
        Card card = ReadCard(handle);
        EXPECT_EQ(card.result, 101) << c.kind;
        // The type character and the padded hotel number open the text, so a system card of hotel
        // 7 starts with "100007".
        EXPECT_EQ(card.info.substr(0, 6), std::string(c.type) + "00007") << c.kind;
        cardData.insert(std::string(data, strnlen(data, sizeof data)));
    }
    // A set drops duplicates, so it reaches the number of rows only if all the card data differ,
    // although hotel 7 and card number 101 are the same throughout.
    EXPECT_EQ(cardData.size(), std::size(cases)) << "each kind writes its own card data";
    EXPECT_EQ(Show()["writes"], std::to_string(std::size(cases)));

    char data[25];
    // Each of these calls spoils one argument of a call that was accepted above: type 5, a floor
    // of four digits, the time 2460 and a limit of 0.
    EXPECT_LT(GroupCardSet(handle, 7, 101, 5, 1, data), 0) << "TypeNo is 12, 8, 4 or 0";
    EXPECT_LT(FloorCard(handle, 7, 101, "1020", "0000", "2359", "261231", data), 0);
    EXPECT_LT(BuildingCard(handle, 7, 101, "1", "0000", "2460", "261231", data), 0);
    EXPECT_LT(LimitCard(handle, 7, 101, 0, data), 0);
    ClosePort(handle);
}

TEST_F(SimTest, DelaySleepsOutsideTheLock) {
    int32_t handle = OpenPort(1, 9600);
    ASSERT_GE(handle, 1);
    SimOk({"delay", "1", "3000"});
    // The flag is atomic because the slow thread sets it while this one reads it.
    std::atomic<bool> done{false};
    std::thread slow([&] {
        Buzzer(handle);
        done = true;
    });
    // show answers while the call is still waiting for the encoder.
    auto state = Show();
    // The flag is read before the join, which would make it true in any case. Had show been forced
    // to wait for the delayed call, the flag would already be set here.
    bool finishedFirst = done.load();
    // Nothing between starting the thread and this join may leave the test early, so no ASSERT
    // belongs there: destroying a thread that is still joinable ends the whole program.
    slow.join();
    EXPECT_FALSE(finishedFirst);
    EXPECT_EQ(state["delay"], "3000");
    // The state was taken during the delay, so the beep was not yet counted; the fresh Show()
    // after the join finds it.
    EXPECT_EQ(state["beeps"], "0");
    EXPECT_EQ(Show()["beeps"], "1");
    // The delay is taken off first so that closing the port does not have to wait as well.
    SimOk({"delay", "1", "0"});
    ClosePort(handle);
}

}  // namespace
