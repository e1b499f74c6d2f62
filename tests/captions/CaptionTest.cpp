// Every caption reads exactly as given, as the X server holds it (_NET_WM_NAME), not only as
// windowTitle() says: the platform may add text to a caption on its way to the server.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QMessageBox>
#include <QSize>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "admin/ChangePasswordFormUnit.h"
#include "admin/CheckPasswordFormUnit.h"
#include "app/MainFormWiring.h"
#include "demo/Unit1.h"
#include "encoder/DoorLockOptionsUnit.h"
#include "encoder/DoorlockTestFormUnit.h"
#include "encoder/EncoderPool.h"
#include "encoder/SettingForm.h"
#include "guisupport/Application.h"
#include "guisupport/MessageBox.h"
#include "member/BaseMemberUnit.h"
#include "member/MemberTestFormUnit.h"
#include "platform/FifoLock.h"
#include "shell/AboutFormUnit.h"
#include "shell/MainFormUnit.h"
#include "tests/shell/ShellWindowFixture.h"
#include "tests/support/ModalDriver.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XServer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WhenModalShown;

testsupport::XvfbServer* g_server = nullptr;

const std::string kDoorlockTitle = "澄岚Orvix门锁接口";

// The caption of a shown top-level widget as the server has it; Qt sends it when it flushes
// its requests, so this waits a little for it.
std::string ServerCaption(QWidget* window) {
    std::optional<std::string> caption;
    for (int i = 0; i < 100 && !caption; ++i) {
        QCoreApplication::processEvents();
        caption = testsupport::XWindowCaption(g_server->display(), window->winId());
        if (!caption) std::this_thread::sleep_for(20ms);
    }
    return caption.value_or("<no caption>");
}

// The windows of both programs and their boxes, in this process, with the shared objects
// of a started vorpade.
class Captions : public ShellWindowTest {
protected:
    void SetUp() override {
        if (g_server == nullptr) GTEST_SKIP() << "no X server: Xvfb could not start";
        ShellWindowTest::SetUp();
    }
};

// Each window's caption, and the size and resizability its form gives it.
TEST_F(Captions, WindowsAndDialogs) {
    const MainFormWiring wiring = Wiring();
    TDoorLockOptions doorlockOptions(home_.file("Option.ini"));
    platform::FifoLock lock;
    EncoderPool encoders;
    TBaseMember member;
    const struct {
        std::function<std::unique_ptr<QWidget>()> make;
        std::string caption;
        std::optional<QSize> size;      // nullopt: not checked
        std::optional<bool> fixedSize;  // minimum size = maximum size; nullopt: not checked
    } cases[] = {
        {[&] { return std::make_unique<TMainForm>(wiring, kDoorlockKind); }, kDoorlockTitle, QSize(873, 500),
         false},
        {[] { return std::make_unique<TAboutForm>(kDoorlockKind); }, "关于 " + kDoorlockTitle,
         QSize(413, 262), true},
        {[&] { return std::make_unique<TCheckPasswordForm>(options_); }, "请输入管理员密码", QSize(306, 140),
         std::nullopt},
        {[&] { return std::make_unique<TChangePasswordForm>(options_); }, "更改管理员密码", std::nullopt,
         std::nullopt},
        {[&] { return std::make_unique<TfrmSetting>(doorlockOptions, lock); }, "沃珀德门锁接口设置",
         QSize(277, 206), true},
        {[&] { return std::make_unique<TDoorlockTestForm>(encoders, TestCardWriterOf(**services_)); }, "测试",
         QSize(599, 394), true},
        {[&] { return std::make_unique<TMemberTestForm>(member, lock); }, "测试", QSize(441, 311),
         std::nullopt},
        {[] { return std::make_unique<TForm1>(); }, "CARDENC.DLL 演示程序", QSize(848, 631), true},
    };
    for (const auto& c : cases) {
        std::unique_ptr<QWidget> window = c.make();
        if (c.size) {
            EXPECT_EQ(window->size(), *c.size) << c.caption;
        }
        if (c.fixedSize) {
            EXPECT_EQ(window->minimumSize() == window->maximumSize(), *c.fixedSize) << c.caption;
        }
        window->show();
        EXPECT_EQ(ServerCaption(window.get()), c.caption);
    }
}

