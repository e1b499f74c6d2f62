// cardenc-sim as a person at the desk uses it.
#include <cstring>

#include "cardenc/CardEncApi.h"
#include "tests/cardenc/SimFixture.h"

namespace {

// This test goes through ShowLines because the map from Show sorts its keys and would lose the
// printed order.
TEST_F(SimTest, ShowPrintsTheKeysInOrderForAFreshEncoder) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : ShowLines(2)) keys.push_back(key);
    const std::vector<std::string> fixed = {"attached", "open",  "card",  "serial", "type",
                                            "hotel",    "lock",  "etime", "dai",    "deadbolt",
                                            "beeps",    "opens", "baud",  "writes"};
    // This has to be an ASSERT: with fewer keys, the range built on the next line would run past
    // the end of the vector.
    ASSERT_GE(keys.size(), fixed.size());
    // Only the leading keys are fixed. Others, such as fail and delay, may follow them without
    // breaking this test.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + fixed.size()), fixed);
    auto state = Show(2);
    EXPECT_EQ(state["attached"], "1");
    EXPECT_EQ(state["open"], "0");
    EXPECT_EQ(state["card"], "none");
    EXPECT_EQ(state["serial"], "");
    EXPECT_EQ(state["baud"], "");
    EXPECT_EQ(state["writes"], "0");
}

TEST_F(SimTest, PutGuestIsReadByTheLibraryAndResetClearsAll) {
    // A port may be given as COM2 or as plain 2; the rest of the test uses the number for the same
    // port.
    SimOk({"put", "COM2", "guest", "4711", "12", "102003", "2601161405"});
    auto state = Show(2);
    EXPECT_EQ(state["card"], "written");
    EXPECT_EQ(state["serial"], "4711");
    EXPECT_EQ(state["type"], "6");
    EXPECT_EQ(state["hotel"], "12");
    EXPECT_EQ(state["lock"], "102003");
    EXPECT_EQ(state["etime"], "2601161405");

    int32_t handle = OpenPort(2, 9600);
    ASSERT_GE(handle, 1);
    char info[129] = {};
    EXPECT_EQ(GetCardInfo(handle, info), 4711);
    // Type 6, hotel 12 padded to 00012 and lock 102003 together make 600012102003.
    EXPECT_EQ(std::string(info).substr(0, 12), "600012102003");
    // This beep and the three commands after it move values away from their defaults, so that the
    // reset has something to clear.
    Buzzer(handle);
    SimOk({"fail", "2", "3"});
    SimOk({"delay", "2", "5"});
    SimOk({"detach", "2"});

    SimOk({"reset", "2"});
    state = Show(2);
    EXPECT_EQ(state["attached"], "1");
    EXPECT_EQ(state["card"], "none");
    EXPECT_EQ(state["beeps"], "0");
    // The counter goes back to 0 although the library still holds the port open; the last check of
    // this block shows that the handle outlives the reset.
    EXPECT_EQ(state["opens"], "0");
    EXPECT_EQ(state["fail"], "0");
    EXPECT_EQ(state["delay"], "0");
    EXPECT_EQ(GetCardInfo(handle, info), 0) << "the open port stays usable";

    SimOk({"put", "2", "blank"});
    EXPECT_EQ(GetCardInfo(handle, info), 16777215);
    SimOk({"remove", "2"});
    EXPECT_EQ(GetCardInfo(handle, info), 0);
    ClosePort(handle);
}

