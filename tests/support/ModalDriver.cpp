/*
 * Looks for a visible modal dialog from timer callbacks, which keep running inside the dialog's
 * own exec() loop, and hands it to the action once.
 */
#include "tests/support/ModalDriver.h"

#include <QApplication>
#include <QTimer>
#include <memory>

namespace testsupport {

namespace {
void Poll(std::shared_ptr<std::function<void(QWidget*)>> action, int triesLeft) {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && modal->isVisible()) {
        (*action)(modal);
        return;
    }
    if (triesLeft > 0) QTimer::singleShot(10, [action, triesLeft] { Poll(action, triesLeft - 1); });
}
}  // namespace

void WhenModalShown(std::function<void(QWidget* dialog)> action) {
    auto shared = std::make_shared<std::function<void(QWidget*)>>(std::move(action));
    // A thousand retries 10 ms apart end the search after about ten seconds, without calling the
    // action.
    QTimer::singleShot(0, [shared] { Poll(shared, 1000); });
}

}  // namespace testsupport
