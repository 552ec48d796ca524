// A label's [label] section and the values that reach a ZPL printer: a
// scanned code (typed by whoever holds the scanner), a name, a serial. No
// value may become a command of the printer's: the label is one ^XA … ^XZ
// format, holds no ~ command, and each field's data comes back as given.
//
// Input: a flags byte (the symbol), a length byte and that many bytes of the
// code, then the [label] section's lines ("key = value") to the end.
#include "fuzzsupport.h"

#include "production/labeljob.h"
#include "tests/common/zplfields.h"

#include <QRegularExpression>

using namespace velquist;
using namespace velquist::fuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    silenceQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ByteReader in(data, size);
    const quint8 flags = in.byte();
    const QString code = QString::fromUtf8(in.bytes(in.byte()));
    QMap<QString, QString> keys;
    for (const QString &line : QString::fromUtf8(in.rest()).split(QLatin1Char('\n'))) {
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            keys.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    const QStringList fields = labelFieldNames({QStringLiteral("bt-mac"), QStringLiteral("sn")});
    LabelJob label;
    QString key, why;
    if (readLabelJob(keys, fields, &label, &key, &why)) {
        if (!label.enabled() || label.printerText().isEmpty())
            fail("a section read as good prints nowhere");
    } else if (!labelKeys().contains(key) || why.isEmpty()) {
        fail("a section refused without the key and why");
    }

    // Whatever the section said, a ZPL label of the code.
    LabelJob zpl;
    zpl.output = LabelJob::Output::Zpl;
    zpl.target = QStringLiteral("printer");
    zpl.symbol = LabelJob::Symbol(flags % 4);
    zpl.data = QStringLiteral("{code}");
    zpl.lines = QStringList{QStringLiteral("{code}"), QStringLiteral("SN {sn}")};
    const QMap<QString, QString> values{{QStringLiteral("code"), code},
                                        {QStringLiteral("sn"), QStringLiteral("A00000000001")}};
    const QByteArray z = zplLabel(zpl, values);
    if (!z.startsWith("^XA") || z.count("^XA") != 1 || z.count("^XZ") != 1 ||
        !z.trimmed().endsWith("^XZ"))
        fail("the label is not one format");
    if (z.contains('~'))
        fail("the label holds a ~ command");
    static const QRegularExpression fd(QStringLiteral("\\^FD([^^]*)\\^FS"));
    auto it = fd.globalMatch(QString::fromLatin1(z));
    QStringList given;
    while (it.hasNext())
        given << zplFieldText(it.next().captured(1).toLatin1());
    QStringList expected;
    if (zpl.symbol != LabelJob::Symbol::None)
        expected << (zpl.symbol == LabelJob::Symbol::Qr ? QStringLiteral("QA,") + code : code);
    expected << code << QStringLiteral("SN A00000000001");
    if (given != expected)
        fail("a field's data is not what was given");
    return 0;
}