// A card dispenser: each card written leaves the reader and the next blank one lies there.
TEST_F(SimTest, FeedLaysAStackOfBlankCardsOneAfterEachWrite) {
    SimOk({"feed", "2", "2"});
    EXPECT_EQ(Show(2)["card"], "blank");
    // The count includes the card already lying on the reader: two cards in all, not one plus two.
    EXPECT_EQ(Show(2)["feed"], "2");
    const int32_t handle = OpenPort(2, 9600);
    ASSERT_GE(handle, 1);
    char data[25];
    std::memset(data, ' ', sizeof data);
    EXPECT_EQ(GuestCard(handle, 12, 5, "102003", "2601161405", 0, 0, data), 1);
    // The write took one card away, so the count falls from 2 to 1 and the reader shows the next
    // blank card instead of the written one. The write counter still goes up.
    auto state = Show(2);
    EXPECT_EQ(state["card"], "blank");
    EXPECT_EQ(state["feed"], "1");
    EXPECT_EQ(state["writes"], "1");
    EXPECT_EQ(GuestCard(handle, 12, 6, "102004", "2601161405", 0, 0, data), 1);
    EXPECT_EQ(Show(2)["card"], "none");  // the stack is used up
    EXPECT_EQ(Show(2)["feed"], "0");
    // With the stack empty there is no card to write to, and the call fails with exactly -6.
    EXPECT_EQ(GuestCard(handle, 12, 7, "102005", "2601161405", 0, 0, data), -6);
    // The hand takes over: a card laid by hand stays after its write.
    SimOk({"feed", "2", "3"});
    SimOk({"put", "2", "blank"});
    // The stack of three was still there when the card was put down. If it were still in use, the
    // written card would have been replaced by a blank one.
    EXPECT_EQ(GuestCard(handle, 12, 8, "102006", "2601161405", 0, 0, data), 1);
    EXPECT_EQ(Show(2)["card"], "written");
    ClosePort(handle);
}

TEST_F(SimTest, BadInputPrintsUsageAndExitsTwo) {
    // The rows cover missing and surplus words, an unknown command, ports outside the range or
    // misspelt, and values outside their format, such as an end time of eight digits instead of
    // ten.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", "1"},
        {"show"},
        {"show", "0"},
        {"show", "9"},
        {"show", "com1"},
        {"show", "COM"},
        {"show", "1", "extra"},
        {"put", "1"},
        {"put", "1", "gold"},
        {"put", "1", "guest", "5", "12", "102003"},
        {"put", "1", "guest", "0", "12", "102003", "2601161405"},
        {"put", "1", "guest", "5", "16383", "102003", "2601161405"},
        {"put", "1", "guest", "5", "12", "10200", "2601161405"},
        {"put", "1", "guest", "5", "12", "102003", "26011614"},
        {"fail", "1"},
        {"fail", "1", "-1"},
        {"fail", "1", "x"},
        {"delay", "1", "1.5"},
        {"feed", "1"},
        {"feed", "1", "0"},
        {"feed", "1", "100001"},
    };
    for (const auto& args : cases) {
        auto result = Sim(args);
        std::string joined;
        // The arguments are joined so that a failure names the command line that caused it; for
        // the row without arguments the text is empty.
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(result.exitStatus, 2) << joined;
        EXPECT_NE(result.output.find("usage: cardenc-sim"), std::string::npos) << joined;
    }
    // The bad put commands all name port 1, which is also the port Show() reads by default.
    EXPECT_EQ(Show()["card"], "none") << "nothing was changed";
}

}  // namespace

// The state is rewritten in place; a crash between the write and the truncation leaves the
// tail of a longer earlier state after the end marker, which must not leak back in.
TEST_F(SimTest, TailLeftAfterTheEndMarkerIsIgnored) {
    // A written guest card is stored first and then removed, so the appended lines below look like
    // what is left of an earlier, longer state.
    SimOk({"put", "1", "guest", "4711", "12", "102003", "2601161405"});
    SimOk({"remove", "1"});
    const std::string path = dir.path() + "COM1/state";
    // The current content is kept whole and the stale lines are added after it, so they lie behind
    // the end marker.
    testsupport::WriteFile(path, testsupport::ReadFile(path) + "card=written\nserial=99\n");
    auto state = Show(1);
    EXPECT_EQ(state["card"], "none");
    EXPECT_EQ(state["serial"], "");
    // A new command must also read past the tail correctly and leave a state that shows its own
    // card.
    SimOk({"put", "1", "blank"});
    EXPECT_EQ(Show(1)["card"], "blank");
}
