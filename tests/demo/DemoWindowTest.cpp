// The encoder demo window, driven by clicks against the simulated encoder; cards are placed
// and inspected with cardenc-sim as a person at the desk would.
#include <gtest/gtest.h>

#include <QDate>
#include <QDateEdit>
#include <QDateTime>
#include <QGroupBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimeEdit>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cardenc/CardEncApi.h"
#include "demo/Unit1.h"
#include "guisupport/Application.h"
#include "guisupport/MessageBox.h"
#include "tests/support/ModalDriver.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::Child;
using Icon = MessageBox::Icon;

// Fixture for the demo window tests. A click drives the form, the form calls the card library, and
// the library works against the simulated encoder in simDir, which Sim changes and Show reads
// back. A test can therefore compare what the window claims with what the encoder really holds.
// The members are public because the stage lambdas of FailureCase reach into the running test from
// outside the class.
class DemoWindow : public ::testing::Test {
public:
    void SetUp() override {
        // The library looks the folder up on every call, so each test gets its own encoder.
        setenv("CARDENC_SIM_DIR", simDir.path().c_str(), 1);
        // The handle is one global shared by every TForm1, so a value left by an earlier test has
        // to go before the new form is built.
        hCommDev = 0;
        MessageBox::clearShown();
        form = std::make_unique<TForm1>();
        form->show();
    }

    void TearDown() override {
        // An enabled Button2 is taken as the sign that the port is open. The close must come
        // before form.reset(), since the button is looked up inside the form.
        if (Button("Button2")->isEnabled()) ClosePort(hCommDev);
        form.reset();
        MessageBox::clearShown();
    }

    // Runs one cardenc-sim command on this test's folder. A non-zero exit marks the test as failed
    // with the tool's output but does not stop it, so later failures may only be the result of a
    // command that was refused.
    testsupport::CommandResult Sim(const std::vector<std::string>& args) const {
        auto result = testsupport::RunSim(simDir.path(), args);
        EXPECT_EQ(result.exitStatus, 0) << result.output;
        return result;
    }

    // Gives the simulator's view of one port as key and value pairs. Callers index the returned
    // map with [], so a key that is not there reads as an empty string and shows up as a mismatch,
    // not as a crash.
    std::map<std::string, std::string> Show(int port = 1) const {
        return testsupport::SimShow(simDir.path(), port);
    }

    // The three lookups below go by object name, so renaming a control in the form breaks the
    // tests that use the name.
    QPushButton* Button(const char* name) const { return Child<QPushButton>(form.get(), name); }
    QLineEdit* Edit(const char* name) const { return Child<QLineEdit>(form.get(), name); }
    bool Enabled(const char* name) const { return Child<QWidget>(form.get(), name)->isEnabled(); }

    // A real click: the event goes through the Application's notify, as at the desk.
    void Click(const char* name) { QTest::mouseClick(Button(name), Qt::LeftButton); }

    // Opens whichever port is selected, which is port 1 as long as com1 is still checked. The
    // boxes are cleared afterwards, so a test that counts boxes starts from zero. A failed ASSERT
    // here leaves this helper but not the test that called it.
    void OpenPort1() {
        Click("Button1");
        ASSERT_TRUE(Enabled("Button2")) << "port did not open";
        MessageBox::clearShown();
    }

    // The last box shown, or an empty one.
    MessageBox::Shown LastBox() const {
        const auto& shown = MessageBox::shown();
        // The empty box makes the caller's comparison fail in a readable way, where back() on an
        // empty list would be undefined behaviour.
        return shown.empty() ? MessageBox::Shown{Icon::None, {}, {}} : shown.back();
    }

    // The controls that must work without a port are checked along with those that must not, so a
    // form that simply disabled everything would fail here too.
    void ExpectClosedState() const {
        for (const char* name : {"Button1", "cmdExit", "BitBtn6", "BitBtn4", "edt_coID", "edt_CardNo"}) {
            EXPECT_TRUE(Enabled(name)) << name;
        }
        for (const char* name :
             {"Button2", "Button3", "GroupBox4", "GroupBox5", "GroupBox6", "BitBtn2", "BitBtn18"}) {
            EXPECT_FALSE(Enabled(name)) << name;
        }
    }

