#include "widgetoperator.h"

#include <QFileDialog>
#include <QMessageBox>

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

QString WidgetOperator::openFileName(const QString &caption, const QString &filter) {
    return QFileDialog::getOpenFileName(parent_, caption, QString(), filter);
}

QString WidgetOperator::openFileNameIn(const QString &directory, const QString &caption,
                                       const QString &filter) {
    return QFileDialog::getOpenFileName(parent_, caption, directory, filter);
}

}  // namespace velquist
