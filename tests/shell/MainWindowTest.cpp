// The main window and the about box: layout, listener start and stop, the bind error, and
// the password at the window's close and in front of the operator commands.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolBar>

#include "app/MainFormWiring.h"
#include "platform/TcpServer.h"
#include "shell/AboutFormUnit.h"
#include "shell/MainFormUnit.h"
#include "tests/shell/ShellWindowFixture.h"
#include "tests/support/ModalDriver.h"

namespace {

using testsupport::Child;
using testsupport::WhenModalShown;

// Separators come out as "-", so an expected list pins where they stand as well as the order of
// the commands. Texts keep their mnemonics, as in "文件(&F)".
QStringList Texts(const QList<QAction*>& actions) {
    QStringList texts;
    for (QAction* action : actions) texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

// Answers the next password prompt with `password` (or cancels it when empty) and notes
// the prompt's caption.
void AnswerPrompt(const QString& password, QString* caption = nullptr) {
    // The answer is queued here and runs once the prompt is up, after this function has returned.
    // So call it before the action that opens the prompt; `password` is captured by value for that
    // reason, and `caption` must stay valid until the prompt closes.
    WhenModalShown([password, caption](QWidget* dialog) {
        if (caption != nullptr) *caption = dialog->windowTitle();
        // Empty stands for Cancel, so this helper cannot submit an empty password. The return
        // keeps the OK path from running on a dialog that was just dismissed.
        if (password.isEmpty()) {
            Child<QPushButton>(dialog, "btnCancel")->click();
            return;
        }
        Child<QLineEdit>(dialog, "edtPswd")->setText(password);
        Child<QPushButton>(dialog, "btnOK")->click();
    });
}

using MainWindow = ShellWindowTest;

TEST_F(MainWindow, LayoutTitleAndListenerOfTheDoorlockKind) {
    TMainForm form(Wiring(), kDoorlockKind);
    EXPECT_EQ(Application::title(), QStringLiteral("澄岚Orvix门锁接口"));
    EXPECT_FALSE(form.windowIcon().isNull());

    QMenuBar* menus = form.menuBar();
    EXPECT_EQ(Texts(menus->actions()), (QStringList{"文件(&F)", "工具(&T)", "帮助(&H)"}));
    const QList<QAction*> top = menus->actions();
    EXPECT_EQ(Texts(top[0]->menu()->actions()), (QStringList{"退出(&X)"}));
    EXPECT_EQ(Texts(top[1]->menu()->actions()),
              (QStringList{"选项(&O)...", "测试(&T)", "-", "更改管理员密码(&C)"}));
    EXPECT_EQ(Texts(top[2]->menu()->actions()), (QStringList{"关于(&A)..."}));
    // The tool bar repeats the menu commands except "测试(&T)", which is reachable from the menu
    // alone and so has no icon below.
    EXPECT_EQ(Texts(form.findChild<QToolBar*>()->actions()),
              (QStringList{"选项(&O)...", "更改管理员密码(&C)", "-", "关于(&A)...", "-", "退出(&X)"}));
    for (const char* name : {"OptionAction", "ChangePasswordAction", "AboutAction", "ExitAction"}) {
        EXPECT_FALSE(form.findChild<QAction*>(name)->icon().isNull()) << name;
    }
    EXPECT_TRUE(form.findChild<QAction*>("TestAction")->icon().isNull());
    // Qt builds the tool bar's right-click menu here; there is none, so nothing can hide it.
    EXPECT_EQ(form.createPopupMenu(), nullptr);

    auto* memo = Child<QPlainTextEdit>(&form, "InfoMemo");
    EXPECT_TRUE(memo->isReadOnly());
    // The form was never shown, so the start line and the active listener come from its
    // construction alone.
    EXPECT_EQ(memo->toPlainText(), QStringLiteral("门锁接口监听服务器已经启动..."));
    EXPECT_TRUE(form.ListenerActive());
    EXPECT_EQ(form.ListenerPort(), options_.DoorlockPortNo);
    // ListenerActive is the form's own word; reaching the port from outside shows that the socket
    // really listens.
    EXPECT_TRUE(
        testsupport::WaitForPort(static_cast<uint16_t>(options_.DoorlockPortNo), std::chrono::seconds(5)));

    form.StopListener();
    EXPECT_FALSE(form.ListenerActive());
    // Stopping appends its line and keeps the earlier one; toPlainText joins the two with a single
    // \n.
    EXPECT_EQ(memo->toPlainText(), QStringLiteral("门锁接口监听服务器已经启动...\n接口监听服务器已经停止。"));
    EXPECT_TRUE(MessageBox::shown().empty());
}

TEST_F(MainWindow, PortInUseShowsTheBindErrorAndTheWindowOpensAnyway) {
    platform::TcpServer other([](platform::TcpConnection&) {});
    // Port 0 lets the system choose a free port, so Port() is read only after Start. This server
    // just occupies the port, hence its empty handler.
    other.Start(0);
    // Set this before Wiring() is called: it copies the port from options_ into the settings the
    // services start with, and a later change would not reach them.
    options_.DoorlockPortNo = other.Port();

    TMainForm form(Wiring(), kDoorlockKind);
    form.show();
    // ASSERT rather than EXPECT, because the lines below index the first message and must not run
    // on an empty list.
    ASSERT_EQ(MessageBox::shown().size(), 1u);
    EXPECT_EQ(MessageBox::shown()[0].icon, MessageBox::Icon::Error);
    EXPECT_EQ(MessageBox::shown()[0].title, QStringLiteral("澄岚Orvix门锁接口"));
    EXPECT_EQ(MessageBox::shown()[0].text,
              QStringLiteral("Could not bind socket. Address and port are already in use."));
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.ListenerActive());
    // The start line stands in the memo even though the bind failed, so it does not tell whether
    // the listener runs; ListenerActive does.
    EXPECT_EQ(Child<QPlainTextEdit>(&form, "InfoMemo")->toPlainText(),
              QStringLiteral("门锁接口监听服务器已经启动..."));
}

TEST_F(MainWindow, ClosingNeedsThePasswordAndCancelKeepsWindowAndListener) {
    TMainForm form(Wiring(), kDoorlockKind);
    // The spy is attached before the window can close, so its count covers both attempts: 0 after
    // the cancelled one, 1 after the accepted one.
    QSignalSpy closed(&form, &TMainForm::closed);
    form.show();

    QString caption;
    AnswerPrompt(QString(), &caption);
    // The prompt is modal, so trigger() returns only after the queued Cancel has ended it and the
    // checks below see the final state.
    form.findChild<QAction*>("ExitAction")->trigger();
    EXPECT_EQ(caption, QStringLiteral("请输入管理员密码"));
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(closed.count(), 0);
    EXPECT_TRUE(form.ListenerActive());
    EXPECT_TRUE(
        testsupport::WaitForPort(static_cast<uint16_t>(options_.DoorlockPortNo), std::chrono::seconds(5)));

    // "Secret" is the password the fixture puts in options_ and Wiring() hands to the services.
    AnswerPrompt(QStringLiteral("Secret"));
    // close() returns false when the window refuses the close event, so true means the password
    // was accepted.
    EXPECT_TRUE(form.close());
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(MainWindow, OperatorCommandsAskForThePasswordFirst) {
    TMainForm form(Wiring(), kDoorlockKind);
    form.show();
    for (const char* name : {"OptionAction", "TestAction", "ChangePasswordAction"}) {
        // A fresh caption each round: a command that skipped the prompt would leave it empty and
        // fail the comparison instead of passing on the previous command's text.
        QString caption;
        AnswerPrompt(QString(), &caption);
        form.findChild<QAction*>(name)->trigger();
        EXPECT_EQ(caption, QStringLiteral("请输入管理员密码")) << name;
    }
    // Cancelled each time: nothing else opened or was said.
    EXPECT_TRUE(MessageBox::shown().empty());
}

TEST_F(MainWindow, ShutdownFromTheSystemClosesWithoutThePassword) {
    TMainForm form(Wiring(), kDoorlockKind);
    QSignalSpy closed(&form, &TMainForm::closed);
    form.show();
    form.CloseForShutdown();
    // wait() counts only signals that arrive after it starts, so the close has to come through the
    // event loop, not inside CloseForShutdown. No answer is queued for a prompt: one that appeared
    // would keep the window open and let the 5 seconds run out.
    ASSERT_TRUE(closed.wait(5000));
    EXPECT_FALSE(form.isVisible());
}

TEST_F(MainWindow, AboutBoxShowsTheKindsTitleAndVersion) {
    TAboutForm about(kDoorlockKind);
    EXPECT_EQ(Child<QLabel>(&about, "lblAppTitle")->text(), QStringLiteral("澄岚Orvix门锁接口"));
    EXPECT_EQ(Child<QLabel>(&about, "lblVersion")->text(), QStringLiteral("版本 1.0.0.0"));
    EXPECT_FALSE(Child<QLabel>(&about, "lblCopyright")->text().isEmpty());
    EXPECT_FALSE(Child<QLabel>(&about, "lblCompany")->text().isEmpty());
    EXPECT_FALSE(Child<QPlainTextEdit>(&about, "memComments")->isEnabled());
    auto* ok = Child<QPushButton>(&about, "btnOK");
    EXPECT_EQ(ok->text(), QStringLiteral("确定(&O)"));
    // The click is queued first because exec() blocks until the box is closed.
    WhenModalShown([ok](QWidget*) { ok->click(); });
    EXPECT_EQ(about.exec(), QDialog::Accepted);
}

}  // namespace
