/*
 * Draws the program's card picture with QPainter and hands it out as a multi-size icon or a single
 * pixmap; tool bar images come from the current Qt style instead. Pixmaps and the style need a
 * QApplication, so call these functions after it has been created.
 */
#include "shell/FormIcons.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

namespace formicons {

namespace {

// A blue card with a gold chip and a key hole, at any size.
QPixmap CardPixmap(int size) {
    QPixmap pixmap(size, size);
    // A new pixmap's content is undefined; clearing it first keeps the area around the card
    // see-through.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QRectF card(s * 0.08, s * 0.2, s * 0.84, s * 0.6);
    // The outline is a 32nd of the size but at least one pixel: size 16 gives 1, size 64 gives 2.
    painter.setPen(QPen(QColor(20, 60, 120), qMax(1.0, s / 32)));
    painter.setBrush(QColor(60, 120, 200));
    painter.drawRoundedRect(card, s * 0.08, s * 0.08);
    painter.setBrush(QColor(230, 190, 60));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(s * 0.18, s * 0.34, s * 0.18, s * 0.14), s * 0.02, s * 0.02);
    // Key hole: a circle over a narrow trapezoid.
    painter.setBrush(Qt::white);
    painter.drawEllipse(QPointF(s * 0.68, s * 0.42), s * 0.07, s * 0.07);
    QPainterPath slot;
    // The slot starts at 0.45, inside the circle that spans 0.35 to 0.49 of the height, so the two
    // shapes join without a gap.
    slot.moveTo(s * 0.66, s * 0.45);
    slot.lineTo(s * 0.70, s * 0.45);
    slot.lineTo(s * 0.73, s * 0.64);
    slot.lineTo(s * 0.63, s * 0.64);
    slot.closeSubpath();
    painter.drawPath(slot);
    return pixmap;
}

}  // namespace

QIcon ProgramIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64}) icon.addPixmap(CardPixmap(size));
    return icon;
}

QPixmap DialogPicture(int size) {
    return CardPixmap(size);
}

QIcon ActionImage(int index) {
    QStyle* style = QApplication::style();
    switch (index) {
        case 0:
            return style->standardIcon(QStyle::SP_FileDialogDetailedView);
        case 1:
            return style->standardIcon(QStyle::SP_DialogResetButton);
        case 2:
            return style->standardIcon(QStyle::SP_MessageBoxInformation);
        case 3:
            return style->standardIcon(QStyle::SP_DialogCloseButton);
        default:
            return {};
    }
}

}  // namespace formicons
