/*
 * Converts between text, bytes and their hexadecimal view, and renders device answers in either
 * form. The functions are pure: they share no state and can be called in any order.
 */
#include "assistant/hexview.h"

#include <QStringList>

namespace velquist {

QString hexView(const QByteArray &bytes) {
    return QString::fromLatin1(bytes.toHex(' '));
}

// Characters beyond ASCII give several pairs: U+00E9 becomes "c3 a9".
QString textToHexView(const QString &text) {
    return hexView(text.toUtf8());
}

namespace {

QString decodeLine(QString line) {
    line.remove(QLatin1Char(' '));
    QString text;
    text.reserve((line.size() + 1) / 2);
    for (int i = 0; i < line.size(); i += 2) {
        bool ok = false;
        // At an odd end mid() returns the single digit left, so "414" yields 0x41 and then 0x04.
        const uint code = line.mid(i, 2).toUInt(&ok, 16);
        text.append(QChar(ok ? code : 0));
    }
    return text;
}

}  // namespace

QString hexViewToText(const QString &hex) {
    QStringList lines = hex.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = decodeLine(line);
    return lines.join(QLatin1Char('\n'));
}

QString answerTextView(const HidReport &answer) {
    QString text;
    // Starts at 1 to leave out the report ID in byte 0.
    for (int i = 1; i < kReportSize; ++i) {
        if (answer[i] >= 0x20 && answer[i] <= 0x7E)
            text.append(QLatin1Char(char(answer[i])));
    }
    return text;
}

QString answerHexView(const HidReport &answer) {
    return hexView(QByteArray(reinterpret_cast<const char *>(answer.data()), kReportSize));
}

}  // namespace velquist
