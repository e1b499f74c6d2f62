#pragma once

#include <QDialog>
#include <QString>
#include <memory>

class TDoorLockOptions;
namespace platform {
class FifoLock;
}

namespace Ui {
class TfrmSetting;
}

// The door-lock settings dialog: lock type, encoder port and hotel flag. OK writes them
// into the options and saves them under the operation lock `lock`; Cancel changes nothing.
class TfrmSetting : public QDialog {
    Q_OBJECT

public:
    TfrmSetting(TDoorLockOptions& options, platform::FifoLock& lock, QWidget* parent = nullptr);
    ~TfrmSetting() override;

private slots:
    void btnOKClick();

private:
    void FormCreate();

    std::unique_ptr<Ui::TfrmSetting> ui;
    TDoorLockOptions& options_;
    platform::FifoLock& lock_;
    QString oldType_;
    QString oldPort_;
};

// Makes the driver's ShowSettings open this dialog on `options` under `lock` (program entry);
// both outlive every driver.
void InstallDoorlockSettingsDialog(TDoorLockOptions& options, platform::FifoLock& lock);
