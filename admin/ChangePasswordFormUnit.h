#pragma once

#include <QDialog>
#include <memory>

class TSysOption;

namespace Ui {
class TChangePasswordForm;
}

// Replaces the administrator password after the new one was typed twice alike, and saves it.
class TChangePasswordForm : public QDialog {
    Q_OBJECT
public:
    // Works on `options`, which outlive the dialog.
    explicit TChangePasswordForm(TSysOption& options, QWidget* parent = nullptr);
    ~TChangePasswordForm() override;

private slots:
    void btnOKClick();

private:
    std::unique_ptr<Ui::TChangePasswordForm> ui;
    TSysOption& options_;
};

// Shows the change dialog modally, owned by `owner` (the active window when empty).
void ChangeAdminPassword(TSysOption& options, QWidget* owner = nullptr);
