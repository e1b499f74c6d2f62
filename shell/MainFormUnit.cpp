#include "shell/MainFormUnit.h"

#include <QCloseEvent>
#include <QDialog>
#include <QScreen>
#include <QSocketNotifier>
#include <QThread>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "guisupport/Application.h"
#include "guisupport/MessageBox.h"
#include "platform/Errors.h"
#include "shell/AboutFormUnit.h"
#include "shell/FormIcons.h"
#include "shell/InterfaceKindUnit.h"
#include "shell/ListenerService.h"
#include "shell/LogFileUnit.h"
#include "shell/ShutdownSignals.h"
#include "shell/SysOptionUnit.h"
#include "ui_MainFormUnit.h"

void CancelOpenDialogs() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog != nullptr && dialog->isVisible()) {
            dialog->reject();
        }
    }
}

TInfoMemo::TInfoMemo(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
}

void TInfoMemo::AddLine(const std::string& line) {
    const QString text = QString::fromStdString(line);
    if (QThread::currentThread() == thread()) {
        appendPlainText(text);
    } else {
        QMetaObject::invokeMethod(
            this, [this, text] { appendPlainText(text); }, Qt::QueuedConnection);
    }
}

TMainForm::TMainForm(MainFormWiring wiring, int kind, QWidget* parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::TMainForm>()), wiring_(std::move(wiring)), kind_(kind) {
    ui->setupUi(this);
    ui->OptionAction->setIcon(formicons::ActionImage(0));
    ui->ChangePasswordAction->setIcon(formicons::ActionImage(1));
    ui->AboutAction->setIcon(formicons::ActionImage(2));
    ui->ExitAction->setIcon(formicons::ActionImage(3));
    for (QAction* action : {ui->OptionAction, ui->ChangePasswordAction, ui->AboutAction, ui->ExitAction}) {
        action->setToolTip(action->text().remove(QLatin1Char('&')));
    }
    connect(ui->OptionAction, &QAction::triggered, this, &TMainForm::OptionActionExecute);
    connect(ui->TestAction, &QAction::triggered, this, &TMainForm::TestActionExecute);
    connect(ui->ChangePasswordAction, &QAction::triggered, this, &TMainForm::ChangePasswordActionExecute);
    connect(ui->AboutAction, &QAction::triggered, this, &TMainForm::AboutActionExecute);
    connect(ui->ExitAction, &QAction::triggered, this, &TMainForm::ExitActionExecute);
    setWindowIcon(formicons::ProgramIcon());
    resize(873, 500);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
    FormCreate();
}

TMainForm::~TMainForm() {
    FormDestroy();
}

void TMainForm::FormCreate() {
    // Dates and times are always formatted and parsed in the fixed formats of platform/DateTime,
    // whatever the locale says, so there is nothing to set here.
    const std::string title = KindTitle(kind_);
    if (!title.empty()) {
        Application::setTitle(QString::fromStdString(title));
        setWindowTitle(QString::fromStdString(title));
    }
    try {
        StartListener();
    } catch (const std::exception& e) {
        // The window opens anyway; the program runs on without a listener. The log keeps the
        // reason for whoever looks after an unattended server.
        WriteLog(e.what());
        MessageBox::applicationError(QString::fromUtf8(e.what()));
    }
    // Like the listener: a side service that cannot start is logged, and the program runs on.
    if (wiring_.Serve != nullptr) wiring_.Serve->StartSideServices(ui->InfoMemo);
}

void TMainForm::FormDestroy() {
    if (wiring_.Serve != nullptr) wiring_.Serve->StopStarting();
    // The side services and the listener stop, and their threads are joined, before the memo
    // they hold goes away.
    StopListener();
}

void TMainForm::StartListener() {
    if (KindTitle(kind_).empty() || wiring_.Serve == nullptr) return;
    wiring_.Serve->StartListener(ui->InfoMemo);
}

void TMainForm::StopListener() {
    const std::optional<std::string> error =
        wiring_.Serve != nullptr ? wiring_.Serve->StopServing() : std::nullopt;
    if (wiring_.Serve == nullptr) ui->InfoMemo->AddLine("接口监听服务器已经停止。");
    if (error) {
        // On a shutdown the system asked for, nobody sits at the desk to dismiss a box.
        if (shuttingDown_) {
            WriteLog(*error);
        } else {
            MessageBox::applicationError(QString::fromUtf8(error->c_str()));
        }
    }
}

bool TMainForm::ListenerActive() const {
    return wiring_.Serve != nullptr && wiring_.Serve->ListenerActive();
}

uint16_t TMainForm::ListenerPort() const {
    return wiring_.Serve != nullptr ? wiring_.Serve->ListenerPort() : 0;
}

bool TMainForm::FormCloseQuery() {
    return wiring_.CheckPassword(this);
}

QMenu* TMainForm::createPopupMenu() {
    return nullptr;
}

void TMainForm::closeEvent(QCloseEvent* event) {
    if (shuttingDown_ || FormCloseQuery()) {
        event->accept();
        emit closed();
    } else {
        event->ignore();
    }
}

void TMainForm::CloseForShutdown() {
    shuttingDown_ = true;
    // Cancel open dialogs first so their modal loops end; the close itself follows from the
    // outermost loop that is left.
    CancelOpenDialogs();
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void TMainForm::OptionActionExecute() {
    if (wiring_.CheckPassword(this)) wiring_.ShowOptions(this, kind_);
}

// Asks for the password too: the test dialog writes working guest cards.
void TMainForm::TestActionExecute() {
    if (wiring_.CheckPassword(this)) wiring_.ShowTest(this, kind_);
}

void TMainForm::ChangePasswordActionExecute() {
    if (wiring_.CheckPassword(this)) wiring_.ChangePassword(this);
}

void TMainForm::AboutActionExecute() {
    TAboutForm about(kind_);
    about.exec();
}

void TMainForm::ExitActionExecute() {
    close();
}

void ShowMainForm(QApplication& app, MainFormWiring wiring, int kind) {
    // Only the main window's close ends the loop, never the close of the last dialog.
    app.setQuitOnLastWindowClosed(false);
    // Watched before the window exists: a signal may come while its creation shows the bind
    // error box, which must then be cancelled too.
    std::unique_ptr<TMainForm> form;
    bool shutdownRequested = false;
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (ShutdownSignalFd() >= 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(ShutdownSignalFd(), QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &app,
                         [&form, &shutdownRequested] {
                             DrainShutdownSignals();
                             shutdownRequested = true;
                             if (form) {
                                 form->CloseForShutdown();
                             } else {
                                 CancelOpenDialogs();
                             }
                         });
    }
    form = std::make_unique<TMainForm>(std::move(wiring), kind);
    QObject::connect(form.get(), &TMainForm::closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    if (shutdownRequested) form->CloseForShutdown();
    form->show();
    app.exec();
    signalNotifier.reset();
    form.reset();
}
