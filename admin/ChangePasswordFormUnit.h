#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class TChangePasswordForm;
}

// Replaces the administrator password after the new one was typed twice alike, and saves it.
class TChangePasswordForm : public QDialog {
    Q_OBJECT
public:
    explicit TChangePasswordForm(QWidget* parent = nullptr);
    ~TChangePasswordForm() override;

private slots:
    void btnOKClick();

private:
    std::unique_ptr<Ui::TChangePasswordForm> ui;
};

// Shows the change dialog modally, owned by `owner` (the active window when empty).
void ChangeAdminPassword(QWidget* owner = nullptr);
