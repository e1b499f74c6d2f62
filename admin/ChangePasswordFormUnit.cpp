/*
 * Asks for a new administrator password twice and puts it into the options object passed in.
 * ChangeAdminPassword blocks in exec() while the dialog runs; OK leads to btnOKClick, which
 * compares the entries, sets the password, saves the options and only then closes. The caller gets
 * no result back, only the changed options.
 */
#include "admin/ChangePasswordFormUnit.h"

#include <QApplication>
#include <exception>

#include "guisupport/MessageBox.h"
#include "platform/Errors.h"
#include "shell/FormIcons.h"
#include "shell/SysOptionUnit.h"
#include "ui_ChangePasswordFormUnit.h"

TChangePasswordForm::TChangePasswordForm(TSysOption& options, QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TChangePasswordForm>()), options_(options) {
    ui->setupUi(this);
    setFixedSize(346, 163);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    ui->imgPicture->setPixmap(formicons::DialogPicture(64));
    ui->edtPswd->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    ui->edtConfirmPswd->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    connect(ui->btnOK, &QPushButton::clicked, this, &TChangePasswordForm::btnOKClick);
    connect(ui->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    ui->edtPswd->setFocus();
}

TChangePasswordForm::~TChangePasswordForm() = default;

void TChangePasswordForm::btnOKClick() {
    // Both entries are trimmed before they are compared, and the trimmed text is what gets set.
    // TCheckPasswordForm trims its entry the same way, so the two dialogs agree.
    const std::string password = platform::Trim(ui->edtPswd->text().toStdString());
    const std::string confirmation = platform::Trim(ui->edtConfirmPswd->text().toStdString());
    if (password != confirmation) {
        MessageBox::error(this, QStringLiteral("提示"),
                          QStringLiteral("您两次输入的密码不一致，请重新输入！"));
        return;
    }
    // The new password is in effect from here on, even when the save below fails.
    options_.SetPassword(password);
    // An exception must not leave a slot, as Qt's event dispatch does not support that. After the
    // message the dialog stays open, so OK can be pressed again.
    try {
        options_.Save();
    } catch (const std::exception& e) {
        MessageBox::applicationError(QString::fromUtf8(e.what()));
        return;
    }
    MessageBox::information(this, QStringLiteral("提示"), QStringLiteral("管理员密码更改成功！"));
    accept();
}

void ChangeAdminPassword(TSysOption& options, QWidget* owner) {
    if (owner == nullptr) owner = QApplication::activeWindow();
    TChangePasswordForm form(options, owner);
    form.exec();
}
