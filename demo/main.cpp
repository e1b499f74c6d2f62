// encdemo: exercises the encoder library by hand, one button per library operation.
#include "demo/Unit1.h"
#include "guisupport/Application.h"

int main(int argc, char** argv) {
    Application app(argc, argv);
    Application::setApplicationName(QStringLiteral("encdemo"));
    Application::setTitle(QStringLiteral("感应卡Demo演示系统"));
    TForm1 form;
    form.show();
    return Application::exec();
}
