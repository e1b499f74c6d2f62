#pragma once

#include <QDialog>
#include <memory>

class TSysOption;

namespace Ui {
class TCheckPasswordForm;
}

// The administrator password prompt: closes with OK only for the right password.
class TCheckPasswordForm : public QDialog {
    Q_OBJECT
public:
    // Works on `options`, which outlive the dialog.
    explicit TCheckPasswordForm(TSysOption& options, QWidget* parent = nullptr);
    ~TCheckPasswordForm() override;

private slots:
    void btnOKClick();

private:
    std::unique_ptr<Ui::TCheckPasswordForm> ui;
    TSysOption& options_;
};

// Shows the prompt modally, owned by `owner` (the main window; the active window when empty),
// and gives true when it closed with OK.
bool CheckAdminPassword(TSysOption& options, QWidget* owner = nullptr);
