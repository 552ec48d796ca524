// A ZPL field's data as it was given: its ^FH escapes (_XX, one byte each)
// undone and the bytes read as UTF-8 (the label's ^CI28).
#pragma once

#include <QByteArray>
#include <QString>

namespace velquist {

inline QString zplFieldText(const QByteArray &raw) {
    QByteArray bytes;
    for (int i = 0; i < raw.size(); ++i) {
        if (raw[i] == '_' && i + 2 < raw.size()) {
            bytes += char(raw.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
        } else {
            bytes += raw[i];
        }
    }
    return QString::fromUtf8(bytes);
}

}  // namespace velquist
