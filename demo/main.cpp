// encdemo: exercises the encoder library by hand, one button per library operation.
#include "demo/Unit1.h"
#include "guisupport/Application.h"
#include "platform/CommandLine.h"

int main(int argc, char** argv) {
    platform::CommandLine commandLine;
    if (auto status = platform::HandleStandardOptions(
            argc, argv, "encdemo", "感应卡Demo演示系统: 读卡器各项操作的演示窗口。", {}, commandLine))
        return *status;
    Application app(argc, argv);
    // The windows' class (X11 WM_CLASS) and Wayland app id: the desktop entry names both.
    Application::setApplicationName(QStringLiteral("encdemo"));
    Application::setDesktopFileName(QStringLiteral("org.vorpade.EncDemo"));
    Application::setTitle(QStringLiteral("感应卡Demo演示系统"));
    TForm1 form;
    form.show();
    return Application::exec();
}
