// Message boxes as the operator gets them: shown for real (the recording seam off), with
// Chinese buttons whatever translation Qt has.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCalendarWidget>
#include <QDateEdit>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <memory>

#include "guisupport/Application.h"
#include "guisupport/MessageBox.h"
#include "tests/support/ModalDriver.h"

namespace {

// Each test here runs with test mode off, so the boxes really open and the test has to close them.
// TearDown turns it on whatever it was before, so tests that run later in the same process are not
// stopped by an open box.
class RealMessageBox : public ::testing::Test {
protected:
    void SetUp() override { MessageBox::setTestMode(false); }
    void TearDown() override { MessageBox::setTestMode(true); }
};

TEST_F(RealMessageBox, ShowsTitleTextIconAndAChineseOkButton) {
    struct Seen {
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QStringList buttons;
    } seen;
    // Everything is copied into seen while the box is open, because it cannot be read once the
    // call that showed it returns. The click comes last, as it ends the box. A failed ASSERT
    // leaves only this lambda, not the test.
    auto read = [&seen](QWidget* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        ASSERT_NE(box, nullptr);
        // The empty list drops the buttons of the box before; otherwise the second box would be
        // compared with 确定 listed twice.
        seen = {box->windowTitle(), box->text(), box->icon(), {}};
        for (QAbstractButton* button : box->buttons()) seen.buttons << button->text();
        box->buttons().front()->click();
    };

    // Set up before the box is opened, since the call that shows it returns only after the box is
    // closed. It is set up again for the second box.
    testsupport::WhenModalShown(read);
    MessageBox::error(nullptr, QStringLiteral("提示"), QStringLiteral("读卡失败，错误代码：-6"));
    EXPECT_EQ(seen.title, QStringLiteral("提示"));
    EXPECT_EQ(seen.text, QStringLiteral("读卡失败，错误代码：-6"));
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.buttons, QStringList{QStringLiteral("确定")});

    // applicationError takes no title, so the box must show the one set here. Its English
    // conversion error is shown in Chinese, with the quoted value kept.
    Application::setTitle(QStringLiteral("感应卡Demo演示系统"));
    testsupport::WhenModalShown(read);
    MessageBox::applicationError(QStringLiteral("'x' is not a valid integer value"));
    EXPECT_EQ(seen.title, QStringLiteral("感应卡Demo演示系统"));
    EXPECT_EQ(seen.text, QStringLiteral("'x' 不是有效的整数"));
    EXPECT_EQ(seen.buttons, QStringList{QStringLiteral("确定")});
}

TEST(MessageBoxButtons, StandardButtonsReadInChinese) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("提示"), QStringLiteral("?"),
                    QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes | QMessageBox::No);
    // Runs after the constructor has made the buttons, as there are no texts to replace before
    // that. The box itself is never shown.
    MessageBox::setButtonTexts(box);
    const std::pair<QMessageBox::StandardButton, QString> expected[] = {
        {QMessageBox::Ok, QStringLiteral("确定")},
        {QMessageBox::Cancel, QStringLiteral("取消")},
        {QMessageBox::Yes, QStringLiteral("是")},
        {QMessageBox::No, QStringLiteral("否")},
    };
    for (const auto& [button, text] : expected) EXPECT_EQ(box.button(button)->text(), text);
}

// The log keeps the conversion errors as they are; the operator reads them in Chinese.
TEST(OperatorText, ConversionErrorsInChineseOtherTextsAsTheyAre) {
    // The quoted value may be empty, and it may hold a quote itself: in 'it's' it runs to the last
    // quote, not the first inner one. A text that is no conversion error comes back unchanged.
    const std::pair<QString, QString> cases[] = {
        {"'abc' is not a valid integer value", "'abc' 不是有效的整数"},
        {"'' is not a valid integer value", "'' 不是有效的整数"},
        {"'2024-02-30 10:00:00' is not a valid date and time", "'2024-02-30 10:00:00' 不是有效的日期和时间"},
        {"'it's' is not a valid date and time", "'it's' 不是有效的日期和时间"},
        {"Unable to write to /x/Option.ini", "Unable to write to /x/Option.ini"},
        {"读卡失败", "读卡失败"},
    };
    for (const auto& [error, shown] : cases) EXPECT_EQ(OperatorText(error), shown) << error.toStdString();
}

// Qt's own texts and the pickers' names are Chinese whatever LANG says (the test runs under
// the environment's locale, C in CI); a display format set by a window stays as it is.
TEST(ApplicationTexts, QtsOwnTextsAndPickersAreChinese) {
    QLineEdit edit;
    // The caller owns this menu, which is also a child of edit. It is declared after edit so that
    // it is destroyed first and not deleted twice.
    std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    QStringList texts;
    for (QAction* action : menu->actions()) texts << action->text();
    // Searched for as a part, because an entry's text may also carry a mnemonic and a shortcut.
    EXPECT_TRUE(texts.join(' ').contains(QStringLiteral("撤消"))) << texts.join(' ').toStdString();
    EXPECT_TRUE(texts.join(' ').contains(QStringLiteral("粘贴"))) << texts.join(' ').toStdString();

    QCalendarWidget calendar;
    // QLocale counts months and weekdays from 1, and weekday 1 is Monday.
    EXPECT_EQ(calendar.locale().standaloneMonthName(1), QStringLiteral("一月"));
    EXPECT_EQ(calendar.locale().dayName(1, QLocale::ShortFormat), QStringLiteral("周一"));

    QDateEdit picker;
    picker.setDisplayFormat(QStringLiteral("yy-MM-dd"));
    picker.setDate(QDate(2026, 1, 10));
    EXPECT_EQ(picker.text(), QStringLiteral("26-01-10"));
}

}  // namespace
