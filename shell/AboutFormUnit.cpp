/*
 * Fills a fixed-size about dialog with texts and a picture, taking its title from the interface
 * kind.
 */
#include "shell/AboutFormUnit.h"

#include "shell/FormIcons.h"
#include "shell/InterfaceKindUnit.h"
#include "ui_AboutFormUnit.h"

TAboutForm::TAboutForm(int kind, QWidget* parent)
    : QDialog(parent), kind_(kind), ui(std::make_unique<Ui::TAboutForm>()) {
    // Creates the widgets that FormCreate fills, so it must run first.
    ui->setupUi(this);
    setFixedSize(413, 262);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    FormCreate();
}

// Defined here because unique_ptr needs the complete Ui type to delete it.
TAboutForm::~TAboutForm() = default;

void TAboutForm::FormCreate() {
    const QString title = QString::fromStdString(KindTitle(kind_));
    setWindowTitle(QStringLiteral("关于 ") + title);
    ui->imgPicture->setPixmap(formicons::DialogPicture(96));
    ui->lblAppTitle->setText(title);
    ui->lblVersion->setText(QStringLiteral("版本 1.0.0.0"));
    ui->lblCopyright->setText(QStringLiteral("版权所有 (C) 2024 澄岚科技"));
    ui->lblCompany->setText(QStringLiteral("澄岚科技有限公司"));
}
