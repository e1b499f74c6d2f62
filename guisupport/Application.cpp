#include "guisupport/Application.h"

#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QString>
#include <QTranslator>

namespace {
QString g_title;
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    // An empty display name ends every caption, so the platform adds nothing to a caption;
    // left unset, later Qt versions may fall back to the program name.
    QGuiApplication::setApplicationDisplayName(QStringLiteral(""));
    // Qt's own texts (an edit field's context menu, the calendar's month and day names) in
    // Simplified Chinese whatever the system's locale. The windows set their date and time
    // formats themselves, so the locale changes none of them.
    const QLocale chinese(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    QLocale::setDefault(chinese);
    auto* translator = new QTranslator(this);
    if (translator->load(chinese, QStringLiteral("qt"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        installTranslator(translator);
    } else {
        delete translator;
        qWarning("Qt's Chinese translation (qt_zh_CN.qm, package qt6-translations-l10n) is missing");
    }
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
