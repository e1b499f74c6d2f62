#include "member/MemberTestFormUnit.h"

#include <QApplication>
#include <QPushButton>
#include <string>

#include "member/BaseMemberUnit.h"
#include "shell/OperationLock.h"
#include "shell/SharedObjects.h"
#include "ui_MemberTestFormUnit.h"

TMemberTestForm::TMemberTestForm(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TMemberTestForm>()) {
    ui->setupUi(this);
    setFixedSize(441, 311);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    ui->ChannelCmb->setCurrentIndex(0);
    connect(ui->OpenPortBtn, &QPushButton::clicked, this, [this] { OpenPortBtnClick(); });
    connect(ui->ClosePortBtn, &QPushButton::clicked, this, [this] { ClosePortBtnClick(); });
    connect(ui->beepBtn, &QPushButton::clicked, this, [this] { beepBtnClick(); });
    connect(ui->ReadCardBtn, &QPushButton::clicked, this, [this] { ReadCardBtnClick(); });
    connect(ui->WriteCardBtn, &QPushButton::clicked, this, [this] { WriteCardBtnClick(); });
}

TMemberTestForm::~TMemberTestForm() = default;

// Each provider call holds the operation lock, so it never overlaps a listener request;
// none is held while the dialog waits for the operator. The window opens this dialog only
// with a provider present, but the reference is read at each use all the same.

void TMemberTestForm::OpenPortBtnClick() {
    OperationGuard guard;
    if (TBaseMember* provider = Member.load()) provider->Connect();
}

void TMemberTestForm::ClosePortBtnClick() {
    OperationGuard guard;
    if (TBaseMember* provider = Member.load()) provider->Disconnect();
}

void TMemberTestForm::beepBtnClick() {
    OperationGuard guard;
    if (TBaseMember* provider = Member.load()) provider->Beep();
}

void TMemberTestForm::ReadCardBtnClick() {
    const int32_t channel = SelectedChannel();
    std::string cardNo, password, expireDate, guestName, score;
    {
        OperationGuard guard;
        if (TBaseMember* provider = Member.load())
            provider->ReadCard(false, cardNo, password, expireDate, guestName, score, channel);
    }
    // Shown whatever the result: a failed read clears the fields to what came back.
    ui->CardNoEdit->setText(QString::fromStdString(cardNo));
    ui->PasswordEdit->setText(QString::fromStdString(password));
}

void TMemberTestForm::WriteCardBtnClick() {
    const int32_t channel = SelectedChannel();
    const std::string cardNo = ui->CardNoEdit->text().toStdString();
    OperationGuard guard;
    if (TBaseMember* provider = Member.load()) provider->WriteCard(cardNo, "", "", "", channel);
}

int32_t TMemberTestForm::SelectedChannel() const {
    return ChannelOfCardType(ui->ChannelCmb->currentText().toStdString());
}

void ShowMemberTestForm() {
    TMemberTestForm form;
    if (QWidget* owner = QApplication::activeWindow()) {
        form.move(owner->frameGeometry().center() - form.rect().center());
    }
    form.exec();
}
