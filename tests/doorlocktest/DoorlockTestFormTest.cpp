// The door-lock test dialog against the simulated encoder, the real RF driver, a temporary
// Option.ini and Client.db: buttons are clicked as the operator clicks them.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/MainFormWiring.h"
#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "encoder/DoorLockOptionsUnit.h"
#include "encoder/DoorlockTestFormUnit.h"
#include "encoder/VorpadeUnit.h"
#include "guisupport/MessageBox.h"
#include "platform/DateTime.h"
#include "platform/TcpServer.h"
#include "shell/LogFileUnit.h"
#include "shell/SharedObjects.h"
#include "shell/SysOptionUnit.h"
#include "tests/support/CollectingConnection.h"
#include "tests/support/ModalDriver.h"
#include "tests/support/ProcessStateScope.h"
#include "tests/support/TestServices.h"
#include "tests/support/TestSupport.h"

using testsupport::Child;
using testsupport::TempDir;

namespace {

// One encoder state folder for the whole program: the library reads CARDENC_SIM_DIR once.
TempDir& SimDir() {
    static TempDir dir;
    return dir;
}

std::map<std::string, std::string> SimShow() {
    return testsupport::SimShow(SimDir().path());
}

void Sim(const std::vector<std::string>& args) {
    auto result = testsupport::RunSim(SimDir().path(), args);
    ASSERT_EQ(result.exitStatus, 0) << result.output;
}

using Row = std::map<std::string, std::string>;

// Every row of a Client.db query, columns by name (NULL as "<null>").
std::vector<Row> Query(const std::string& dbFile, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<Row> rows;
    if (sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << dbFile;
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            Row row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = sqlite3_column_text(stmt, i);
                row[sqlite3_column_name(stmt, i)] = text ? reinterpret_cast<const char*>(text) : "<null>";
            }
            rows.push_back(row);
        }
    } else {
        ADD_FAILURE() << sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

using testsupport::CollectingConnection;

class DoorlockTestDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("CARDENC_SIM_DIR", SimDir().path().c_str(), 1); }

    // Builds the program's services from an Option.ini holding `ini` (hotel flag 12 unless
    // given), with the encoder added but its port closed. Each call starts over in a fresh home.
    void Start(const std::string& ini = "[DoorLockOptions]\nCommPort=COM1\nHotelFlag=12\n") {
        Stop();
        Sim({"reset", "1"});
        services = std::make_unique<testsupport::TestServices>(ini, kDoorlockKind, true);
        MessageBox::clearShown();  // a Start in the middle of a test begins with no boxes
        form = std::make_unique<TDoorlockTestForm>((*services)->Encoders(), TestCardWriterOf(**services));
        form->show();
    }

    void TearDown() override { Stop(); }

    // Closes the dialog, then the port with the services.
    void Stop() {
        form.reset();
        services.reset();
    }
    TBaseDoorlock& Driver() { return *(*services)->Doorlock(); }
    TDoorLockOptions& Options() { return (*services)->DoorLockOptions(); }
    const TempDir& Home() const { return services->home(); }

    void Click(const char* button) {
        QTest::mouseClick(Child<QPushButton>(form.get(), button), Qt::LeftButton);
    }
    void SetText(const char* edit, const QString& text) { Child<QLineEdit>(form.get(), edit)->setText(text); }
    QString Text(const char* edit) { return Child<QLineEdit>(form.get(), edit)->text(); }
    // An RF lock needs the whole six-digit lock number in the room number.
    void TypeRoom() {
        SetText("RoomBuildingCodeTxt", "1");
        SetText("RoomFloorCodeTxt", "02");
        SetText("RoomNoTxt", "102003");
    }
    void SetCopy(bool on) { Child<QCheckBox>(form.get(), "IsCopyCheckBox")->setChecked(on); }
    std::vector<Row> Rooms() {
        return Query(Home().file("Client.db"), "select * from T_Room order by rowid");
    }
    std::vector<Row> Records() {
        return Query(Home().file("Client.db"), "select * from T_IssueCardRecord order by rowid");
    }
    static void SetClock(platform::DateTime t) { testsupport::ProcessStateScope::SetClock(t); }

    testsupport::ProcessStateScope shared;
    std::unique_ptr<testsupport::TestServices> services;
    std::unique_ptr<TDoorlockTestForm> form;
};

