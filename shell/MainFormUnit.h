#pragma once

#include <QApplication>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <atomic>
#include <memory>

#include "shell/MessageHandler.h"
#include "shell/SharedObjects.h"

namespace Ui {
class TMainForm;
}
namespace platform {
class TcpServer;
}
class TBaseDoorlock;

// The main window's read-only memo as core code sees it. Lines added from another thread are
// queued to the window thread, so only the window thread ever touches the widget.
class TInfoMemo : public QPlainTextEdit, public IInfoMemo {
public:
    explicit TInfoMemo(QWidget* parent = nullptr);
    void AddLine(const std::string& line) override;
};

// The only top-level window of vorpade. It owns the TCP listener of the interface kind and
// the operator commands; closing it asks for the administrator password.
class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    void StartListener();
    void StopListener();
    bool ListenerActive() const;
    // The listening port (0 while no listener is active).
    uint16_t ListenerPort() const;
    TInfoMemo* Memo() const;

    // Closes the window without asking for the password (the system asked the server to end).
    // Open dialogs are cancelled first.
    void CloseForShutdown();
    bool ShuttingDown() const { return shuttingDown_; }

signals:
    // The window accepted its close: the program's loop ends and shutdown follows.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void OptionActionExecute();
    void TestActionExecute();
    void ChangePasswordActionExecute();
    void AboutActionExecute();
    void ExitActionExecute();

private:
    void FormCreate();
    void FormDestroy();
    bool FormCloseQuery();

    std::unique_ptr<Ui::TMainForm> ui;
    std::unique_ptr<platform::TcpServer> TCPServer;
    bool shuttingDown_ = false;
};

// Cancels every visible dialog and message box, so their modal loops end.
void CancelOpenDialogs();

// Sets the interface kind (door lock unless the command line chose another), records `driver`
// as the shared driver when given, shows the main window and runs the program's loop until the
// window closes, then frees the window (which stops the listener). SIGTERM, SIGINT and SIGHUP
// close it without the password.
void ShowMainForm(QApplication& app, TBaseDoorlock* driver, int kind = kDoorlockKind);