    // The same seven controls that the closed state wants disabled must now be usable, while
    // opening a second time and leaving through cmdExit are blocked until the port is closed.
    void ExpectOpenState() const {
        for (const char* name :
             {"Button2", "Button3", "GroupBox4", "GroupBox5", "GroupBox6", "BitBtn2", "BitBtn18"}) {
            EXPECT_TRUE(Enabled(name)) << name;
        }
        EXPECT_FALSE(Enabled("Button1"));
        EXPECT_FALSE(Enabled("cmdExit"));
    }

    testsupport::TempDir simDir;
    std::unique_ptr<TForm1> form;
};

// Compares icon, title and text separately, so one wrong box reports all its differences in a
// single run.
void ExpectBox(const MessageBox::Shown& box, Icon icon, const QString& title, const QString& text) {
    EXPECT_EQ(box.icon, icon);
    EXPECT_EQ(box.title, title);
    EXPECT_EQ(box.text, text);
}

TEST_F(DemoWindow, StartsClosedWithDefaultsRestored) {
    EXPECT_EQ(Edit("edt_CardNo")->text(), "10001");
    EXPECT_EQ(Edit("edt_LockNo")->text(), "102003");
    EXPECT_EQ(Edit("edt_Dai")->text(), "0");
    EXPECT_EQ(Edit("edt_coID")->text(), "0");
    EXPECT_EQ(Edit("edt_hCommDev")->text(), "");
    // This default depends on the day of the run: a form opened on 16 January must show 17
    // January. The time below is a fixed 14:00.
    EXPECT_EQ(Child<QDateEdit>(form.get(), "DateTimePicker1")->date(), QDate::currentDate().addDays(1));
    EXPECT_EQ(Child<QTimeEdit>(form.get(), "DateTimePicker2")->time(), QTime(14, 0));
    EXPECT_TRUE(Child<QRadioButton>(form.get(), "com1")->isChecked());
    EXPECT_TRUE(Child<QRadioButton>(form.get(), "RadioButton1")->isChecked());
    ExpectClosedState();

    // Restore defaults puts back the guest-card fields but keeps the hotel flag.
    Edit("edt_CardNo")->setText("77");
    Edit("edt_LockNo")->setText("9");
    Edit("edt_coID")->setText("55");
    Click("BitBtn4");
    EXPECT_EQ(Edit("edt_CardNo")->text(), "10001");
    EXPECT_EQ(Edit("edt_LockNo")->text(), "102003");
    EXPECT_EQ(Edit("edt_coID")->text(), "55");
    EXPECT_TRUE(MessageBox::shown().empty());
}

TEST_F(DemoWindow, OpenAndCloseSwitchTheControls) {
    Child<QRadioButton>(form.get(), "com3")->setChecked(true);
    Click("Button1");
    ExpectBox(LastBox(), Icon::Information, "恭喜", "端口打开成功");
    // Handles of 1 and above mean an open port; the failed opens further down leave a value below
    // 1 in the same variable.
    ASSERT_GE(hCommDev, 1);
    EXPECT_EQ(Edit("edt_hCommDev")->text(), QString::number(hCommDev));
    // Checking both ports shows that the choice of com3 reached the library: port 3 is open and
    // port 1 was not touched.
    EXPECT_EQ(Show(3)["open"], "1");
    EXPECT_EQ(Show(1)["open"], "0");
    ExpectOpenState();

    Click("Button2");
    ExpectBox(LastBox(), Icon::Information, "恭喜", "关闭端口成功");
    EXPECT_EQ(Show(3)["open"], "0");
    // Closing does not clear the handle text. The window goes on showing the last handle, and
    // hCommDev keeps its value as well.
    EXPECT_EQ(Edit("edt_hCommDev")->text(), QString::number(hCommDev));
    ExpectClosedState();

    // A close that the encoder refuses still returns the window to the closed state.
    Child<QRadioButton>(form.get(), "com1")->setChecked(true);
    OpenPort1();
    // Detaching while the port is open is what makes the following close fail.
    Sim({"detach", "1"});
    Click("Button2");
    ExpectBox(LastBox(), Icon::Warning, "遗憾", "关闭端口失败");
    ExpectClosedState();
    // ... and the port is free again once the encoder is back, without a restart.
    Sim({"attach", "1"});
    Click("Button1");
    ExpectBox(LastBox(), Icon::Information, "恭喜", "端口打开成功");
    ExpectOpenState();
}

