#include "texteditlogpane.h"

#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

namespace velquist {

void TextEditLogPane::append(const QString &line) {
    // As plain text: QTextEdit::append guesses rich text, so a line that
    // starts like a tag (an identity field "<b>x</b>", a device answer) would
    // show formatted instead of as what was written.
    QScrollBar *bar = edit_->verticalScrollBar();
    const bool followEnd = bar->value() == bar->maximum();
    QTextCursor cursor(edit_->document());
    cursor.movePosition(QTextCursor::End);
    if (!edit_->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(line);
    if (followEnd)
        bar->setValue(bar->maximum());
}

}  // namespace velquist