TEST_F(DoorlockTestDialog, OpensWithItsWindowTextsAndTheStayAroundNow) {
    struct Case {
        platform::DateTime now;
        const char* checkIn;
        const char* checkOut;
    };
    const Case cases[] = {
        {platform::MakeDateTime(2024, 3, 2, 10, 20, 30), "2024-03-02 09:20:30", "2024-03-04 10:20:30"},
        {platform::MakeDateTime(2024, 3, 1, 0, 30, 0), "2024-02-29 23:30:00", "2024-03-03 00:30:00"},
    };
    for (const Case& c : cases) {
        SetClock(c.now);
        Start();
        EXPECT_EQ(Text("CheckInDateTimeTxt"), c.checkIn);
        EXPECT_EQ(Text("CheckOutDateTimeTxt"), c.checkOut);
    }
    EXPECT_EQ(Text("RoomBuildingCodeTxt") + Text("RoomFloorCodeTxt") + Text("RoomNoTxt"), "000101");
    EXPECT_EQ(Text("CardNoTxt"), "");
    EXPECT_FALSE(Child<QCheckBox>(form.get(), "IsCopyCheckBox")->isChecked());

    // Tab order as the operator walks the window.
    const QStringList expected = {
        "OpenPortBtn",         "ClosePortBtn", "CardNoTxt",     "RoomNoTxt",    "RoomFloorCodeTxt",
        "RoomBuildingCodeTxt", "ReadCardBtn",  "WriteCardBtn",  "EraseCardBtn", "CheckInDateTimeTxt",
        "CheckOutDateTimeTxt", "beepBtn",      "IsCopyCheckBox"};
    QStringList order;
    QWidget* w = Child<QWidget>(form.get(), "OpenPortBtn");
    do {
        if (w->focusPolicy() & Qt::TabFocus) order << w->objectName();
        w = w->nextInFocusChain();
    } while (w != Child<QWidget>(form.get(), "OpenPortBtn") && order.size() < 20);
    EXPECT_EQ(order, expected);
}

TEST_F(DoorlockTestDialog, ReadShowsWhatTheDriverGaveBack) {
    struct Case {
        std::vector<std::string> put;  // empty: nothing on the reader
        const char* shown;
        int beeps;  // beeps of the read itself
    };
    const Case cases[] = {
        {{}, "0", 0},
        {{"put", "1", "blank"}, "16777215", 1},
        {{"put", "1", "guest", "345", "12", "000101", "2405031200"}, "345", 1},
    };
    Start();
    Click("OpenPortBtn");
    ASSERT_EQ(SimShow()["open"], "1");
    for (const Case& c : cases) {
        Sim({"remove", "1"});
        if (!c.put.empty()) Sim(c.put);
        const int before = std::stoi(SimShow()["beeps"]);
        SetText("CardNoTxt", "stale");
        Click("ReadCardBtn");
        EXPECT_EQ(Text("CardNoTxt"), c.shown);
        EXPECT_EQ(std::stoi(SimShow()["beeps"]) - before, c.beeps) << c.shown;
    }
    EXPECT_TRUE(MessageBox::shown().empty());
}

TEST_F(DoorlockTestDialog, BeepAndEraseReachTheEncoder) {
    Start();
    Sim({"put", "1", "guest", "345", "12", "000101", "2405031200"});
    Click("OpenPortBtn");
    Click("beepBtn");
    EXPECT_EQ(SimShow()["beeps"], "2");  // the open and the beep
    Click("EraseCardBtn");
    EXPECT_EQ(SimShow()["card"], "blank");
    EXPECT_EQ(SimShow()["beeps"], "3");
    EXPECT_EQ(Text("CardNoTxt"), "");
}

