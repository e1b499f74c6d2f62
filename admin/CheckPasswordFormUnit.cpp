/*
 * Lets a caller go on only after the administrator password was typed correctly.
 * CheckAdminPassword runs the dialog modally and turns its result into a bool, while btnOKClick
 * passes the trimmed entry to the options object, which decides. A wrong entry leaves the dialog
 * open for another try, so it ends either with the right password or by giving up.
 */
#include "admin/CheckPasswordFormUnit.h"

#include <QApplication>

#include "guisupport/MessageBox.h"
#include "platform/Errors.h"
#include "shell/FormIcons.h"
#include "shell/SysOptionUnit.h"
#include "ui_CheckPasswordFormUnit.h"

TCheckPasswordForm::TCheckPasswordForm(TSysOption& options, QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TCheckPasswordForm>()), options_(options) {
    ui->setupUi(this);
    setFixedSize(306, 140);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    ui->imgPicture->setPixmap(formicons::DialogPicture(64));
    // Every typed character shows as "*", whatever the style's own mask character is.
    ui->edtPswd->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    connect(ui->btnOK, &QPushButton::clicked, this, &TCheckPasswordForm::btnOKClick);
    connect(ui->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    ui->edtPswd->setFocus();
}

TCheckPasswordForm::~TCheckPasswordForm() = default;

void TCheckPasswordForm::btnOKClick() {
    const std::string entered = platform::Trim(ui->edtPswd->text().toStdString());
    if (options_.CheckPassword(entered)) {
        accept();
        return;
    }
    MessageBox::error(this, QStringLiteral("提示"), QStringLiteral("密码错误 ！"));
    ui->edtPswd->setFocus();
}

bool CheckAdminPassword(TSysOption& options, QWidget* owner) {
    if (owner == nullptr) owner = QApplication::activeWindow();
    TCheckPasswordForm form(options, owner);
    // Cancel, Esc and the window's close button all end in reject(), so each of them gives false.
    return form.exec() == QDialog::Accepted;
}