// How far the colour inside a button that lies furthest from its face colour (the most
// common one) is from it: the contrast of its caption. Fading the caption lowers it.
int CaptionContrast(QWidget* button) {
    // A format without alpha lets equal-looking pixels count as the same colour.
    const QImage image = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect inner = image.rect().adjusted(4, 4, -4, -4);  // the caption, not the frame
    std::map<QRgb, int> counts;
    for (int y = inner.top(); y <= inner.bottom(); ++y) {
        for (int x = inner.left(); x <= inner.right(); ++x) ++counts[image.pixel(x, y)];
    }
    // The face is the colour with the most pixels, which holds as long as the caption covers less
    // of the button than its background does.
    const QRgb face = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                          return a.second < b.second;
                      })->first;
    int contrast = 0;
    for (const auto& [colour, count] : counts) {
        contrast =
            std::max(contrast, std::abs(qRed(colour) - qRed(face)) + std::abs(qGreen(colour) - qGreen(face)) +
                                   std::abs(qBlue(colour) - qBlue(face)));
    }
    return contrast;
}

// Opening the port disables some buttons and enables others; each shows its state, whatever
// colours its caption has when it can be used.
TEST_F(DemoWindow, EveryDisabledButtonLooksDisabled) {
    // What one button looked like at one moment: whether it could be used, and how strongly its
    // caption stood out.
    struct Look {
        bool enabled;
        int contrast;
    };
    // Takes a snapshot of the form's buttons at any depth, keyed by object name so that the
    // snapshots from before and after opening can be matched.
    auto looks = [this] {
        std::map<QString, Look> all;
        for (QPushButton* button : form->findChildren<QPushButton*>()) {
            all[button->objectName()] = {button->isEnabled(), CaptionContrast(button)};
        }
        return all;
    };
    const std::map<QString, Look> closed = looks();
    OpenPort1();
    const std::map<QString, Look> open = looks();

    int switched = 0;
    for (const auto& [name, before] : closed) {
        const Look& after = open.at(name);
        // A button whose state did not change gives no pair to compare.
        if (before.enabled == after.enabled) continue;
        ++switched;
        // Some buttons go from usable to disabled and others the opposite way, so the two looks
        // are sorted by state and not by time.
        const Look& enabled = before.enabled ? before : after;
        const Look& disabled = before.enabled ? after : before;
        // The disabled caption must keep less than two thirds of the enabled contrast, written as
        // products to stay in integers. With 720 when enabled, 479 passes (1437 < 1440) and 480
        // fails (1440 < 1440 is false).
        EXPECT_LT(disabled.contrast * 3, enabled.contrast * 2)
            << name.toStdString() << ": disabled " << disabled.contrast << ", enabled " << enabled.contrast;
    }
    // Without this lower bound the loop would pass even if no button had switched and nothing had
    // been compared.
    EXPECT_GE(switched, 18) << "the port buttons and every card button";
}

TEST_F(DemoWindow, FailedOpenChangesNothing) {
    // Opening and closing once puts a real handle into edt_hCommDev, so the checks below can tell
    // an untouched field from an empty one.
    OpenPort1();
    const QString handleText = Edit("edt_hCommDev")->text();
    Click("Button2");

    // Port held by another user (a second window here; the library refuses it as a busy port).
    TForm1 other;
    other.show();
    QTest::mouseClick(Child<QPushButton>(&other, "Button1"), Qt::LeftButton);
    // The second window's handle must be copied now, because the failed open below overwrites the
    // global with an error code and the port could then no longer be closed.
    const int32_t otherHandle = hCommDev;
    ASSERT_EQ(Show()["open"], "1");
    MessageBox::clearShown();
    Click("Button1");
    // The expected text is built from hCommDev after the click, so the test ties the box to the
    // code the library returned without fixing its value.
    ExpectBox(LastBox(), Icon::Error, "提示", "端口打开失败，错误代码：" + QString::number(hCommDev));
    EXPECT_LT(hCommDev, 1);
    EXPECT_EQ(Edit("edt_hCommDev")->text(), handleText);
    ExpectClosedState();
    ASSERT_EQ(ClosePort(otherHandle), 1);  // hCommDev is one global, now holding our error code

    // Detached encoder.
    Sim({"detach", "1"});
    MessageBox::clearShown();
    Click("Button1");
    ExpectBox(LastBox(), Icon::Error, "提示", "端口打开失败，错误代码：" + QString::number(hCommDev));
    EXPECT_LT(hCommDev, 1);
    EXPECT_EQ(Edit("edt_hCommDev")->text(), handleText);
    ExpectClosedState();
}

