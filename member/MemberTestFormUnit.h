#pragma once

#include <QDialog>
#include <cstdint>
#include <memory>

namespace Ui {
class TMemberTestForm;
}
class TBaseMember;
namespace platform {
class FifoLock;
}

// Lets an operator drive the member-card provider by hand: port, beep, read and write.
// Results are not judged: a read shows what the provider returned, a write shows nothing.
class TMemberTestForm : public QDialog {
    Q_OBJECT
public:
    // Drives `provider` under the operation lock `lock`; both outlive the dialog.
    TMemberTestForm(TBaseMember& provider, platform::FifoLock& lock, QWidget* parent = nullptr);
    ~TMemberTestForm() override;

private:
    void OpenPortBtnClick();
    void ClosePortBtnClick();
    void beepBtnClick();
    void ReadCardBtnClick();
    void WriteCardBtnClick();
    int32_t SelectedChannel() const;

    std::unique_ptr<Ui::TMemberTestForm> ui;
    TBaseMember& provider_;
    platform::FifoLock& lock_;
};

// Shows the dialog modally, centred over the active window, and frees it when it closes.
void ShowMemberTestForm(TBaseMember& provider, platform::FifoLock& lock);
