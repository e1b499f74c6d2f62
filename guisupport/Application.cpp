#include "guisupport/Application.h"

#include <QGuiApplication>
#include <QString>

namespace {
QString g_title;
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    // An empty display name ends every caption, so the platform adds nothing to a caption;
    // left unset, later Qt versions may fall back to the program name.
    QGuiApplication::setApplicationDisplayName(QStringLiteral(""));
}

bool Application::notify(QObject* receiver, QEvent* event) {
    bool handled = false;
    RunShowingErrors([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

void Application::setTitle(const QString& title) {
    g_title = title;
}

QString Application::title() {
    return g_title;
}
