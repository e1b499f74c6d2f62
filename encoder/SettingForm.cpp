/*
 * Shows the current options in a fixed-size dialog and stores what was chosen. FormCreate fills
 * the controls and remembers the type and port, which btnOKClick compares to decide on the restart
 * message. The dialog is reached through a hook that TRfDoorlock::ShowSettings runs, so the driver
 * does not depend on it.
 */
#include "encoder/SettingForm.h"

#include <QFont>
#include <exception>
#include <mutex>

#include "encoder/DoorLockOptionsUnit.h"
#include "encoder/VorpadeUnit.h"
#include "guisupport/MessageBox.h"
#include "platform/Errors.h"
#include "platform/FifoLock.h"
#include "ui_SettingForm.h"

TfrmSetting::TfrmSetting(TDoorLockOptions& options, platform::FifoLock& lock, QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TfrmSetting>()), options_(options), lock_(lock) {
    ui->setupUi(this);
    QFont font(QStringLiteral("宋体"));
    font.setPixelSize(12);
    setFont(font);
    setFixedSize(277, 206);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    connect(ui->btnOK, &QPushButton::clicked, this, &TfrmSetting::btnOKClick);
    connect(ui->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    FormCreate();
}

TfrmSetting::~TfrmSetting() = default;

void TfrmSetting::FormCreate() {
    // Only this dialog changes these three texts, so they are read without the lock.
    const QString type = QString::fromStdString(options_.FDoorLockType);
    const QString port = QString::fromStdString(options_.CommPort);
    const QString hotelFlag = QString::fromStdString(options_.HotelFlag);
    // An item that is not in the list leaves nothing selected (for instance COM7).
    ui->cbbType->setCurrentIndex(ui->cbbType->findText(type, Qt::MatchExactly | Qt::MatchCaseSensitive));
    ui->cbbPort->setCurrentIndex(ui->cbbPort->findText(port, Qt::MatchExactly | Qt::MatchCaseSensitive));
    ui->edtHotelFlag->setText(hotelFlag);
    oldType_ = type;
    oldPort_ = port;
}

void TfrmSetting::btnOKClick() {
    // A box with nothing selected counts as empty text, which differs from a remembered port such
    // as COM7.
    const QString port = ui->cbbPort->currentIndex() < 0 ? QString() : ui->cbbPort->currentText();
    const QString type = ui->cbbType->currentIndex() < 0 ? QString() : ui->cbbType->currentText();
    const std::string hotelFlag = platform::Trim(ui->edtHotelFlag->text().toStdString());
    // Carried out of the locked block, so the modal message does not hold up the encoder's turns
    // while it is open.
    QString failure;
    {
        // The new values stay in force in memory even when the file does not take them.
        std::lock_guard guard(lock_);
        options_.SetDevice(port.toStdString(), hotelFlag, type.toStdString());
        try {
            options_.Save();
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
    }
    // A failed save is reported in place of the restart message. A new hotel flag alone brings no
    // message, as the driver asks the options for it at each guest card.
    if (!failure.isEmpty()) {
        MessageBox::applicationError(failure);
    } else if (type != oldType_ || port != oldPort_) {
        MessageBox::information(this, QStringLiteral("提示"),
                                QStringLiteral("参数已经发生了改变，请重新启动程序！"));
    }
    accept();
}

void InstallDoorlockSettingsDialog(TDoorLockOptions& options, platform::FifoLock& lock) {
    // Builds a new dialog for each call, so it shows the options as they are then.
    SetDoorlockSettingsHook([&options, &lock] {
        TfrmSetting dialog(options, lock);
        dialog.exec();
    });
}
