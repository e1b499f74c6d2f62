#pragma once

#include <QApplication>
#include <QString>
#include <exception>

#include "guisupport/MessageBox.h"

// The application object of both programs. An exception that no handler catches on the
// window thread shows in an error box titled with the application title, and the program
// goes on.
class Application : public QApplication {
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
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
