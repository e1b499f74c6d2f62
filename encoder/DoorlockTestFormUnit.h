#pragma once

#include <QDialog>
#include <memory>

#include "encoder/DoorlockTestActions.h"

namespace Ui {
class TDoorlockTestForm;
}

// The door-lock test dialog: the operator opens and closes the encoder port, beeps, reads,
// writes and erases cards by hand through the shared driver. Keeps no state of its own.
class TDoorlockTestForm : public QDialog {
    Q_OBJECT
public:
    explicit TDoorlockTestForm(TestCardWriter writeCard, QWidget* parent = nullptr);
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
    std::unique_ptr<Ui::TDoorlockTestForm> ui;
    TestCardWriter writeCard_;
};

// The Test command for the door-lock kind: creates the dialog over `parent` (the active
// window when none is given), shows it modally and frees it. The caller has already asked
// for the administrator password.
void ShowDoorlockTestForm(const TestCardWriter& writeCard, QWidget* parent = nullptr);
