// The assistant's two views of text: characters, or their bytes as lowercase
// hexadecimal pairs separated by single spaces ("41 42 43").
#pragma once

#include "hid/hidreport.h"

#include <QByteArray>
#include <QString>

namespace velquist {

QString hexView(const QByteArray &bytes);

// Toggle on: the text's UTF-8 bytes in the hex view.
QString textToHexView(const QString &text);

// Toggle off: spaces removed, then pairs of digits from the start (a last odd
// digit is a pair of its own), each read as a number (0 when it is not hex)
// and taken as the character U+0000..U+00FF. Each line is read on its own so
// the paragraphs of the reading area stay apart.
QString hexViewToText(const QString &hex);

// An answer in the text view: the printable ASCII (0x20..0x7E) of bytes 1..256.
QString answerTextView(const HidReport &answer);
// An answer in the hex view: all 257 bytes, the report ID first.
QString answerHexView(const HidReport &answer);

}  // namespace velquist
