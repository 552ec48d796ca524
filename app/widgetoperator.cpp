/*
 * Puts an operation's questions to the person at the screen and hands back the answer. Each call
 * opens a modal dialog over the parent widget and returns only once it is closed, so the calling
 * operation waits meanwhile. No state is kept between calls beyond the parent pointer, which is
 * not owned.
 */
#include "widgetoperator.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace velquist {

void WidgetOperator::showBox(BoxKind kind, const QString &title, const QString &text) {
    switch (kind) {
        case BoxKind::Warning:
            QMessageBox::warning(parent_, title, text);
            break;
        case BoxKind::Critical:
            QMessageBox::critical(parent_, title, text);
            break;
        case BoxKind::About:
            // Shows the parent's window icon, as the operator knows it.
            QMessageBox::about(parent_, title, text);
            break;
    }
}

// True only for a click on the proceed button; Escape or closing the box counts as cancel.
bool WidgetOperator::ask(const QString &title, const QString &text, const QString &proceed,
                         const QString &cancel) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::NoButton, parent_);
    QPushButton *yes = box.addButton(proceed, QMessageBox::AcceptRole);
    QPushButton *no = box.addButton(cancel, QMessageBox::RejectRole);
    // Enter held down from the click before must not write anyway.
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    // Compared while the box is still alive, since it owns both buttons.
    return box.clickedButton() == yes;
}

// A cancelled picker gives a null string, which the caller must tell from a path.
QString WidgetOperator::openFileName(const QString &caption, const QString &filter) {
    return QFileDialog::getOpenFileName(parent_, caption, QString(), filter);
}

QString WidgetOperator::openFileNameIn(const QString &directory, const QString &caption,
                                       const QString &filter) {
    return QFileDialog::getOpenFileName(parent_, caption, directory, filter);
}

}  // namespace velquist
