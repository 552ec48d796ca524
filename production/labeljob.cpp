// A job's label: its section read and checked, a unit's fields, and the
// label as ZPL for printers that take it.
#include "production/labeljob.h"

#include "production/record.h"
#include "production/steps.h"
#include "production/unit.h"

#include <QDateTime>
#include <QRegularExpression>
#include <cmath>

namespace velquist {

LabelSink::~LabelSink() = default;

namespace {

const QRegularExpression &fieldPattern() {
    static const QRegularExpression pattern(QStringLiteral("\\{([a-z][a-z-]*)\\}"));
    return pattern;
}

// The fields `text` names, in order.
QStringList namedFields(const QString &text) {
    QStringList out;
    auto it = fieldPattern().globalMatch(text);
    while (it.hasNext())
        out << it.next().captured(1);
    return out;
}

bool parseMm(const QString &text, double low, double high, double *out) {
    bool ok = false;
    const double v = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(v) || v < low || v > high)
        return false;
    *out = v;
    return true;
}

// ZPL's ^FH escape: every byte outside printable ASCII, and the command
// characters ^ and ~ and the escape character itself, as _XX.
QByteArray zplField(const QString &text) {
    QByteArray out;
    for (unsigned char c : text.toUtf8()) {
        if (c < 0x20 || c >= 0x7F || c == '^' || c == '~' || c == '_')
            out += '_' + QByteArray::number(c, 16).rightJustified(2, '0').toUpper();
        else
            out += char(c);
    }
    return out;
}

}  // namespace

int LabelJob::dots(double mm) const {
    return int(std::lround(mm / 25.4 * dpi));
}

QString LabelJob::printerText() const {
    switch (output) {
        case Output::None:
            break;
        case Output::System:
            return QStringLiteral("system:") + target;
        case Output::Zpl:
            return QStringLiteral("zpl:%1:%2").arg(target).arg(port);
        case Output::File:
            return QStringLiteral("file:") + target;
    }
    return QString();
}

QStringList labelKeys() {
    return {QStringLiteral("printer"), QStringLiteral("format"), QStringLiteral("width"),
            QStringLiteral("height"),  QStringLiteral("dpi"),    QStringLiteral("symbol"),
            QStringLiteral("data"),    QStringLiteral("line1"),  QStringLiteral("line2"),
            QStringLiteral("line3"),   QStringLiteral("line4")};
}

QStringList labelFieldNames(const QStringList &steps) {
    QStringList out = steps;
    out.removeAll(QStringLiteral("usb-identity"));
    out << QStringLiteral("unit") << QStringLiteral("port") << QStringLiteral("code")
        << QStringLiteral("operator") << QStringLiteral("job") << QStringLiteral("station")
        << QStringLiteral("date") << QStringLiteral("time");
    return out;
}

