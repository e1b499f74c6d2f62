// The member-card test dialog under the offscreen platform, driving a recording provider.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "member/MemberTestFormUnit.h"
#include "platform/FifoLock.h"
#include "shell/SharedObjects.h"
#include "tests/member/RecordingMember.h"
#include "tests/support/ModalDriver.h"
#include "tests/support/ProcessStateScope.h"

namespace {

using testsupport::Child;

// Provider and lock belong to the fixture, so they outlive the form that each test makes from
// them.
class MemberTestFormTest : public ::testing::Test {
protected:
    testsupport::ProcessStateScope shared_;
    RecordingMember provider_;
    platform::FifoLock lock_;
};

TEST_F(MemberTestFormTest, LayoutAndStartState) {
    TMemberTestForm form(provider_, lock_);
    // Widgets are found by object name, so renaming one in the form breaks these tests.
    auto* channel = Child<QComboBox>(&form, "ChannelCmb");
    EXPECT_TRUE(channel->isEditable());
    ASSERT_EQ(channel->count(), 2);
    EXPECT_EQ(channel->currentText(), QStringLiteral("酒店会员卡"));
    EXPECT_EQ(channel->itemText(1), QStringLiteral("澄岚联盟卡"));
    EXPECT_EQ(Child<QLineEdit>(&form, "PasswordEdit")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(Child<QLineEdit>(&form, "CardNoEdit")->text().isEmpty());
}

TEST_F(MemberTestFormTest, ButtonsCallTheProviderWithTheChosenChannel) {
    TMemberTestForm form(provider_, lock_);
    // A click runs its handler before it returns, so the provider's records can be checked at
    // once.
    auto click = [&](const char* name) { Child<QPushButton>(&form, name)->click(); };
    click("OpenPortBtn");
    click("beepBtn");
    click("ClosePortBtn");
    EXPECT_EQ(provider_.calls, (std::vector<std::string>{"Connect", "Beep", "Disconnect"}));

    auto* channel = Child<QComboBox>(&form, "ChannelCmb");
    auto* cardNo = Child<QLineEdit>(&form, "CardNoEdit");
    // The channel follows from the text, not from the list index: 酒店会员卡 gives -1 and anything
    // else, even a typed 其他, gives 11. The expected value changes with every case, so one left
    // from the case before cannot pass.
    const struct {
        QString text;
        int32_t channel;
    } cases[] = {
        {QStringLiteral("澄岚联盟卡"), 11}, {QStringLiteral("酒店会员卡"), -1}, {QStringLiteral("其他"), 11}};
    for (const auto& c : cases) {
        channel->setEditText(c.text);
        // Set again for each case, because the read below overwrites the field with the provider's
        // empty number. For the same reason the write is clicked first.
        cardNo->setText(QStringLiteral("A-001"));
        click("WriteCardBtn");
        click("ReadCardBtn");
        // Calling back() on an empty vector is undefined, so a missing write has to stop the test
        // here.
        ASSERT_FALSE(provider_.writes.empty());
        EXPECT_EQ(provider_.writes.back().channel, c.channel) << c.text.toStdString();
        EXPECT_EQ(provider_.reads.back().channel, c.channel) << c.text.toStdString();
        EXPECT_FALSE(provider_.reads.back().readFlag);
    }
    const RecordingMember::Write& w = provider_.writes.back();
    EXPECT_EQ(w.cardNo, "A-001");
    // The joined text is empty only if all three are.
    EXPECT_EQ(w.text2 + w.text3 + w.text4, "");

    // An empty number is not held back by the form. Had no call been made, the last write would
    // still show A-001.
    cardNo->clear();
    click("WriteCardBtn");
    EXPECT_EQ(provider_.writes.back().cardNo, "");
}

TEST_F(MemberTestFormTest, ReadShowsWhatTheProviderReturnedEvenOnFailure) {
    TMemberTestForm form(provider_, lock_);
    auto* cardNo = Child<QLineEdit>(&form, "CardNoEdit");
    auto* password = Child<QLineEdit>(&form, "PasswordEdit");
    provider_.readCardNo = "12-34 AB";
    provider_.readPassword = "8888";
    Child<QPushButton>(&form, "ReadCardBtn")->click();
    // The form shows the number as the provider gave it, unlike the reply to a request, which
    // drops hyphen and space.
    EXPECT_EQ(cardNo->text(), QStringLiteral("12-34 AB"));
    EXPECT_EQ(password->text(), QStringLiteral("8888"));

    // With the presets now empty, the fields go blank only if a failed read overwrites what the
    // first one showed.
    provider_.readResult = false;
    provider_.readCardNo.clear();
    provider_.readPassword.clear();
    Child<QPushButton>(&form, "ReadCardBtn")->click();
    EXPECT_TRUE(cardNo->text().isEmpty());
    EXPECT_TRUE(password->text().isEmpty());
}

TEST_F(MemberTestFormTest, ShowMemberTestFormStartsFreshEachTime) {
    provider_.readCardNo = "555";
    // The first opening leaves a number and another channel behind; the second shows that neither
    // is kept.
    for (int opening = 0; opening < 2; ++opening) {
        // Set up anew for each opening, because ShowMemberTestForm returns only once the dialog is
        // closed.
        testsupport::WhenModalShown([&](QWidget* dialog) {
            EXPECT_TRUE(Child<QLineEdit>(dialog, "CardNoEdit")->text().isEmpty());
            EXPECT_EQ(Child<QComboBox>(dialog, "ChannelCmb")->currentIndex(), 0);
            Child<QComboBox>(dialog, "ChannelCmb")->setCurrentIndex(1);
            Child<QPushButton>(dialog, "ReadCardBtn")->click();
            EXPECT_EQ(Child<QLineEdit>(dialog, "CardNoEdit")->text(), QStringLiteral("555"));
            // Closes the dialog, without which the call below would not return.
            static_cast<QDialog*>(dialog)->reject();
        });
        ShowMemberTestForm(provider_, lock_);
    }
    // One read for each opening, and the size must hold before reads[1] is used. List entry 1
    // stands for channel 11.
    ASSERT_EQ(provider_.reads.size(), 2u);
    EXPECT_EQ(provider_.reads[1].channel, 11);
}

}  // namespace