TEST_F(DoorlockTestDialog, WriteUsesTheTypedTimesUnshiftedAndRecordsTheCard) {
    Start(
        "[DoorLockOptions]\nCommPort=COM1\nHotelFlag=12\n"
        "[DoorlockOption]\nSaveDoorlockRecord=1\nDelayMinutes=30\nDelayMinutes2=15\n");
    SetClock(platform::MakeDateTime(2024, 5, 1, 15, 0, 0));
    Sim({"put", "1", "blank"});
    Click("OpenPortBtn");
    TypeRoom();
    SetText("CheckInDateTimeTxt", "2024-05-01 14:00:00");
    SetText("CheckOutDateTimeTxt", "2024-05-03 12:00:00");
    Click("WriteCardBtn");

    auto enc = SimShow();
    EXPECT_EQ(enc["card"], "written");
    EXPECT_EQ(enc["serial"], "2");
    EXPECT_EQ(enc["hotel"], "12");
    EXPECT_EQ(enc["lock"], "102003");
    EXPECT_EQ(enc["etime"], "2405031200");
    EXPECT_EQ(enc["writes"], "1");
    EXPECT_EQ(enc["beeps"], "2");      // the open and the write
    EXPECT_EQ(Text("CardNoTxt"), "");  // a write leaves the card number edit alone
    EXPECT_TRUE(MessageBox::shown().empty());

    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    const Row expected = {{"RegisterId", ""},
                          {"CardNo", "2"},
                          {"RoomNo", "102102003"},
                          {"CardType", "1"},
                          {"LastCheckInTime", "2024-05-01 14:00:00"},
                          {"CheckInTime", "2024-05-01 14:00:00"},
                          {"CheckOutTime", "2024-05-03 12:00:00"},
                          {"IsCopy", "0"},
                          {"GuestName", "Test"},
                          {"OpratingTime", "2024-05-01 15:00:00"}};
    for (const auto& [column, value] : expected) EXPECT_EQ(records[0].at(column), value) << column;
    EXPECT_TRUE(Rooms().empty());  // the room's time is kept only under the local record store

    // A write with the port closed still uses up its number and is recorded with it.
    Click("ClosePortBtn");
    Click("WriteCardBtn");
    EXPECT_EQ(SimShow()["writes"], "1");
    ASSERT_EQ(Records().size(), 2u);
    EXPECT_EQ(Records()[1].at("CardNo"), "3");
    EXPECT_TRUE(MessageBox::shown().empty());
}

TEST_F(DoorlockTestDialog, LocalRecordStoreChoosesTheStartTimeOfNewCardsAndCopies) {
    Start(
        "[DoorLockOptions]\nCommPort=COM1\nHotelFlag=12\n"
        "[DoorlockOption]\nUseNativeDoorlockDb=1\nSaveDoorlockRecord=1\nDelayMinutes=30\n");
    Sim({"put", "1", "blank"});
    Click("OpenPortBtn");
    TypeRoom();
    SetText("CheckInDateTimeTxt", "2024-04-01 14:00:00");
    SetText("CheckOutDateTimeTxt", "2024-05-03 12:00:00");

    // A copy for a room with no stored time: the room is added with now - DelayMinutes first.
    SetClock(platform::MakeDateTime(2024, 5, 1, 10, 0, 0));
    SetCopy(true);
    Click("WriteCardBtn");
    ASSERT_EQ(Rooms().size(), 1u);
    EXPECT_EQ(Rooms()[0].at("RoomNo"), "102102003");
    EXPECT_EQ(Rooms()[0].at("LastCheckInTime"), "2024-05-01 09:30:00");
    EXPECT_NE(testsupport::ReadAnsiFile((*services)->Log().FileName).find("新建房间102102003"),
              std::string::npos);

    // A new card starts now, not at the typed check-in, and becomes the room's time.
    SetClock(platform::MakeDateTime(2024, 5, 1, 11, 0, 0));
    SetCopy(false);
    Click("WriteCardBtn");
    ASSERT_EQ(Rooms().size(), 1u);
    EXPECT_EQ(Rooms()[0].at("LastCheckInTime"), "2024-05-01 10:30:00");

    // A later copy carries that time and leaves the room alone.
    SetClock(platform::MakeDateTime(2024, 5, 1, 12, 0, 0));
    SetCopy(true);
    Click("WriteCardBtn");
    EXPECT_EQ(Rooms()[0].at("LastCheckInTime"), "2024-05-01 10:30:00");

    const auto records = Records();
    ASSERT_EQ(records.size(), 3u);
    const char* starts[] = {"2024-05-01 09:30:00", "2024-05-01 10:30:00", "2024-05-01 10:30:00"};
    const char* copies[] = {"1", "0", "1"};
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].at("LastCheckInTime"), starts[i]) << i;
        EXPECT_EQ(records[i].at("CheckInTime"), "2024-04-01 14:00:00") << i;
        EXPECT_EQ(records[i].at("IsCopy"), copies[i]) << i;
    }
    EXPECT_EQ(SimShow()["writes"], "3");
}