// A box as the operator sees it: its caption on the server, its text and its buttons.
struct SeenBox {
    std::string caption;
    QString text;
    QStringList buttons;
};

SeenBox ShowAndRead(const std::function<void()>& show) {
    SeenBox seen;
    WhenModalShown([&seen](QWidget* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        if (box == nullptr) {
            dialog->close();
            return;
        }
        seen.caption = ServerCaption(box);
        seen.text = box->text();
        for (QAbstractButton* button : box->buttons()) seen.buttons << button->text();
        box->buttons().front()->click();
    });
    show();
    return seen;
}

TEST_F(Captions, MessageBoxesKeepTheirCaptionAndSpeakChinese) {
    const SeenBox tip = ShowAndRead([] { MessageBox::information(nullptr, "提示", "修改密码成功！"); });
    EXPECT_EQ(tip.caption, "提示");
    EXPECT_EQ(tip.text, "修改密码成功！");
    EXPECT_EQ(tip.buttons, QStringList{"确定"});

    const SeenBox sorry = ShowAndRead([] { MessageBox::warning(nullptr, "遗憾", "关闭端口失败"); });
    EXPECT_EQ(sorry.caption, "遗憾");

    // An error nobody handles: the box carries the application title.
    const SeenBox error =
        ShowAndRead([] { MessageBox::applicationError("'x' is not a valid integer value"); });
    EXPECT_EQ(error.caption, kDoorlockTitle);
    EXPECT_EQ(error.buttons, QStringList{"确定"});
}

// The real programs under the X server: what a person at the desk sees.
class ProgramCaptions : public ::testing::Test {
protected:
    void SetUp() override {
        if (g_server == nullptr) GTEST_SKIP() << "no X server: Xvfb could not start";
    }
    std::map<std::string, std::string> XEnv() const {
        return {{"DISPLAY", g_server->display()}, {"QT_QPA_PLATFORM", "xcb"}};
    }
    // The captions of the windows the process shows, once it shows `count` of them.
    static std::vector<std::string> CaptionsOf(testsupport::ChildProcess& process, std::size_t count) {
        std::vector<std::string> captions;
        for (int i = 0; i < 300; ++i) {
            captions.clear();
            for (const auto& window : testsupport::XWindowsOfProcess(g_server->display(), process.pid())) {
                if (!window.caption.empty()) captions.push_back(window.caption);
            }
            if (captions.size() >= count || !process.Running()) break;
            std::this_thread::sleep_for(50ms);
        }
        return captions;
    }
};

TEST_F(ProgramCaptions, VorpadeMainWindowAndItsStartupErrorBox) {
    testsupport::VorpadeProcess::Options options;
    options.env = XEnv();
    testsupport::VorpadeProcess server(options);
    EXPECT_EQ(CaptionsOf(server.process(), 1), std::vector<std::string>{kDoorlockTitle});

    // A second server on the same home finds the port taken: its error box carries the
    // application title.
    auto env = XEnv();
    env["VORPADE_HOME"] = server.home().path();
    env["CARDENC_SIM_DIR"] = server.simDir();
    testsupport::ChildProcess second({testsupport::BinPath("vorpade")}, env);
    EXPECT_EQ(CaptionsOf(second, 1), std::vector<std::string>{kDoorlockTitle});
}

TEST_F(ProgramCaptions, EncdemoWindow) {
    testsupport::TempDir simDir;
    auto env = XEnv();
    env["CARDENC_SIM_DIR"] = simDir.path();
    testsupport::ChildProcess demo({testsupport::BinPath("encdemo")}, env);
    EXPECT_EQ(CaptionsOf(demo, 1), std::vector<std::string>{"CARDENC.DLL 演示程序"});
}

}  // namespace

// Windows here go to a private X server, so the captions can be read back from it. Listing
// the tests needs no server.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<testsupport::XvfbServer> server;
    if (!GTEST_FLAG_GET(list_tests)) {
        server = std::make_unique<testsupport::XvfbServer>();
        if (server->running()) {
            g_server = server.get();
            setenv("DISPLAY", server->display().c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
        } else {
            std::fprintf(stderr, "%s\n", server->error().c_str());
        }
    }
    if (g_server == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int result = 0;
    {
        Application app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
