#pragma once

#include <QDialog>
#include <functional>
#include <memory>

#include "encoder/DoorlockTestActions.h"

namespace Ui {
class TDoorlockTestForm;
}
class EncoderPool;
class TBaseDoorlock;

// The door-lock test dialog: the operator opens and closes the encoder port, beeps, reads,
// writes and erases cards by hand on the first encoder of the pool, in turn with the requests
// for it. Keeps no state of its own.
class TDoorlockTestForm : public QDialog {
    Q_OBJECT
public:
    TDoorlockTestForm(EncoderPool& encoders, TestCardWriter writeCard, QWidget* parent = nullptr);
    ~TDoorlockTestForm() override;

public slots:
    void OpenPortBtnClick();
    void ClosePortBtnClick();
    void beepBtnClick();
    void ReadCardBtnClick();
    void WriteCardBtnClick();
    void EraseCardBtnClick();

private:
    void FormCreate();
    // Runs `work` on the first encoder's driver with its lock held; nothing without an encoder.
    void OnEncoder(const std::function<void(TBaseDoorlock& driver)>& work);

    std::unique_ptr<Ui::TDoorlockTestForm> ui;
    EncoderPool& encoders_;
    TestCardWriter writeCard_;
};

// The Test command for the door-lock kind: creates the dialog over `parent` (the active
// window when none is given), shows it modally and frees it. The caller has already asked
// for the administrator password.
void ShowDoorlockTestForm(EncoderPool& encoders, const TestCardWriter& writeCard, QWidget* parent = nullptr);