bool readLabelJob(const QMap<QString, QString> &keys, const QStringList &fields, LabelJob *label,
                  QString *key, QString *why) {
    LabelJob read;
    const auto fail = [&](const QString &k, const QString &text) {
        *key = k;
        *why = text;
        return false;
    };
    const QString printer = keys.value(QStringLiteral("printer")).trimmed();
    if (printer.isEmpty())
        return fail(QStringLiteral("printer"),
                    QStringLiteral("missing: system:NAME (or system: for the default printer), "
                                   "zpl:HOST[:PORT] or file:FOLDER"));
    const int colon = printer.indexOf(QLatin1Char(':'));
    const QString kind = printer.left(colon).toLower(), rest = printer.mid(colon + 1).trimmed();
    if (colon > 0 && kind == QLatin1String("system")) {
        read.output = LabelJob::Output::System;
        read.target = rest;
    } else if (colon > 0 && kind == QLatin1String("zpl")) {
        read.output = LabelJob::Output::Zpl;
        const int portAt = rest.lastIndexOf(QLatin1Char(':'));
        read.target = portAt < 0 ? rest : rest.left(portAt);
        if (portAt >= 0) {
            bool ok = false;
            const uint port = rest.mid(portAt + 1).toUInt(&ok);
            if (!ok || port == 0 || port > 65535)
                return fail(QStringLiteral("printer"),
                            QStringLiteral("'%1' is not a port number").arg(rest.mid(portAt + 1)));
            read.port = quint16(port);
        }
        if (read.target.isEmpty() ||
            read.target.contains(QRegularExpression(QStringLiteral("[^A-Za-z0-9.-]"))))
            return fail(QStringLiteral("printer"),
                        QStringLiteral("'%1' is not a host name or address").arg(read.target));
    } else if (colon > 0 && kind == QLatin1String("file")) {
        read.output = LabelJob::Output::File;
        read.target = rest;
        if (rest.isEmpty())
            return fail(QStringLiteral("printer"), QStringLiteral("file: names no folder"));
    } else {
        return fail(
            QStringLiteral("printer"),
            QStringLiteral("'%1' is not system:NAME, zpl:HOST[:PORT] or file:FOLDER").arg(printer));
    }
    const QString format = keys.value(QStringLiteral("format"), QStringLiteral("pdf")).toLower();
    if (format != QLatin1String("pdf") && format != QLatin1String("png"))
        return fail(QStringLiteral("format"), QStringLiteral("'%1' is not pdf or png").arg(format));
    if (keys.contains(QStringLiteral("format")) && read.output != LabelJob::Output::File)
        return fail(QStringLiteral("format"), QStringLiteral("only a file: printer has a format"));
    read.format = format;
    if (keys.contains(QStringLiteral("width")) &&
        !parseMm(keys.value(QStringLiteral("width")), 10, 300, &read.widthMm))
        return fail(QStringLiteral("width"),
                    QStringLiteral("'%1' is not a width in mm from 10 to 300")
                        .arg(keys.value(QStringLiteral("width"))));
    if (keys.contains(QStringLiteral("height")) &&
        !parseMm(keys.value(QStringLiteral("height")), 10, 300, &read.heightMm))
        return fail(QStringLiteral("height"),
                    QStringLiteral("'%1' is not a height in mm from 10 to 300")
                        .arg(keys.value(QStringLiteral("height"))));
    if (keys.contains(QStringLiteral("dpi"))) {
        bool ok = false;
        read.dpi = keys.value(QStringLiteral("dpi")).toInt(&ok);
        if (!ok || read.dpi < 100 || read.dpi > 1200)
            return fail(QStringLiteral("dpi"),
                        QStringLiteral("'%1' is not a resolution from 100 to 1200 dots per inch")
                            .arg(keys.value(QStringLiteral("dpi"))));
    }
    const QString symbol = keys.value(QStringLiteral("symbol"), QStringLiteral("qr")).toLower();
    if (symbol == QLatin1String("qr"))
        read.symbol = LabelJob::Symbol::Qr;
    else if (symbol == QLatin1String("datamatrix"))
        read.symbol = LabelJob::Symbol::DataMatrix;
    else if (symbol == QLatin1String("code128"))
        read.symbol = LabelJob::Symbol::Code128;
    else if (symbol == QLatin1String("none"))
        read.symbol = LabelJob::Symbol::None;
    else
        return fail(QStringLiteral("symbol"),
                    QStringLiteral("'%1' is not qr, datamatrix, code128 or none").arg(symbol));
    if (keys.contains(QStringLiteral("data")))
        read.data = keys.value(QStringLiteral("data"));
    // line1 … line4 in their places: a line left out is an empty one.
    for (int i = 4; i >= 1; --i) {
        const QString k = QStringLiteral("line%1").arg(i);
        if (keys.contains(k) || !read.lines.isEmpty())
            read.lines.prepend(keys.value(k));
    }
    if (read.lines.isEmpty() && read.symbol == LabelJob::Symbol::None)
        return fail(QStringLiteral("symbol"),
                    QStringLiteral("a label with no symbol needs a line of text (line1)"));
    // Every field named must be one the job's units have.
    QMap<QString, QString> texts;
    if (read.symbol != LabelJob::Symbol::None)
        texts.insert(QStringLiteral("data"), read.data);
    for (int i = 0; i < read.lines.size(); ++i)
        texts.insert(QStringLiteral("line%1").arg(i + 1), read.lines[i]);
    for (auto t = texts.cbegin(); t != texts.cend(); ++t) {
        for (const QString &f : namedFields(t.value())) {
            if (!fields.contains(f))
                return fail(t.key(), QStringLiteral("{%1} is not a field of this job's units; "
                                                    "they have %2")
                                         .arg(f, fields.join(QStringLiteral(", "))));
        }
    }
    if (read.symbol != LabelJob::Symbol::None && read.data.trimmed().isEmpty())
        return fail(QStringLiteral("data"), QStringLiteral("empty: the symbol holds nothing"));
    *label = read;
    return true;
}

