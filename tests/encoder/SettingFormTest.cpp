// The door-lock settings dialog, offscreen, message boxes recorded.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "encoder/CardCounter.h"
#include "encoder/DoorLockOptionsUnit.h"
#include "encoder/SettingForm.h"
#include "encoder/VorpadeUnit.h"
#include "guisupport/MessageBox.h"
#include "platform/FifoLock.h"
#include "platform/IniFile.h"
#include "tests/support/ModalDriver.h"
#include "tests/support/ProcessStateScope.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::Child;

// The message for a changed port; the tests expect it only when the new port was also saved.
const QString kRestart = QStringLiteral("参数已经发生了改变，请重新启动程序！");

// The dialog edits the options object it is given and saves it to Option.ini, so the tests check
// memory and file separately.
class SettingFormTest : public ::testing::Test {
protected:
    // No Option.ini exists yet, so Load leaves the defaults the tests count on: COM1, an empty
    // hotel flag and counter 1.
    void SetUp() override { options.Load(); }
    // Reads the file itself, not the options in memory. The fallback text tells a missing key from
    // one stored empty, which PortOutsideTheListShowsNoneAndOkStoresItEmpty relies on.
    std::string Stored(const std::string& key) const {
        return platform::IniFile(dir.file("Option.ini")).ReadString("DoorLockOptions", key, "<absent>");
    }
    // click() runs the handler before it returns, so result() and the recorded message boxes can
    // be checked right after it without an event loop.
    static void Click(TfrmSetting& form, const char* name) { Child<QPushButton>(&form, name)->click(); }

    testsupport::ProcessStateScope shared;
    testsupport::TempDir dir;
    TDoorLockOptions options{dir.file("Option.ini")};
    platform::FifoLock lock;
};

TEST_F(SettingFormTest, OpensWithTheStoredValuesInItsLayout) {
    options.CommPort = "COM3";
    options.HotelFlag = "12";
    TfrmSetting form(options, lock);
    EXPECT_EQ(form.font().family(), QStringLiteral("宋体"));
    EXPECT_EQ(form.font().pixelSize(), 12);

    auto* type = Child<QComboBox>(&form, "cbbType");
    auto* port = Child<QComboBox>(&form, "cbbPort");
    EXPECT_FALSE(type->isEditable());
    EXPECT_FALSE(port->isEditable());
    EXPECT_EQ(type->count(), 1);
    EXPECT_EQ(type->currentText(), "RF");
    QStringList ports;
    for (int i = 0; i < port->count(); ++i) ports << port->itemText(i);
    EXPECT_EQ(ports, QStringList({"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"}));
    EXPECT_EQ(port->currentText(), "COM3");
    EXPECT_EQ(Child<QLineEdit>(&form, "edtHotelFlag")->text(), "12");

    QStringList labels;
    for (auto* label : form.findChildren<QLabel*>()) labels << label->text();
    labels.sort();
    QStringList expectedLabels = {QStringLiteral("门锁类型："), QStringLiteral("端    口："),
                                  QStringLiteral("酒店标志：")};
    expectedLabels.sort();
    EXPECT_EQ(labels, expectedLabels);
    EXPECT_EQ(Child<QPushButton>(&form, "btnOK")->text(), QStringLiteral("确定"));
    EXPECT_TRUE(Child<QPushButton>(&form, "btnOK")->isDefault());
    EXPECT_EQ(Child<QPushButton>(&form, "btnCancel")->text(), QStringLiteral("取消"));

    // Walks the focus chain, which is a ring, from the first combo box and keeps the widgets that
    // Tab stops at. The loop tests after its step because the walk starts on type itself; five
    // names end it early.
    QStringList order;
    QWidget* w = type;
    do {
        if (w->focusPolicy() & Qt::TabFocus) order << w->objectName();
        w = w->nextInFocusChain();
    } while (w != type && order.size() < 5);
    EXPECT_EQ(order, QStringList({"cbbType", "cbbPort", "edtHotelFlag", "btnOK", "btnCancel"}));
}

TEST_F(SettingFormTest, OkSavesTrimmedHotelFlagWithoutMessageWhenOnlyItChanged) {
    TfrmSetting form(options, lock);
    Child<QLineEdit>(&form, "edtHotelFlag")->setText(" 12\t");
    Click(form, "btnOK");
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(options.HotelFlag, "12");
    EXPECT_EQ(Stored("HotelFlag"), "12");
    // OK saves the unchanged options too, so they now appear in a file that did not exist before.
    EXPECT_EQ(Stored("CommPort"), "COM1");
    EXPECT_EQ(Stored("FDoorLockType"), "RF");
    EXPECT_EQ(Stored("CurrentCardNo"), "1");
    EXPECT_TRUE(MessageBox::shown().empty());
}

