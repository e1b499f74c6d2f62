#pragma once

#include <QApplication>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <functional>
#include <memory>

#include "shell/ListenerService.h"
#include "shell/MessageHandler.h"

namespace Ui {
class TMainForm;
}

// The main window's read-only memo as core code sees it. Lines added from another thread are
// queued to the window thread, so only the window thread ever touches the widget.
class TInfoMemo : public QPlainTextEdit, public IInfoMemo {
public:
    explicit TInfoMemo(QWidget* parent = nullptr);
    void AddLine(const std::string& line) override;
};

// What the main window's commands open and what serves its listener. The program wires these for
// its interface kinds, so the shell knows none of the subsystems' dialogs and handlers.
struct MainFormWiring {
    // Asks for the administrator password over `parent`; true when it was given.
    std::function<bool(QWidget* parent)> CheckPassword;
    // Lets the administrator change the password (it was asked for just before).
    std::function<void(QWidget* parent)> ChangePassword;
    // The Options and the Test command of an interface kind (the password was asked for just before).
    std::function<void(QWidget* parent, int kind)> ShowOptions;
    std::function<void(QWidget* parent, int kind)> ShowTest;
    // The listener and what runs beside it, owned by the program; none: the window serves nothing.
    Serving* Serve = nullptr;
};

// The only top-level window of vorpade. It owns the TCP listener of the interface kind and
// the operator commands; closing it asks for the administrator password.
class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    // The window of interface kind `kind` (1 door lock, 2 police, 3 member card).
    TMainForm(MainFormWiring wiring, int kind, QWidget* parent = nullptr);
    ~TMainForm() override;

    void StartListener();
    void StopListener();
    bool ListenerActive() const;
    // The listening port (0 while no listener is active).
    uint16_t ListenerPort() const;

    // Closes the window without asking for the password (the system asked the server to end).
    // Open dialogs are cancelled first.
    void CloseForShutdown();

    // No context menu over the tool bar: its only item would hide the tool bar, and then only
    // that same menu could bring it back.
    QMenu* createPopupMenu() override;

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
    MainFormWiring wiring_;
    const int kind_;
    bool shuttingDown_ = false;
};

// Cancels every visible dialog and message box, so their modal loops end.
void CancelOpenDialogs();

// Shows the main window of interface kind `kind` (1 door lock, 2 police, 3 member card) wired by
// `wiring` and runs the program's loop until the window closes, then frees the window (which stops
// the listener). SIGTERM, SIGINT and SIGHUP close it without the password.
void ShowMainForm(QApplication& app, MainFormWiring wiring, int kind);
