#pragma once

#include <QString>
#include <functional>
#include <vector>

class QMessageBox;
class QWidget;

// The text of an error for the operator: the conversion errors of numbers and times ("'abc' is
// not a valid integer value", "'x' is not a valid date and time"), which the log keeps as they
// are, in Chinese; any other text as it is.
QString OperatorText(const QString& error);

// Every message box of both programs goes through here, so window tests can run headless:
// in test mode a box is recorded instead of shown, and the next answers can be queued.
// All boxes of these programs have one OK button.
class MessageBox {
public:
    enum class Icon { None, Information, Warning, Error };

    struct Shown {
        Icon icon;
        QString title;
        QString text;
    };

    // Shows a modal box with one OK button (or records it in test mode).
    static void show(QWidget* parent, Icon icon, const QString& title, const QString& text);
    static void information(QWidget* parent, const QString& title, const QString& text) {
        show(parent, Icon::Information, title, text);
    }
    static void warning(QWidget* parent, const QString& title, const QString& text) {
        show(parent, Icon::Warning, title, text);
    }
    static void error(QWidget* parent, const QString& title, const QString& text) {
        show(parent, Icon::Error, title, text);
    }
    // The platform's error box for an exception nobody handled: titled with the
    // application title, error icon; a conversion error in the operator's language.
    static void applicationError(const QString& text);

    // Gives the standard buttons of `box` their Chinese texts ("确定", "取消", "是", "否"),
    // whatever translation or platform theme Qt would pick.
    static void setButtonTexts(QMessageBox& box);

    // Test seam. In test mode boxes are recorded, not shown; an optional hook runs when a
    // box would be shown (while the caller waits, as a modal box would make it wait).
    static void setTestMode(bool on);
    static void setOnShown(std::function<void(const Shown&)> hook);
    static const std::vector<Shown>& shown();
    static void clearShown();
};