TEST_F(SettingFormTest, ChangedPortAsksForARestart) {
    TfrmSetting form(options, lock);
    Child<QComboBox>(&form, "cbbPort")->setCurrentText("COM2");
    Click(form, "btnOK");
    EXPECT_EQ(Stored("CommPort"), "COM2");
    ASSERT_EQ(MessageBox::shown().size(), 1u);
    EXPECT_EQ(MessageBox::shown()[0].icon, MessageBox::Icon::Information);
    EXPECT_EQ(MessageBox::shown()[0].title, QStringLiteral("提示"));
    EXPECT_EQ(MessageBox::shown()[0].text, kRestart);
}

TEST_F(SettingFormTest, PortOutsideTheListShowsNoneAndOkStoresItEmpty) {
    // COM7 is not among COM1 to COM6, so nothing is selected and the current text is empty. OK
    // takes that empty text as the new port; it differs from COM7, so the restart message appears.
    options.CommPort = "COM7";
    TfrmSetting form(options, lock);
    EXPECT_EQ(Child<QComboBox>(&form, "cbbPort")->currentIndex(), -1);
    Click(form, "btnOK");
    EXPECT_EQ(options.CommPort, "");
    EXPECT_EQ(Stored("CommPort"), "");
    ASSERT_EQ(MessageBox::shown().size(), 1u);
    EXPECT_EQ(MessageBox::shown()[0].text, kRestart);
}

TEST_F(SettingFormTest, CancelAndEscapeChangeNothing) {
    for (bool escape : {false, true}) {
        // Each pass opens a new form on the same options, so a value leaked by Cancel would also
        // show in the Escape pass.
        TfrmSetting form(options, lock);
        Child<QComboBox>(&form, "cbbPort")->setCurrentText("COM4");
        Child<QLineEdit>(&form, "edtHotelFlag")->setText("99");
        if (escape) {
            QTest::keyClick(&form, Qt::Key_Escape);
        } else {
            Click(form, "btnCancel");
        }
        EXPECT_EQ(form.result(), QDialog::Rejected);
        EXPECT_EQ(options.CommPort, "COM1");
        EXPECT_EQ(options.HotelFlag, "");
    }
    EXPECT_FALSE(testsupport::FileExists(dir.file("Option.ini")));
    EXPECT_TRUE(MessageBox::shown().empty());
}

TEST_F(SettingFormTest, FailedSaveShowsThePlatformErrorAndClosesAllTheSame) {
    // The path changes after Load, so it is the save that fails. Going from COM1 to COM2 would
    // otherwise bring the restart message; the error box takes its place.
    options.FileName = dir.file("missing/Option.ini");
    TfrmSetting form(options, lock);
    Child<QComboBox>(&form, "cbbPort")->setCurrentText("COM2");
    Click(form, "btnOK");
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(options.CommPort, "COM2") << "the new values stay in force in memory";
    ASSERT_EQ(MessageBox::shown().size(), 1u) << "no restart message after a failed save";
    EXPECT_EQ(MessageBox::shown()[0].icon, MessageBox::Icon::Error);
    EXPECT_EQ(MessageBox::shown()[0].text, QString::fromStdString("Unable to write to " + options.FileName));
}

TEST_F(SettingFormTest, DriverShowSettingsOpensTheDialogModally) {
    InstallDoorlockSettingsDialog(options, lock);
    bool seen = false;
    // This has to be set up before ShowSettings, which blocks while the dialog is open: the
    // callback fills in the flag and clicks OK, and that click lets the call return.
    testsupport::WhenModalShown([&](QWidget* dialog) {
        seen = dialog->inherits("TfrmSetting");
        Child<QLineEdit>(dialog, "edtHotelFlag")->setText("345");
        Child<QPushButton>(dialog, "btnOK")->click();
    });
    CardCounter counter(options);
    TRfDoorlock(options, counter).ShowSettings();
    // The hook is process-wide and works on this fixture's options, so it must go before they are
    // destroyed.
    SetDoorlockSettingsHook(nullptr);
    EXPECT_TRUE(seen);
    EXPECT_EQ(options.HotelFlag, "345");
    EXPECT_EQ(Stored("HotelFlag"), "345");
}

}  // namespace
