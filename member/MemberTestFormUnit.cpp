/*
 * Runs a dialog for trying the member-card provider by hand: open, close, beep, read and write.
 * Each button calls one handler, which takes the lock shared with other users of the provider for
 * the length of the call. A click therefore waits on the window thread while another holder is
 * busy. Reads and writes take their channel from the combo box.
 */
#include "member/MemberTestFormUnit.h"

#include <QApplication>
#include <QPushButton>
#include <mutex>
#include <string>

#include "member/BaseMemberUnit.h"
#include "platform/FifoLock.h"
#include "ui_MemberTestFormUnit.h"

TMemberTestForm::TMemberTestForm(TBaseMember& provider, platform::FifoLock& lock, QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TMemberTestForm>()), provider_(provider), lock_(lock) {
    ui->setupUi(this);
    // Fixed after setupUi, which would otherwise apply the size from the form's design.
    setFixedSize(441, 311);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    ui->ChannelCmb->setCurrentIndex(0);
    connect(ui->OpenPortBtn, &QPushButton::clicked, this, [this] { OpenPortBtnClick(); });
    connect(ui->ClosePortBtn, &QPushButton::clicked, this, [this] { ClosePortBtnClick(); });
    connect(ui->beepBtn, &QPushButton::clicked, this, [this] { beepBtnClick(); });
    connect(ui->ReadCardBtn, &QPushButton::clicked, this, [this] { ReadCardBtnClick(); });
    connect(ui->WriteCardBtn, &QPushButton::clicked, this, [this] { WriteCardBtnClick(); });
}

// Defined here because destroying ui needs the complete Ui::TMemberTestForm, which the generated
// header provides.
TMemberTestForm::~TMemberTestForm() = default;

// Each provider call holds the operation lock, so it never overlaps a listener request;
// none is held while the dialog waits for the operator.

void TMemberTestForm::OpenPortBtnClick() {
    std::lock_guard guard(lock_);
    provider_.Connect();
}

void TMemberTestForm::ClosePortBtnClick() {
    std::lock_guard guard(lock_);
    provider_.Disconnect();
}

void TMemberTestForm::beepBtnClick() {
    std::lock_guard guard(lock_);
    provider_.Beep();
}

void TMemberTestForm::ReadCardBtnClick() {
    // Widgets are read before the lock and filled after it, so it covers the provider call alone.
    const int32_t channel = SelectedChannel();
    std::string cardNo, password, expireDate, guestName, score;
    {
        std::lock_guard guard(lock_);
        // The date, name and score are read because the call requires them, but only the number
        // and password are shown.
        provider_.ReadCard(false, cardNo, password, expireDate, guestName, score, channel);
    }
    // Shown whatever the result: a failed read clears the fields to what came back.
    ui->CardNoEdit->setText(QString::fromStdString(cardNo));
    ui->PasswordEdit->setText(QString::fromStdString(password));
}

void TMemberTestForm::WriteCardBtnClick() {
    const int32_t channel = SelectedChannel();
    const std::string cardNo = ui->CardNoEdit->text().toStdString();
    std::lock_guard guard(lock_);
    // The number goes out as typed, with the three provider-defined texts empty.
    provider_.WriteCard(cardNo, "", "", "", channel);
}

int32_t TMemberTestForm::SelectedChannel() const {
    // Only the exact text "酒店会员卡" gives -1; any other entry gives 11, so rewording the combo box
    // changes the channel.
    return ChannelOfCardType(ui->ChannelCmb->currentText().toStdString());
}

void ShowMemberTestForm(TBaseMember& provider, platform::FifoLock& lock) {
    TMemberTestForm form(provider, lock);
    if (QWidget* owner = QApplication::activeWindow()) {
        // Centres the form on its owner: with the owner's centre at (500, 400) and the form's own
        // at (220, 155), the top left corner goes to (280, 245). Without an active window the
        // placement is left to Qt.
        form.move(owner->frameGeometry().center() - form.rect().center());
    }
    // Blocks until the dialog closes, so the form on the stack and both references stay valid
    // throughout.
    form.exec();
}