TEST_F(DemoWindow, CardReportAndHotelFlag) {
    OpenPort1();

    // Puts a finished guest card on the reader: serial 345, hotel 1234, lock 102003, valid until
    // 14:00 on 16 January 2026.
    Sim({"put", "1", "guest", "345", "1234", "102003", "2601161400"});
    Click("BitBtn3");
    auto box = LastBox();
    EXPECT_EQ(box.title, "恭喜");
    EXPECT_EQ(box.icon, Icon::Information);
    // The report separates its lines with a bare carriage return; the check for '\n' below keeps
    // it that way. The hotel number is padded to five digits, and lock 102003 is split into
    // building 1, floor 02 and room 003.
    const QStringList lines = box.text.split('\r');
    ASSERT_EQ(lines.size(), 6) << box.text.toStdString();
    EXPECT_EQ(lines[0], "卡号：345");
    EXPECT_EQ(lines[1], "卡类型：6");
    EXPECT_EQ(lines[2], "酒店标识：01234");
    EXPECT_EQ(lines[3], "锁号：102003，即：1栋02层003房");
    EXPECT_EQ(lines[4], "串口原始数据：");
    EXPECT_EQ(lines[5].size(), 48);
    EXPECT_FALSE(box.text.contains('\n'));

    Click("Button3");
    EXPECT_EQ(Edit("edt_coID")->text(), "01234");  // leading zero kept

    // A card of another type has no lock line.
    Edit("edt_coID")->setText("77");
    Click("BitBtn7");
    Click("BitBtn3");
    const QStringList system = LastBox().text.split('\r');
    ASSERT_EQ(system.size(), 5);
    // The type is compared with what the simulator reports for the card just written, so the
    // number is not repeated here.
    EXPECT_EQ(system[1], "卡类型：" + QString::fromStdString(Show()["type"]));
    EXPECT_EQ(system[2], "酒店标识：00077");
    EXPECT_EQ(system[3], "串口原始数据：");

    // Blank card, no card: notices only; the hotel flag stays.
    MessageBox::clearShown();
    Sim({"put", "1", "blank"});
    Click("BitBtn3");
    Click("Button3");
    Sim({"remove", "1"});
    Click("BitBtn3");
    // Counting the boxes proves that each of the three clicks gave exactly one notice. LastBox
    // alone would miss an extra or a lost one.
    ASSERT_EQ(MessageBox::shown().size(), 3u);
    ExpectBox(MessageBox::shown()[0], Icon::Information, "提示", "卡号为16777215，表示该卡是空白卡");
    ExpectBox(MessageBox::shown()[1], Icon::Information, "提示", "卡号为16777215，表示该卡是空白卡");
    ExpectBox(MessageBox::shown()[2], Icon::Error, "提示", "读卡失败，错误代码：0");
    // The value is still the typed 77 and not the padded 00077, so reading a blank card did not
    // write to the field.
    EXPECT_EQ(Edit("edt_coID")->text(), "77");
}

