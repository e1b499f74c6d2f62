#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <stdexcept>

namespace testsupport {

// Runs `action` on the next modal dialog once it is shown (polling from the event loop),
// so a test can fill in and close a dialog that the code under test runs with exec().
// `action` gets the dialog; it must close it (accept, reject, click a button).
void WhenModalShown(std::function<void(QWidget* dialog)> action);

// Finds a child widget by object name and type; fails the test when it is missing.
template <typename T>
T* Child(QWidget* parent, const QString& name) {
    T* child = parent->findChild<T*>(name);
    if (child == nullptr) throw std::runtime_error("no child widget " + name.toStdString());
    return child;
}

}  // namespace testsupport
