#pragma once

#include <QApplication>
#include <QString>
#include <exception>

#include "guisupport/MessageBox.h"

// The application object of both programs. An exception that no handler catches on the
// window thread shows in an error box titled with the application title, and the program
// goes on. Qt's own texts are Chinese and the default locale is zh_CN, whatever the system's.
class Application : public QApplication {
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    // The application title: the caption of the error box and of plain boxes. It is kept
    // here and not as Qt's display name, because the platform appends the display name to
    // every window caption that does not end with it.
    static void setTitle(const QString& title);
    static QString title();
};

// Runs `action`; an exception it raises is shown as Application::notify shows it.
// For code that runs outside event delivery (start-up, tests).
template <typename Action>
void RunShowingErrors(Action&& action) {
    try {
        action();
    } catch (const std::exception& e) {
        MessageBox::applicationError(QString::fromUtf8(e.what()));
    } catch (...) {
        MessageBox::applicationError(QStringLiteral("Unknown error"));
    }
}
