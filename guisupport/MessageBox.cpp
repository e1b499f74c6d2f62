/*
 * Shows message boxes with Chinese button texts, or records them when test mode is on. The other
 * box functions lead to show, which alone decides between the two. applicationError first passes
 * its text through OperatorText, so known conversion errors reach the operator translated. Mode,
 * record and hook are file-wide variables without a lock, so they belong to the window thread.
 */
#include "guisupport/MessageBox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QRegularExpression>

#include "guisupport/Application.h"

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
        // Recorded before the hook runs, so the hook already finds this box in shown(). It gets
        // the local copy, which stays valid even if it calls clearShown.
        g_shown.push_back(box);
        if (g_onShown) g_onShown(box);
        return;
    }
    QMessageBox box(ToQt(icon), title, text, QMessageBox::Ok, parent);
    // Needs the OK button that the constructor above has added; exec then blocks until the box is
    // closed.
    setButtonTexts(box);
    box.exec();
}

QString OperatorText(const QString& error) {
    static const struct {
        QRegularExpression pattern;
        const char16_t* replacement;
    } kTexts[] = {
        {QRegularExpression(QStringLiteral("^'(.*)' is not a valid integer value$"),
                            QRegularExpression::DotMatchesEverythingOption),
         u"'\\1' 不是有效的整数"},
        {QRegularExpression(QStringLiteral("^'(.*)' is not a valid date and time$"),
                            QRegularExpression::DotMatchesEverythingOption),
         u"'\\1' 不是有效的日期和时间"},
    };
    // The first matching pattern wins and \1 carries the quoted input over: "'abc' is not a valid
    // integer value" becomes "'abc' 不是有效的整数". The quoted part may span lines, because the dot also
    // matches line breaks.
    for (const auto& text : kTexts) {
        if (text.pattern.match(error).hasMatch())
            return QString(error).replace(text.pattern, QString::fromUtf16(text.replacement));
    }
    return error;
}

void MessageBox::applicationError(const QString& text) {
    show(QApplication::activeWindow(), Icon::Error, Application::title(), OperatorText(text));
}

void MessageBox::setButtonTexts(QMessageBox& box) {
    static const struct {
        QMessageBox::StandardButton button;
        const char16_t* text;
    } kTexts[] = {
        {QMessageBox::Ok, u"确定"},
        {QMessageBox::Cancel, u"取消"},
        {QMessageBox::Yes, u"是"},
        {QMessageBox::No, u"否"},
    };
    for (const auto& entry : kTexts) {
        // button() gives null for a standard button the box lacks, so such entries are skipped.
        if (QAbstractButton* button = box.button(entry.button))
            button->setText(QString::fromUtf16(entry.text));
    }
}

void MessageBox::setTestMode(bool on) {
    g_testMode = on;
}
void MessageBox::setOnShown(std::function<void(const Shown&)> hook) {
    g_onShown = std::move(hook);
}
// Returns the live list, not a copy: a later box or clearShown changes what the caller sees.
const std::vector<MessageBox::Shown>& MessageBox::shown() {
    return g_shown;
}
void MessageBox::clearShown() {
    g_shown.clear();
}
