#include "texteditlogpane.h"

#include <QColor>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>

namespace velquist {

TextEditLogPane::TextEditLogPane(QTextEdit *edit) : edit_(edit) {
    showTimer_.setSingleShot(true);
    QObject::connect(&showTimer_, &QTimer::timeout, [this] { show(); });
}

TextEditLogPane::~TextEditLogPane() {
    // An edit block left open would keep the document from ever being laid
    // out again.
    show();
}

void TextEditLogPane::append(const QString &line) {
    insert(line, nullptr);
}

void TextEditLogPane::appendFailure(const QString &line) {
    QTextCharFormat red;
    red.setForeground(QColor(255, 0, 0));
    insert(line, &red);
}

void TextEditLogPane::insert(const QString &line, const QTextCharFormat *format) {
    if (!edit_)
        return;
    if (lineAppended)
        lineAppended(line);
    QTextDocument *document = edit_->document();
    if (!pending_) {
        QScrollBar *bar = edit_->verticalScrollBar();
        followEnd_ = bar->value() == bar->maximum();
        cursor_ = QTextCursor(document);
        cursor_.beginEditBlock();
        pending_ = true;
        const qint64 since = sinceShown_.isValid() ? sinceShown_.elapsed() : kShowIntervalMs;
        showTimer_.start(int(qMax<qint64>(0, kShowIntervalMs - since)));
    }
    // To the end without QTextCursor::End, which would ask the layout about
    // the last block on every line.
    const int end = document->characterCount() - 1;
    if (cursor_.position() != end)
        cursor_.setPosition(end);
    // As plain text: QTextEdit::append guesses rich text, so a line that
    // starts like a tag (an identity field "<b>x</b>", a device answer) would
    // show formatted instead of as what was written. The text is in the
    // document at once, so whoever reads the pane sees every line so far; the
    // paragraph break and the text go in as one insertion. A line without a
    // format of its own takes the plain one, not the red of a failure line
    // before it.
    const QString text =
        document->isEmpty() ? line : QString(QChar(QChar::ParagraphSeparator)) + line;
    cursor_.insertText(text, format ? *format : QTextCharFormat());
}

void TextEditLogPane::show() {
    if (!pending_)
        return;
    pending_ = false;
    showTimer_.stop();
    sinceShown_.start();
    // Closing the block lays out every line of the burst in one pass.
    cursor_.endEditBlock();
    cursor_ = QTextCursor();
    if (burstShown)
        burstShown();
    if (edit_ && followEnd_) {
        QScrollBar *bar = edit_->verticalScrollBar();
        bar->setValue(bar->maximum());
    }
}

}  // namespace velquist