TEST_F(DemoWindow, GuestCardIsWrittenAndReadBack) {
    OpenPort1();
    Sim({"put", "1", "blank"});  // a blank card passes the pre-check
    Edit("edt_coID")->setText("1234");
    // 257 is 256 + 1, so its low 8 bits are 1, the value expected under "dai" below.
    Edit("edt_Dai")->setText("257");  // only the low 8 bits reach the card
    Child<QRadioButton>(form.get(), "RadioButton2")->setChecked(true);
    auto* date = Child<QDateEdit>(form.get(), "DateTimePicker1");
    date->setDate(QDate(2026, 1, 16));
    // Together with the date above this must reach the card as 2601160905: two digits each for
    // year, month, day, hour and minute.
    Child<QTimeEdit>(form.get(), "DateTimePicker2")->setTime(QTime(9, 5));

    Click("BitBtn2");
    ExpectBox(LastBox(), Icon::Information, "恭喜", "制卡成功");
    auto card = Show();
    EXPECT_EQ(card["card"], "written");
    EXPECT_EQ(card["type"], "6");
    EXPECT_EQ(card["serial"], "10001");
    EXPECT_EQ(card["hotel"], "1234");
    EXPECT_EQ(card["lock"], "102003");
    EXPECT_EQ(card["etime"], "2601160905");
    EXPECT_EQ(card["dai"], "1");
    EXPECT_EQ(card["deadbolt"], "0");
    EXPECT_EQ(card["beeps"], "1");
    // The number moves on after a successful write; the failure tests below check that it stays
    // put otherwise.
    EXPECT_EQ(Edit("edt_CardNo")->text(), "10002");
    EXPECT_EQ(Edit("edt_CardData")->text().toStdString(), card["data"]);
    // Waiting must not leave its mark: the button shows the normal arrow again once the click has
    // been handled.
    EXPECT_EQ(Button("BitBtn2")->cursor().shape(), Qt::ArrowCursor);

    // The next card of any kind takes the next number, and the card can be erased.
    Click("BitBtn16");
    EXPECT_EQ(Show()["serial"], "10002");
    EXPECT_EQ(Edit("edt_CardNo")->text(), "10003");
    Click("BitBtn5");
    ExpectBox(LastBox(), Icon::Information, "恭喜", "函数EraseCard调用成功");
    EXPECT_EQ(Show()["card"], "blank");
    Click("BitBtn1");
    EXPECT_EQ(Show()["beeps"], "4");  // guest card, master card, erase, beep button
}

// Every way a card button can stop, for the guest card and a management card alike.
struct FailureCase {
    const char* name;
    const char* button;
    std::function<void(DemoWindow&)> stage;  // after the port is open with a blank card on it
    Icon icon;
    bool conversionError;  // the application's error box, titled with the application title
    QString text;          // last box
    int writes;            // card writes the library saw
};

// Found by GoogleTest through the argument's namespace. It prints the row's name in reports in
// place of a dump of the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class DemoCardFailures : public DemoWindow, public ::testing::WithParamInterface<FailureCase> {};

// Whatever the cause, a stopped click must leave the same traces: the expected last box, no beep,
// the card number unchanged and the arrow cursor back. The write count separates failures before
// the card was touched from the one after.
TEST_P(DemoCardFailures, StopsWithItsMessageAndKeepsTheNumber) {
    const FailureCase& c = GetParam();
    OpenPort1();
    Sim({"put", "1", "blank"});
    Edit("edt_coID")->setText("1234");
    c.stage(*this);
    // Read after stage has run, because a row may itself change the number, as MasterBadCardNo
    // does by typing x.
    const QString cardNo = Edit("edt_CardNo")->text();
    MessageBox::clearShown();

    Click(c.button);
    auto box = LastBox();
    ExpectBox(box, c.icon, c.conversionError ? Application::title() : "提示", c.text);
    auto state = Show();
    EXPECT_EQ(state["writes"], std::to_string(c.writes));
    EXPECT_EQ(state["beeps"], "0");
    EXPECT_EQ(Edit("edt_CardNo")->text(), cardNo);
    EXPECT_EQ(Button(c.button)->cursor().shape(), Qt::ArrowCursor);
}

// What edt_CardData must hold after a refused write: 25 blanks and nothing from the earlier
// contents.
const QString kSpaces(25, ' ');

