// Message boxes as the operator gets them: shown for real (the recording seam off), with
// Chinese buttons whatever translation Qt has.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>

#include "guisupport/Application.h"
#include "guisupport/MessageBox.h"
#include "tests/support/ModalDriver.h"

namespace {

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
    auto read = [&seen](QWidget* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        ASSERT_NE(box, nullptr);
        seen = {box->windowTitle(), box->text(), box->icon(), {}};
        for (QAbstractButton* button : box->buttons()) seen.buttons << button->text();
        box->buttons().front()->click();
    };

    testsupport::WhenModalShown(read);
    MessageBox::error(nullptr, QStringLiteral("提示"), QStringLiteral("读卡失败，错误代码：-6"));
    EXPECT_EQ(seen.title, QStringLiteral("提示"));
    EXPECT_EQ(seen.text, QStringLiteral("读卡失败，错误代码：-6"));
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.buttons, QStringList{QStringLiteral("确定")});

    Application::setTitle(QStringLiteral("感应卡Demo演示系统"));
    testsupport::WhenModalShown(read);
    MessageBox::applicationError(QStringLiteral("'x' is not a valid integer value"));
    EXPECT_EQ(seen.title, QStringLiteral("感应卡Demo演示系统"));
    EXPECT_EQ(seen.buttons, QStringList{QStringLiteral("确定")});
}

TEST(MessageBoxButtons, StandardButtonsReadInChinese) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("提示"), QStringLiteral("?"),
                    QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes | QMessageBox::No);
    MessageBox::setButtonTexts(box);
    const std::pair<QMessageBox::StandardButton, QString> expected[] = {
        {QMessageBox::Ok, QStringLiteral("确定")},
        {QMessageBox::Cancel, QStringLiteral("取消")},
        {QMessageBox::Yes, QStringLiteral("是")},
        {QMessageBox::No, QStringLiteral("否")},
    };
    for (const auto& [button, text] : expected) EXPECT_EQ(box.button(button)->text(), text);
}

}  // namespace
