/*
 * Draws the light purely through the label's style sheet, rebuilt whole on each call.
 */
#include "ledstate.h"

#include <QLabel>

namespace velquist {

void setLedState(QLabel *label, int state, int size) {
    label->setText(QString());
    // Equal minimum and maximum fix the label's size, and a radius of half the side makes it
    // round: size 20 gives 10.
    QString style = QStringLiteral("min-width: %1px;").arg(size) +
                    QStringLiteral("min-height: %1px;").arg(size) +
                    QStringLiteral("max-width: %1px;").arg(size) +
                    QStringLiteral("max-height: %1px;").arg(size) +
                    QStringLiteral("border-radius: %1px;").arg(size / 2) +
                    QStringLiteral("border:1px solid black;") + QStringLiteral("background-color:");
    if (state == 0)
        style += QStringLiteral("rgb(255,0,0)");
    else if (state == 1)
        style += QStringLiteral("rgb(0,255,0)");
    label->setStyleSheet(style);
}

}  // namespace velquist
