// Reading a simulated bench from JSON; the format is described in sim/README.md.
#include "sim/simdevice.h"

#include "hid/interfaces.h"
#include "settings/safefile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <climits>
#include <cmath>

namespace velquist {

namespace {

// Far more than any bench needs, flash blocks included; a larger file is not read.
constexpr qint64 kMaxScenarioSize = 16 * 1024 * 1024;
// One past the last 32-bit address, held in 64 bits because 2^32 does not fit in 32. It is an
// exclusive end: a block may start at kFlashEnd - 1 at the latest and may end exactly at
// kFlashEnd.
constexpr qint64 kFlashEnd = qint64(1) << 32;

// A whole number in [min, max] from a JSON number, a decimal string or a "0x" string. A JSON
// number is compared as a double before it is converted, so 1e19 or 1.5 is refused rather than
// cast; every bound used here is exact in a double.
bool parseNumber(const QJsonValue &v, qint64 min, qint64 max, qint64 *out) {
    qint64 n = 0;
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (!std::isfinite(d) || d != std::floor(d) || d < double(min) || d > double(max))
            return false;
        n = qint64(d);
    } else if (v.isString()) {
        const QString s = v.toString().trimmed();
        bool ok = false;
        // The prefix alone picks the base: "0x1F" gives 31, while "1F" fails as decimal. Text too
        // large for 64 bits clears ok and is refused as well.
        if (s.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
            n = s.mid(2).toLongLong(&ok, 16);
        else
            n = s.toLongLong(&ok, 10);
        if (!ok)
            return false;
    } else {
        // Booleans, null, arrays and objects end here, and so does a missing field, which
        // QJsonObject::value() hands over as an undefined value.
        return false;
    }
    // Strings have not met the bounds yet, so this check is what refuses "-5" for a field that
    // starts at 0. *out is written only after it, so a refused value leaves the caller's variable
    // alone.
    if (n < min || n > max)
        return false;
    *out = n;
    return true;
}

QString rangeError(const QString &field, qint64 min, qint64 max) {
    return QStringLiteral("%1 must be a whole number from %2 to %3").arg(field).arg(min).arg(max);
}

// Field `name` of `o` as a number in [min, max]; otherwise *error names the field.
bool numberField(const QJsonObject &o, const char *name, qint64 min, qint64 max, qint64 *out,
                 QString *error) {
    // A missing field fails like a bad one, with the range message; callers with an optional field
    // therefore test contains() first.
    if (parseNumber(o.value(QLatin1String(name)), min, max, out))
        return true;
    *error = rangeError(QStringLiteral("\"%1\"").arg(QLatin1String(name)), min, max);
    return false;
}

bool parseKind(const QString &name, SimReportKind *kind) {
    // Built once, on the first call. The match is exact and case-sensitive, so "Write" is unknown.
    static const QMap<QString, SimReportKind> names{
        {QStringLiteral("any"), SimReportKind::Any},
        {QStringLiteral("handshake"), SimReportKind::Handshake},
        {QStringLiteral("write"), SimReportKind::Write},
        {QStringLiteral("read"), SimReportKind::Read},
        {QStringLiteral("upgrade-start"), SimReportKind::UpgradeStart},
        {QStringLiteral("upgrade-data"), SimReportKind::UpgradeData},
        {QStringLiteral("upgrade-finish"), SimReportKind::UpgradeFinish},
        {QStringLiteral("raw"), SimReportKind::Raw},
    };
    const auto it = names.find(name);
    if (it == names.end())
        return false;
    *kind = *it;
    return true;
}

bool parseFault(const QJsonObject &o, SimFault *f, QString *error) {
    // Without "on" the fault keeps the kind SimFault starts with. An "on" that is not a string
    // reads as empty text, which is no known kind, and is refused.
    if (o.contains(QLatin1String("on")) &&
        !parseKind(o.value(QLatin1String("on")).toString(), &f->on)) {
        *error = QStringLiteral("unknown report kind in \"on\": %1")
                     .arg(o.value(QLatin1String("on")).toString());
        return false;
    }
    qint64 n = 0;
    // "nth" and "report" count from 1, so 0 is refused. The INT_MAX bound is what makes the
    // narrowing to int below lossless.
    if (o.contains(QLatin1String("nth"))) {
        if (!numberField(o, "nth", 1, INT_MAX, &n, error))
            return false;
        f->nth = int(n);
    }
    if (o.contains(QLatin1String("report"))) {
        if (!numberField(o, "report", 1, INT_MAX, &n, error))
            return false;
        f->report = int(n);
    }
    // toBool() takes only a JSON true; 1 or "true" leaves the fault off.
    f->corrupt = o.value(QLatin1String("corrupt")).toBool();
    // "silent" is a second spelling of "receive". A missing "fail" reads as empty text and sets
    // neither flag.
    const QString fail = o.value(QLatin1String("fail")).toString();
    if (fail == QLatin1String("send"))
        f->failSend = true;
    else if (fail == QLatin1String("receive") || fail == QLatin1String("silent"))
        f->failReceive = true;
    else if (!fail.isEmpty()) {
        *error = QStringLiteral("\"fail\" must be send or receive");
        return false;
    }
    const QJsonObject answer = o.value(QLatin1String("answer")).toObject();
    // JSON object keys are always strings, so each is wrapped in a QJsonValue to pass through
    // parseNumber's string branch: "16" and "0x10" both name offset 16.
    for (auto it = answer.begin(); it != answer.end(); ++it) {
        qint64 offset = 0, value = 0;
        if (!parseNumber(QJsonValue(it.key()), 0, kReportSize - 1, &offset)) {
            *error = rangeError(QStringLiteral("\"answer\" offset %1").arg(it.key()), 0,
                                kReportSize - 1);
            return false;
        }
        if (!parseNumber(it.value(), 0, 0xFF, &value)) {
            *error = rangeError(QStringLiteral("\"answer\" byte %1").arg(it.key()), 0, 0xFF);
            return false;
        }
        f->answerBytes.insert(int(offset), quint8(value));
    }
    return true;
}

bool parseInterface(const QJsonObject &o, SimBackend &sim, QString *error) {
    const QString kind = o.value(QLatin1String("kind")).toString(QStringLiteral("SDK_USB"));
    static const QStringList kinds{QStringLiteral("SDK_USB"), QStringLiteral("SDK_USB_ID"),
                                   QStringLiteral("FlashBoot"), QStringLiteral("keyboard")};
    if (!kinds.contains(kind)) {
        *error = QStringLiteral("unknown interface kind: %1").arg(kind);
        return false;
    }
    // The device joins the bench before its fields are checked and is filled in place through this
    // reference. A failure further down leaves it half set, so the caller must drop the whole
    // bench on false, as fromScenario does.
    SimDeviceModel &d = sim.addDevice(kind);
    qint64 n = 0;
    if (o.contains(QLatin1String("usagePage"))) {
        if (!numberField(o, "usagePage", 0, 0xFFFF, &n, error))
            return false;
        d.info.usagePage = quint16(n);
    }
    if (o.contains(QLatin1String("usage"))) {
        if (!numberField(o, "usage", 0, 0xFFFF, &n, error))
            return false;
        d.info.usage = quint16(n);
    }
    // "instanceId" also derives the path, so it has to come before "path": given both, the
    // explicit path wins.
    if (o.contains(QLatin1String("instanceId"))) {
        d.info.instanceId = o.value(QLatin1String("instanceId")).toString();
        d.info.path = interfacePathFromInstanceId(d.info.instanceId);
    }
    if (o.contains(QLatin1String("path")))
        d.info.path = o.value(QLatin1String("path")).toString();
    // Assigned without a contains() test, unlike the fields above: a missing "location" sets empty
    // text over whatever addDevice put there. "noAccess" and "heldBy" are reset the same way.
    d.info.location = o.value(QLatin1String("location")).toString();
    if (o.contains(QLatin1String("unplugAfterReports"))) {
        if (!numberField(o, "unplugAfterReports", 0, INT_MAX, &n, error))
            return false;
        d.unplugAfterReports = int(n);
    }
    if (o.contains(QLatin1String("plugInAfterMs"))) {
        if (!numberField(o, "plugInAfterMs", 0, INT_MAX, &n, error))
            return false;
        d.plugInAfterMs = n;
    }
    d.noAccess = o.value(QLatin1String("noAccess")).toBool();
    d.heldBy = o.value(QLatin1String("heldBy")).toString();
    // Shorthand for a fault with only failReceive set. It is appended before the "faults" entries
    // are read, so it stands ahead of them in the list.
    if (o.value(QLatin1String("silent")).toBool()) {
        SimFault f;
        f.failReceive = true;
        d.faults.append(f);
    }
    for (const QJsonValue &v : o.value(QLatin1String("flash")).toArray()) {
        const QJsonObject block = v.toObject();
        // An array element that is not an object becomes an empty object and is refused here too.
        if (!block.contains(QLatin1String("offset"))) {
            *error = QStringLiteral("flash block without a valid offset");
            return false;
        }
        qint64 offset = 0;
        if (!numberField(block, "offset", 0, kFlashEnd - 1, &offset, error))
            return false;
        // "hex" wins when a block has both keys. fromHex skips characters that are not hex digits,
        // so "AA BB" gives two bytes.
        QByteArray bytes =
            block.contains(QLatin1String("hex"))
                ? QByteArray::fromHex(block.value(QLatin1String("hex")).toString().toLatin1())
                : block.value(QLatin1String("text")).toString().toUtf8();
        // The flash address is 32 bits wide; a block past its end would wrap to 0.
        if (offset + bytes.size() > kFlashEnd) {
            *error = QStringLiteral("flash block at \"offset\" %1 runs past the 32-bit flash")
                         .arg(offset);
            return false;
        }
        // The cast keeps the value, as offset is at most 0xFFFFFFFF. Two bytes at 0xFFFFFFFE end
        // exactly at kFlashEnd and get here; three were refused above.
        d.writeFlash(quint32(offset), bytes);
    }
    for (const QJsonValue &v : o.value(QLatin1String("faults")).toArray()) {
        SimFault f;
        if (!parseFault(v.toObject(), &f, error))
            return false;
        d.faults.append(f);
    }
    return true;
}

}  // namespace

// Checks the top-level keys first, then builds the devices in array order, stopping at the first
// problem with null and *error set. An empty object passes and gives a bench without devices.
std::unique_ptr<SimBackend> SimBackend::fromScenario(const QJsonObject &scenario, QString *error) {
    // A misspelt key would leave an empty bench that passes for one without devices.
    for (auto it = scenario.constBegin(); it != scenario.constEnd(); ++it) {
        if (it.key() != QLatin1String("interfaces")) {
            *error = QStringLiteral(
                         "unknown key \"%1\" in the scenario; it has only "
                         "\"interfaces\"")
                         .arg(it.key());
            return nullptr;
        }
        if (!it.value().isArray()) {
            *error = QStringLiteral("\"interfaces\" must be a JSON array");
            return nullptr;
        }
    }
    auto sim = std::make_unique<SimBackend>();
    const QJsonArray interfaces = scenario.value(QLatin1String("interfaces")).toArray();
    for (const QJsonValue &v : interfaces) {
        // toObject() would turn a stray 5 into an empty object, which parseInterface accepts as a
        // default SDK_USB device.
        if (!v.isObject()) {
            *error = QStringLiteral("each interface must be a JSON object");
            return nullptr;
        }
        // Returning null here destroys sim along with the devices already added, so no partial
        // bench gets out.
        if (!parseInterface(v.toObject(), *sim, error))
            return nullptr;
    }
    return sim;
}

std::unique_ptr<SimBackend> SimBackend::fromScenarioFile(const QString &path, QString *error) {
    // Only a regular file of bounded size: a FIFO would block the start, a device would
    // never end.
    QByteArray bytes;
    QString reason;
    const FileStatus status = readRegularFile(path, kMaxScenarioSize, &bytes, &reason);
    // Kept apart from the other failures because the reason is worded to follow "is" here, and to
    // follow a colon below.
    if (status == FileStatus::TooLarge) {
        *error = QStringLiteral("scenario %1 is %2").arg(path, reason);
        return nullptr;
    }
    if (status != FileStatus::Ok) {
        *error = QStringLiteral("cannot open scenario %1: %2").arg(path, reason);
        return nullptr;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (!doc.isObject()) {
        *error = QStringLiteral("scenario %1 is not a JSON object: %2")
                     .arg(path, parseError.errorString());
        return nullptr;
    }
    return fromScenario(doc.object(), error);
}

// Empty text and "1" mean the built-in bench and leave *error untouched; any other value is a
// path. A scenario file named 1 has to be given as "./1".
std::unique_ptr<SimBackend> SimBackend::fromSwitch(const QString &value, QString *error) {
    if (value.isEmpty() || value == QLatin1String("1"))
        return withOneDevice();
    return fromScenarioFile(value, error);
}

}  // namespace velquist
