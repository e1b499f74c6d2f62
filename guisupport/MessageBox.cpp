#include "guisupport/MessageBox.h"

#include <QApplication>
#include <QMessageBox>

namespace {
bool g_testMode = false;
std::vector<MessageBox::Shown> g_shown;
std::function<void(const MessageBox::Shown&)> g_onShown;

QMessageBox::Icon ToQt(MessageBox::Icon icon) {
    switch (icon) {
        case MessageBox::Icon::Information:
            return QMessageBox::Information;
        case MessageBox::Icon::Warning:
            return QMessageBox::Warning;
        case MessageBox::Icon::Error:
            return QMessageBox::Critical;
        case MessageBox::Icon::None:
            break;
    }
    return QMessageBox::NoIcon;
}
}  // namespace

void MessageBox::show(QWidget* parent, Icon icon, const QString& title, const QString& text) {
    if (g_testMode) {
        Shown box{icon, title, text};
        g_shown.push_back(box);
        if (g_onShown) g_onShown(box);
        return;
    }
    QMessageBox box(ToQt(icon), title, text, QMessageBox::Ok, parent);
    box.exec();
}

void MessageBox::applicationError(const QString& text) {
    show(QApplication::activeWindow(), Icon::Error, QApplication::applicationDisplayName(), text);
}

void MessageBox::setTestMode(bool on) {
    g_testMode = on;
}
void MessageBox::setOnShown(std::function<void(const Shown&)> hook) {
    g_onShown = std::move(hook);
}
const std::vector<MessageBox::Shown>& MessageBox::shown() {
    return g_shown;
}
void MessageBox::clearShown() {
    g_shown.clear();
}