// Errors show in the application's error box while the operation lock is free, and leave
// the store, the counter and the encoder as the table says.
TEST_F(DoorlockTestDialog, ErrorsShowWithoutHoldingTheLockAndChangeNothingBeyondTheirStep) {
    struct Case {
        const char* name;
        const char* hotelFlag;
        const char* checkIn;
        const char* checkOut;
        const char* message;
        size_t roomsAfter;  // a copy's AddRoom happens before the driver fails
    };
    const Case cases[] = {
        {"bad check-in", "12", "2024-02-30 10:00:00", "2024-05-03 12:00:00",
         "'2024-02-30 10:00:00' 不是有效的日期和时间", 0},
        {"bad check-out", "12", "2024-05-01 10:00:00", "tomorrow", "'tomorrow' 不是有效的日期和时间", 0},
        {"empty hotel flag", "", "2024-05-01 10:00:00", "2024-05-03 12:00:00", "'' 不是有效的整数", 1},
        {"hotel flag not a number", "H12", "2024-05-01 10:00:00", "2024-05-03 12:00:00",
         "'H12' 不是有效的整数", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(std::string("[DoorLockOptions]\nCommPort=COM1\nHotelFlag=") + c.hotelFlag +
              "\n[DoorlockOption]\nUseNativeDoorlockDb=1\nSaveDoorlockRecord=1\n");
        Sim({"put", "1", "blank"});
        Click("OpenPortBtn");
        const std::string iniBefore = testsupport::ReadFile(Home().file("Option.ini"));

        // While the box waits, another taker of the lock (a PMS request) must get through.
        // The probe is joined after the click, so a lock held by the click cannot hang the test.
        bool lockFreeWhileShown = false;
        std::thread probe;
        TypeRoom();
        MessageBox::setOnShown([&](const MessageBox::Shown&) {
            auto taken = std::make_shared<std::promise<void>>();
            auto done = taken->get_future();
            probe = std::thread([this, taken] {
                std::lock_guard guard((*services)->Encoders().OperationLock());
                taken->set_value();
            });
            lockFreeWhileShown = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        });
        SetText("CheckInDateTimeTxt", c.checkIn);
        SetText("CheckOutDateTimeTxt", c.checkOut);
        SetCopy(true);
        Click("WriteCardBtn");
        MessageBox::setOnShown({});
        if (probe.joinable()) probe.join();

        ASSERT_EQ(MessageBox::shown().size(), 1u);
        EXPECT_EQ(MessageBox::shown()[0].icon, MessageBox::Icon::Error);
        EXPECT_EQ(MessageBox::shown()[0].text.toStdString(), c.message);
        EXPECT_TRUE(lockFreeWhileShown);
        EXPECT_EQ(Rooms().size(), c.roomsAfter);
        EXPECT_TRUE(Records().empty());
        EXPECT_EQ(testsupport::ReadFile(Home().file("Option.ini")), iniBefore);
        EXPECT_EQ(SimShow()["writes"], "0");
        EXPECT_EQ(SimShow()["card"], "blank");
    }
}

TEST_F(DoorlockTestDialog, PortClosedHereFailsPmsRequestsUntilOpenedAgain) {
    Start();
    Sim({"put", "1", "blank"});
    Click("OpenPortBtn");
    Click("ClosePortBtn");
    EXPECT_EQ(SimShow()["open"], "0");

    const std::string issue =
        "<Door type=\"IssueCard\"><a/><b>R1</b><c>1</c><d>02</d><e>102003</e><f>Guest</f>"
        "<g>2024-05-01</g><h>14:00:00</h><i>2024-05-03</i><j>12:00:00</j><k>0</k></Door>";
    auto request = [&] {
        CollectingConnection connection;
        TDoorlockMessageHandler handler(nullptr, (*services)->Doorlocks());
        handler.HandleMessage(connection, issue);
        return connection.written();
    };
    const std::string closedReply = request();
    EXPECT_NE(closedReply.find("<ResultCode>500</ResultCode>"), std::string::npos) << closedReply;
    EXPECT_EQ(SimShow()["writes"], "0");

    Click("OpenPortBtn");
    EXPECT_EQ(SimShow()["open"], "1");
    const std::string openReply = request();
    EXPECT_NE(openReply.find("<ResultCode>200</ResultCode>"), std::string::npos) << openReply;
    EXPECT_EQ(SimShow()["writes"], "1");
}

// The program opened the port at start-up; the operator clicks Open again. The encoder must
// stay usable for the PMS instead of being lost to a second open of a busy port.
TEST_F(DoorlockTestDialog, OpenWhileAlreadyOpenKeepsTheEncoderUsable) {
    Start();
    Sim({"put", "1", "blank"});
    (*services)->Encoders().ConnectAll();  // as start-up does
    Click("OpenPortBtn");
    EXPECT_EQ(SimShow()["open"], "1");
    EXPECT_EQ(SimShow()["opens"], "2");
    EXPECT_EQ(SimShow()["beeps"], "2");  // each successful open beeps

    CollectingConnection connection;
    {
        TDoorlockMessageHandler handler(nullptr, (*services)->Doorlocks());
        handler.HandleMessage(connection, "<Door type=\"ReadCard\"/>");
    }
    EXPECT_NE(connection.written().find("<CardNo>16777215</CardNo>"), std::string::npos)
        << connection.written();
}

}  // namespace
