#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class TAboutForm;
}

// The about box: the interface kind's title, the version and the maker's lines.
class TAboutForm : public QDialog {
    Q_OBJECT
public:
    // `kind`: the interface kind whose title it shows.
    explicit TAboutForm(int kind, QWidget* parent = nullptr);
    ~TAboutForm() override;

private:
    void FormCreate();
    const int kind_;
    std::unique_ptr<Ui::TAboutForm> ui;
};
