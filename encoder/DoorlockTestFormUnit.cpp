#include "encoder/DoorlockTestFormUnit.h"

#include <QApplication>
#include <QFont>
#include <cstdint>
#include <optional>
#include <utility>

#include "encoder/BaseDoorlockUnit.h"
#include "encoder/EncoderPool.h"
#include "guisupport/Application.h"
#include "platform/DateTime.h"
#include "ui_DoorlockTestFormUnit.h"

TDoorlockTestForm::TDoorlockTestForm(EncoderPool& encoders, TestCardWriter writeCard, QWidget* parent)
    : QDialog(parent),
      ui(std::make_unique<Ui::TDoorlockTestForm>()),
      encoders_(encoders),
      writeCard_(std::move(writeCard)) {
    ui->setupUi(this);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    setFont(font);
    setFixedSize(599, 394);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    setTabOrder(ui->OpenPortBtn, ui->ClosePortBtn);
    setTabOrder(ui->ClosePortBtn, ui->CardNoTxt);
    setTabOrder(ui->CardNoTxt, ui->RoomNoTxt);
    setTabOrder(ui->RoomNoTxt, ui->RoomFloorCodeTxt);
    setTabOrder(ui->RoomFloorCodeTxt, ui->RoomBuildingCodeTxt);
    setTabOrder(ui->RoomBuildingCodeTxt, ui->ReadCardBtn);
    setTabOrder(ui->ReadCardBtn, ui->WriteCardBtn);
    setTabOrder(ui->WriteCardBtn, ui->EraseCardBtn);
    setTabOrder(ui->EraseCardBtn, ui->CheckInDateTimeTxt);
    setTabOrder(ui->CheckInDateTimeTxt, ui->CheckOutDateTimeTxt);
    setTabOrder(ui->CheckOutDateTimeTxt, ui->beepBtn);
    setTabOrder(ui->beepBtn, ui->IsCopyCheckBox);

    connect(ui->OpenPortBtn, &QPushButton::clicked, this, &TDoorlockTestForm::OpenPortBtnClick);
    connect(ui->ClosePortBtn, &QPushButton::clicked, this, &TDoorlockTestForm::ClosePortBtnClick);
    connect(ui->beepBtn, &QPushButton::clicked, this, &TDoorlockTestForm::beepBtnClick);
    connect(ui->ReadCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::ReadCardBtnClick);
    connect(ui->WriteCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::WriteCardBtnClick);
    connect(ui->EraseCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::EraseCardBtnClick);
    FormCreate();
}

TDoorlockTestForm::~TDoorlockTestForm() = default;

void TDoorlockTestForm::FormCreate() {
    const platform::DateTime now = platform::Now();
    ui->CheckInDateTimeTxt->setText(
        QString::fromStdString(platform::FormatDateTime(now - std::chrono::hours(1))));
    ui->CheckOutDateTimeTxt->setText(
        QString::fromStdString(platform::FormatDateTime(now + std::chrono::days(2))));
}

// Each handler holds the encoder's lock only around its driver and store work; an error
// leaves the lock's scope before RunShowingErrors shows it, so no box waits under the lock.
void TDoorlockTestForm::OnEncoder(const std::function<void(TBaseDoorlock& driver)>& work) {
    encoders_.Run(encoders_.FirstId(), std::nullopt, [&work](TBaseDoorlock* driver) { work(*driver); });
}

// The port is usually open already (start-up opened it). A second open of a held serial
// port fails and the driver would keep that failure as its handle, losing the encoder for
// every request until a restart; so an open port is closed first and opened afresh, which
// also brings a changed CommPort into force. Closing a closed port does nothing.
void TDoorlockTestForm::OpenPortBtnClick() {
    RunShowingErrors([this] {
        OnEncoder([](TBaseDoorlock& driver) {
            driver.Disconnect();
            driver.Connect();
        });
    });
}

void TDoorlockTestForm::ClosePortBtnClick() {
    RunShowingErrors([this] { OnEncoder([](TBaseDoorlock& driver) { driver.Disconnect(); }); });
}

void TDoorlockTestForm::beepBtnClick() {
    RunShowingErrors([this] { OnEncoder([](TBaseDoorlock& driver) { driver.Beep(); }); });
}

void TDoorlockTestForm::EraseCardBtnClick() {
    RunShowingErrors([this] { OnEncoder([](TBaseDoorlock& driver) { driver.EraseGuestCard(); }); });
}

void TDoorlockTestForm::ReadCardBtnClick() {
    RunShowingErrors([this] {
        int64_t cardNo = 0;
        OnEncoder([&cardNo](TBaseDoorlock& driver) { driver.ReadCardNo(cardNo); });
        // Shown whether or not the read succeeded: 0 or the library's code tells why.
        ui->CardNoTxt->setText(QString::number(cardNo));
    });
}

void TDoorlockTestForm::WriteCardBtnClick() {
    RunShowingErrors([this] {
        TestGuestCard card;
        card.buildingCode = ui->RoomBuildingCodeTxt->text().toStdString();
        card.floorCode = ui->RoomFloorCodeTxt->text().toStdString();
        card.roomNo = ui->RoomNoTxt->text().toStdString();
        // Parsed before the lock is taken: a text that does not parse changes nothing.
        card.checkInTime = platform::StrToDateTime(ui->CheckInDateTimeTxt->text().toStdString());
        card.checkOutTime = platform::StrToDateTime(ui->CheckOutDateTimeTxt->text().toStdString());
        card.isCopy = ui->IsCopyCheckBox->isChecked();

        int64_t cardNo = 0;
        OnEncoder([this, &card, &cardNo](TBaseDoorlock& driver) { writeCard_(driver, card, cardNo); });
    });
}

void ShowDoorlockTestForm(EncoderPool& encoders, const TestCardWriter& writeCard, QWidget* parent) {
    if (parent == nullptr) parent = QApplication::activeWindow();
    TDoorlockTestForm form(encoders, writeCard, parent);
    form.exec();
}
