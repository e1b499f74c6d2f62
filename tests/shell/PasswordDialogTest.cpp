// The administrator password prompt and the change dialog, driven as an operator would.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>

#include "admin/ChangePasswordFormUnit.h"
#include "admin/CheckPasswordFormUnit.h"
#include "tests/shell/ShellWindowFixture.h"
#include "tests/support/ModalDriver.h"

namespace {

using testsupport::Child;
using testsupport::WhenModalShown;

// What happened to a dialog after OK was clicked once.
struct AfterOk {
    // Read straight after the click and before any Cancel: true means that the dialog refused the
    // input.
    bool stayedOpen = false;
    // The password field's content after the click, which shows whether a refused entry was kept
    // or cleared.
    QString fieldText;
};

// Fills the dialog's fields, clicks OK once, notes what it did, and cancels it if still open.
void ClickOkWith(const QString& password, const QString* confirmation, AfterOk& after) {
    // The lambda runs inside the dialog opened after this function returns. It holds a copy of the
    // `confirmation` pointer and a reference to `after`, so the caller must keep both objects
    // alive until that dialog call is over.
    WhenModalShown([=, &after](QWidget* dialog) {
        Child<QLineEdit>(dialog, "edtPswd")->setText(password);
        // The plain password prompt is driven with null here, since only the change dialog is
        // asked for a confirmation field.
        if (confirmation != nullptr) Child<QLineEdit>(dialog, "edtConfirmPswd")->setText(*confirmation);
        Child<QPushButton>(dialog, "btnOK")->click();
        after.stayedOpen = dialog->isVisible();
        after.fieldText = Child<QLineEdit>(dialog, "edtPswd")->text();
        // Without this Cancel a refused dialog would stay modal, and the call that opened it would
        // never return.
        if (after.stayedOpen) Child<QPushButton>(dialog, "btnCancel")->click();
    });
}

using PasswordPrompt = ShellWindowTest;

TEST_F(PasswordPrompt, AcceptsOnlyTheExactPasswordAfterTrimming) {
    // Blanks and tabs around the entry are dropped, so " \tSecret  " is compared as "Secret".
    // Inner blanks and letter case count: "Secre t" and "secret" are refused.
    struct Case {
        const char* entered;
        bool accepted;
    } cases[] = {{"Secret", true},  {" \tSecret  ", true}, {"secret", false},
                 {"SECRET", false}, {"Secre t", false},    {"", false}};
    for (const Case& c : cases) {
        // Shown messages pile up over the cases; clearing them makes the count of one below belong
        // to this case alone.
        MessageBox::clearShown();
        AfterOk after;
        ClickOkWith(QString::fromUtf8(c.entered), nullptr, after);
        // `after` is filled during this call, so it may be checked only afterwards. For a refused
        // entry the result is false because the helper then cancels the dialog.
        EXPECT_EQ(CheckAdminPassword(options_), c.accepted) << c.entered;
        EXPECT_EQ(after.stayedOpen, !c.accepted) << c.entered;
        if (c.accepted) {
            EXPECT_TRUE(MessageBox::shown().empty()) << c.entered;
        } else {
            ASSERT_EQ(MessageBox::shown().size(), 1u) << c.entered;
            EXPECT_EQ(MessageBox::shown()[0].icon, MessageBox::Icon::Error);
            EXPECT_EQ(MessageBox::shown()[0].title, QStringLiteral("提示"));
            EXPECT_EQ(MessageBox::shown()[0].text, QStringLiteral("密码错误 ！"));
            EXPECT_EQ(after.fieldText, QString::fromUtf8(c.entered));  // the typed text stays
        }
    }
}

TEST_F(PasswordPrompt, LooksAsTheOperatorExpects) {
    // The form is built directly and never executed, so no answer has to be queued.
    TCheckPasswordForm form(options_);
    EXPECT_EQ(Child<QLineEdit>(&form, "edtPswd")->echoMode(), QLineEdit::Password);
    // As the default button, OK is also what Enter in the password field triggers.
    EXPECT_TRUE(Child<QPushButton>(&form, "btnOK")->isDefault());
    EXPECT_EQ(Child<QPushButton>(&form, "btnOK")->text(), QStringLiteral("确定"));
    EXPECT_EQ(Child<QPushButton>(&form, "btnCancel")->text(), QStringLiteral("取消"));
}

using ChangePassword = ShellWindowTest;

TEST_F(ChangePassword, MismatchIsRefusedAndNothingIsSaved) {
    const QString confirmation = QStringLiteral("new-pw2");
    AfterOk after;
    ClickOkWith(QStringLiteral("new-pw1"), &confirmation, after);
    // The dialog runs in here, with the answer queued above; the mismatch leaves it open until the
    // helper cancels it.
    ChangeAdminPassword(options_);
    EXPECT_TRUE(after.stayedOpen);
    ASSERT_EQ(MessageBox::shown().size(), 1u);
    EXPECT_EQ(MessageBox::shown()[0].icon, MessageBox::Icon::Error);
    EXPECT_EQ(MessageBox::shown()[0].title, QStringLiteral("提示"));
    EXPECT_EQ(MessageBox::shown()[0].text, QStringLiteral("您两次输入的密码不一致，请重新输入！"));
    // The fixture never saves options_, so the file would exist only if the refused change had
    // written it.
    EXPECT_FALSE(testsupport::FileExists(options_.FileName));
    // The old password must also still hold in memory, not just on disk.
    EXPECT_TRUE(options_.CheckPassword("Secret"));
}

TEST_F(ChangePassword, SavesTheTrimmedPasswordHashed) {
    // The two entries differ only in their outer blanks. Both trim to "new pw", so they match, and
    // the inner blank remains part of the password.
    const QString confirmation = QStringLiteral("\tnew pw ");
    AfterOk after;
    ClickOkWith(QStringLiteral(" new pw "), &confirmation, after);
    ChangeAdminPassword(options_);
    EXPECT_FALSE(after.stayedOpen);
    ASSERT_EQ(MessageBox::shown().size(), 1u);
    EXPECT_EQ(MessageBox::shown()[0].icon, MessageBox::Icon::Information);
    EXPECT_EQ(MessageBox::shown()[0].title, QStringLiteral("提示"));
    EXPECT_EQ(MessageBox::shown()[0].text, QStringLiteral("管理员密码更改成功！"));

    const std::string file = testsupport::ReadFile(options_.FileName);
    // The file holds the Argon2id hash in its encoded form, and the next check makes sure that the
    // plain text is nowhere in it.
    EXPECT_NE(file.find("Password=$argon2id$"), std::string::npos) << file;
    EXPECT_EQ(file.find("new pw"), std::string::npos) << file;
    // A second options object starts from the file alone, so this shows that the saved hash is
    // enough to check the password after a restart.
    TSysOption reloaded(options_.FileName);
    reloaded.Load();
    EXPECT_TRUE(reloaded.CheckPassword("new pw"));
    EXPECT_FALSE(reloaded.CheckPassword("Secret"));
}

TEST_F(ChangePassword, UnwritableOptionFileShowsTheErrorAndKeepsTheDialogOpen) {
    // The folder does not exist, so saving must fail. The name is changed before the dialog opens
    // because the save goes to the current FileName.
    options_.FileName = home_.file("no-such-folder/Option.ini");
    const QString confirmation = QStringLiteral("next");
    AfterOk after;
    ClickOkWith(QStringLiteral("next"), &confirmation, after);
    ChangeAdminPassword(options_);
    EXPECT_TRUE(after.stayedOpen);
    ASSERT_EQ(MessageBox::shown().size(), 1u);  // the error, and no success message
    EXPECT_EQ(MessageBox::shown()[0].icon, MessageBox::Icon::Error);
    // A failed save is reported under the application's title, unlike the dialog's own messages,
    // which use "提示".
    EXPECT_EQ(MessageBox::shown()[0].title, QStringLiteral("澄岚Orvix门锁接口"));
    EXPECT_EQ(MessageBox::shown()[0].text, QString::fromStdString("Unable to write to " + options_.FileName));
    // In effect in memory for the rest of the run.
    EXPECT_TRUE(options_.CheckPassword("next"));
}

}  // namespace