INSTANTIATE_TEST_SUITE_P(
    Demo, DemoCardFailures,
    ::testing::Values(
        FailureCase{"GuestNoCard", "BitBtn2",
                    [](DemoWindow& t) {
                        // The encoder stays attached and only the card goes, which is why this row
                        // expects a warning while the next one expects an error.
                        t.Sim({"remove", "1"});
                    },
                    Icon::Warning, false, "发卡器的感应区没有有效卡", 0},
        FailureCase{"GuestEncoderGone", "BitBtn2",
                    [](DemoWindow& t) {
                        t.Sim({"detach", "1"});
                    },
                    Icon::Error, false, "发卡器连接失败，请检查！错误代码：-2", 0},
        FailureCase{"GuestRefused", "BitBtn2",
                    [](DemoWindow& t) {
                        // The card stays readable, so the pre-check passes and the refusal comes
                        // from the write call itself. The simulator does not count the refused
                        // write.
                        t.Sim({"fail", "1", "1"});
                    },
                    Icon::Error, false, "函数GuestCard调用失败，错误代码：-7", 0},
        FailureCase{"GuestBadHotelFlag", "BitBtn2", [](DemoWindow& t) { t.Edit("edt_coID")->setText("12a"); },
                    Icon::Error, true, "'12a' 不是有效的整数", 0},
        FailureCase{"GuestBadDai", "BitBtn2", [](DemoWindow& t) { t.Edit("edt_Dai")->setText(""); },
                    Icon::Error, true, "'' 不是有效的整数", 0},
        FailureCase{"GuestLockNoTooLong", "BitBtn2",
                    [](DemoWindow& t) { t.Edit("edt_LockNo")->setText("1020031"); }, Icon::Error, false,
                    "锁号最多6位，请检查锁号：1020031（卡片没有写入）", 0},
        // The simulated encoder always reads back what it wrote, so the seam stages a card
        // that answers with another number after the write.
        FailureCase{"GuestReadBackMismatch", "BitBtn2",
                    [](DemoWindow& t) {
                        // A std::function may be copied, and the copies have to share one count,
                        // so the counter lives behind a shared pointer. That also lets the lambda
                        // change it without being mutable.
                        auto calls = std::make_shared<int>(0);
                        t.form->SetGetCardInfoForTesting([calls](int32_t h, char* info) {
                            int32_t r = GetCardInfo(h, info);
                            // The first call is the pre-check and gets the true result. The second
                            // is the read after the write and gets 4242 in place of 10001, the
                            // number just written. The card has been written by then, hence one
                            // write in this row.
                            return ++*calls == 2 ? 4242 : r;
                        });
                    },
                    Icon::Error, false, "写后读失败，读卡返回值：4242", 1},
        FailureCase{"FloorRefused", "BitBtn17",
                    [](DemoWindow& t) {
                        t.Sim({"fail", "1", "1"});
                    },
                    Icon::Error, false, "函数FloorCard调用失败，错误代码：-7", 0},
        FailureCase{"MasterBadCardNo", "BitBtn16", [](DemoWindow& t) { t.Edit("edt_CardNo")->setText("x"); },
                    Icon::Error, true, "'x' 不是有效的整数", 0},
        FailureCase{"RoomSetLockNoTooLong", "BitBtn10",
                    [](DemoWindow& t) { t.Edit("edt_LockNo")->setText("1020031"); }, Icon::Error, false,
                    "锁号最多6位，请检查锁号：1020031（卡片没有写入）", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DemoWindow, FailedWriteStillShowsTheCardData) {
    OpenPort1();
    Sim({"put", "1", "blank"});
    Edit("edt_coID")->setText("1234");
    // A marker that must disappear, which shows that the field is filled in even though the card
    // was refused.
    Edit("edt_CardData")->setText("old");
    Sim({"fail", "1", "1"});
    Click("BitBtn2");
    EXPECT_EQ(Edit("edt_CardData")->text(), kSpaces);
}

// One row per management card: what the library must have received, and the success text.
struct ManagementCase {
    const char* button;
    const char* kind;
    // Builds the expected arguments from the end date, which depends on the day of the run. It is
    // null for the time-setting card, whose arguments are checked against the clock instead.
    std::function<std::string(const QString& endDate)> args;
    QString success;
};

void PrintTo(const ManagementCase& c, std::ostream* os) {
    *os << c.button;
}

class DemoManagementCards : public DemoWindow, public ::testing::WithParamInterface<ManagementCase> {};

TEST_P(DemoManagementCards, WritesTheCardWithItsArguments) {
    const ManagementCase& c = GetParam();
    OpenPort1();
    Sim({"put", "1", "blank"});
    Edit("edt_coID")->setText("1234");
    Edit("edt_CardNo")->setText("500");

    // The clock is read on both sides of the click because the minute may change in between: a
    // click at 09:04:59 may be written as 09:04 or as 09:05.
    const QDateTime before = QDateTime::currentDateTime();
    Click(c.button);
    const QDateTime after = QDateTime::currentDateTime();

    ExpectBox(LastBox(), Icon::Information, "恭喜", c.success);
    auto card = Show();
    EXPECT_EQ(card["kind"], c.kind);
    EXPECT_EQ(card["serial"], "500");
    EXPECT_EQ(card["hotel"], "1234");
    // The end date is 365 days after the click, so a card made on 2026-01-10 must carry 270110.
    const QString endDate = before.date().addDays(365).toString("yyMMdd");
    // This branch must come before the call to c.args below, since calling an empty std::function
    // throws.
    if (std::string(c.kind) == "timeset") {
        // The PC clock at the click, to the minute.
        EXPECT_TRUE(card["args"] == before.toString("yyMMddHHmm").toStdString() ||
                    card["args"] == after.toString("yyMMddHHmm").toStdString())
            << card["args"];
    } else {
        EXPECT_EQ(card["args"], c.args(endDate));
    }
    EXPECT_EQ(card["beeps"], "1");
    EXPECT_EQ(Edit("edt_CardNo")->text(), "501");
    EXPECT_EQ(Edit("edt_CardData")->text().toStdString(), card["data"]);
}

// For cards whose arguments do not depend on the date. The string is captured by value because the
// function outlives the call that made it.
std::function<std::string(const QString&)> Fixed(std::string args) {
    return [args](const QString&) { return args; };
}
// For cards that carry a daily time window and an end date: head 123 and end date 270110 give "123
// 0000 2359 270110".
std::function<std::string(const QString&)> Timed(std::string head) {
    return [head](const QString& endDate) { return head + " 0000 2359 " + endDate.toStdString(); };
}

// The expected values follow from the form's default lock number 102003: the room-setting card
// carries all of it, the floor card its first three digits, 102, and the building card the leading
// 1.
INSTANTIATE_TEST_SUITE_P(
    Demo, DemoManagementCards,
    ::testing::Values(
        ManagementCase{"BitBtn7", "system", Fixed(""), "SystemCard调用成功"},
        ManagementCase{"BitBtn8", "seal", Fixed(""), "SealCard调用成功"},
        ManagementCase{"BitBtn9", "record", Fixed(""), "RecordCard调用成功"},
        ManagementCase{"BitBtn10", "roomset", Fixed("102003"), "RoomSetCard调用成功"},
        ManagementCase{"BitBtn11", "timeset", nullptr, "TimeSetCard调用成功"},
        ManagementCase{"BitBtn12", "limit", Fixed("123456"), "LimitCard调用成功，挂失的卡号为123456"},
        ManagementCase{"BitBtn13", "groupset", Fixed("8 123"), "GroupCard调用成功，设置的组号为123"},
        ManagementCase{"BitBtn14", "group", Timed("123"), "GroupCard调用成功，组号为123"},
        ManagementCase{"BitBtn15", "emergency", Fixed(""),
                       "EmergencyCard调用成功，应急卡开门后门锁处于常卡状态"},
        ManagementCase{"BitBtn16", "master", Fixed(""), "MasterCard调用成功"},
        ManagementCase{"BitBtn17", "floor", Timed("102"), "FloorCard调用成功，楼层号为102"},
        ManagementCase{"BitBtn18", "building", Timed("1"), "BuildingCard调用成功，楼栋号为1"}),
    [](const auto& info) { return std::string(info.param.button); });

TEST_F(DemoWindow, GroupSetHelpComesBeforeThePreCheck) {
    OpenPort1();  // no card on the reader
    Click("BitBtn13");
    // Two boxes, in this order, show that the help text does not wait for a usable card; the
    // pre-check then stops the click.
    ASSERT_EQ(MessageBox::shown().size(), 2u);
    ExpectBox(MessageBox::shown()[0], Icon::Information, "提示",
              "组号设置类型：\r    TypeNo==12 --> 设置全部组号\r    TypeNo==8  --> 设置一个组号\r"
              "    TypeNo==4  --> 清除全部组号\r    TypeNo==0  --> 清除一个组号");
    ExpectBox(MessageBox::shown()[1], Icon::Warning, "提示", "发卡器的感应区没有有效卡");
}

TEST_F(DemoWindow, SelfTestWorksWithThePortClosed) {
    // No OpenPort1 comes first, so this click covers the self-test in the state the window starts
    // in.
    Click("BitBtn6");
    ExpectBox(LastBox(), Icon::Information, "恭喜", "简单测试结果：正常");
}

}  // namespace