QMap<QString, QString> labelFields(const LedgerUnit &unit) {
    QMap<QString, QString> out;
    // "bt-mac 11-22-33-44-55-66, sn A00000000001": a value runs to the next
    // ", " that a step's name follows (a name may hold ", " itself).
    static const QRegularExpression item(
        QStringLiteral("(?:^|, )(upgrade|usb-identity|bt-mac|ble-mac|bt-name|ble-name|sn) "));
    QList<QRegularExpressionMatch> found;
    auto it = item.globalMatch(unit.values);
    while (it.hasNext())
        found << it.next();
    for (int i = 0; i < found.size(); ++i) {
        const int from = found[i].capturedEnd(0);
        const int to = i + 1 < found.size() ? found[i + 1].capturedStart(0) : unit.values.size();
        out.insert(found[i].captured(1), unit.values.mid(from, to - from));
    }
    const QDateTime ended = QDateTime::fromString(unit.ended, Qt::ISODateWithMs).toLocalTime();
    out.insert(QStringLiteral("unit"), unit.unit);
    out.insert(QStringLiteral("port"), unit.port);
    out.insert(QStringLiteral("code"), unit.code);
    out.insert(QStringLiteral("operator"),
               unit.operatorName.isEmpty() ? unit.account : unit.operatorName);
    out.insert(QStringLiteral("job"), unit.job);
    out.insert(QStringLiteral("station"), unit.station);
    out.insert(QStringLiteral("date"), ended.toString(QStringLiteral("yyyy-MM-dd")));
    out.insert(QStringLiteral("time"), ended.toString(QStringLiteral("HH:mm")));
    return out;
}

QString fillLabelText(const QString &text, const QMap<QString, QString> &fields) {
    QString out;
    int at = 0;
    auto it = fieldPattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(at, m.capturedStart(0) - at);
        out += fields.value(m.captured(1));
        at = m.capturedEnd(0);
    }
    return out + text.mid(at);
}

QStringList labelRecordRow(const ProductionRecord &record, const LabelJob &label,
                           const LabelOutcome &o) {
    QString verification;
    if (!o.request.reprintBy.isEmpty())
        verification = QStringLiteral("reprint by ") + o.request.reprintBy;
    if (!o.printed)
        verification += (verification.isEmpty() ? QString() : QStringLiteral("; ")) +
                        QStringLiteral("queued: ") + o.reason;
    const QString value = label.symbol == LabelJob::Symbol::None
                              ? o.request.unit
                              : fillLabelText(label.data, o.request.fields);
    return record.otherFields(label.printerText(), QStringLiteral("label"), value, verification,
                              o.printed ? QStringLiteral("printed") : QStringLiteral("failed"))
           << o.request.unit;
}

QByteArray zplLabel(const LabelJob &label, const QMap<QString, QString> &fields) {
    const int width = label.widthDots(), height = label.heightDots();
    const int margin = label.marginDots();
    QByteArray z = "^XA\n^CI28\n^PW" + QByteArray::number(width) + "\n^LL" +
                   QByteArray::number(height) + "\n^LH0,0\n";
    const QByteArray data = zplField(fillLabelText(label.data, fields));
    int textLeft = margin, textTop = margin, textBottom = height - margin;
    switch (label.symbol) {
        case LabelJob::Symbol::None:
            break;
        case LabelJob::Symbol::Qr: {
            // ^BQ's magnification is dots per module, 1 to 10.
            const int side = std::min(height - 2 * margin, width / 2);
            const int mag = std::max(1, std::min(10, side / 29));
            z += "^FO" + QByteArray::number(margin) + "," + QByteArray::number(margin) + "^BQN,2," +
                 QByteArray::number(mag) + "^FH_^FDQA," + data + "^FS\n";
            textLeft = margin + side + margin;
            break;
        }
        case LabelJob::Symbol::DataMatrix: {
            const int side = std::min(height - 2 * margin, width / 2);
            const int module = std::max(1, side / 20);
            z += "^FO" + QByteArray::number(margin) + "," + QByteArray::number(margin) + "^BXN," +
                 QByteArray::number(module) + ",200^FH_^FD" + data + "^FS\n";
            textLeft = margin + side + margin;
            break;
        }
        case LabelJob::Symbol::Code128: {
            const int bars = (height - 2 * margin) * 2 / 5;
            textBottom = height - margin - bars - margin;
            z += "^FO" + QByteArray::number(margin) + "," +
                 QByteArray::number(height - margin - bars) + "^BY2^BCN," +
                 QByteArray::number(bars) + ",N,N,N^FH_^FD" + data + "^FS\n";
            break;
        }
    }
    if (!label.lines.isEmpty()) {
        const int step = std::max(10, (textBottom - textTop) / label.lines.size());
        const int size = std::max(10, step * 4 / 5);
        for (int i = 0; i < label.lines.size(); ++i) {
            z += "^FO" + QByteArray::number(textLeft) + "," +
                 QByteArray::number(textTop + i * step) + "^A0N," + QByteArray::number(size) + "," +
                 QByteArray::number(size) + "^FH_^FD" +
                 zplField(fillLabelText(label.lines[i], fields)) + "^FS\n";
        }
    }
    return z + "^XZ\n";
}

}  // namespace velquist
