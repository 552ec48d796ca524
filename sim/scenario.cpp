// Reading a simulated bench from JSON; the format is described in sim/README.md.
#include "sim/simdevice.h"

#include "hid/interfaces.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace velquist {

namespace {

bool parseNumber(const QJsonValue &v, qint64 *out) {
    if (v.isDouble()) {
        *out = qint64(v.toDouble());
        return true;
    }
    if (v.isString()) {
        QString s = v.toString().trimmed();
        bool ok = false;
        if (s.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
            *out = s.mid(2).toLongLong(&ok, 16);
        else
            *out = s.toLongLong(&ok, 10);
        return ok;
    }
    return false;
}

bool parseKind(const QString &name, SimReportKind *kind) {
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
    if (o.contains(QLatin1String("on")) &&
        !parseKind(o.value(QLatin1String("on")).toString(), &f->on)) {
        *error = QStringLiteral("unknown report kind in \"on\": %1")
                     .arg(o.value(QLatin1String("on")).toString());
        return false;
    }
    qint64 n = 0;
    if (o.contains(QLatin1String("nth"))) {
        if (!parseNumber(o.value(QLatin1String("nth")), &n) || n < 1) {
            *error = QStringLiteral("\"nth\" must be a number from 1");
            return false;
        }
        f->nth = int(n);
    }
    if (o.contains(QLatin1String("report"))) {
        if (!parseNumber(o.value(QLatin1String("report")), &n) || n < 1) {
            *error = QStringLiteral("\"report\" must be a number from 1");
            return false;
        }
        f->report = int(n);
    }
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
    for (auto it = answer.begin(); it != answer.end(); ++it) {
        qint64 offset = 0, value = 0;
        if (!parseNumber(QJsonValue(it.key()), &offset) || offset < 0 || offset >= kReportSize ||
            !parseNumber(it.value(), &value) || value < 0 || value > 0xFF) {
            *error = QStringLiteral("bad answer byte %1").arg(it.key());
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
    SimDeviceModel &d = sim.addDevice(kind);
    qint64 n = 0;
    if (o.contains(QLatin1String("usagePage"))) {
        if (!parseNumber(o.value(QLatin1String("usagePage")), &n)) {
            *error = QStringLiteral("bad usagePage");
            return false;
        }
        d.info.usagePage = quint16(n);
    }
    if (o.contains(QLatin1String("usage"))) {
        if (!parseNumber(o.value(QLatin1String("usage")), &n)) {
            *error = QStringLiteral("bad usage");
            return false;
        }
        d.info.usage = quint16(n);
    }
    if (o.contains(QLatin1String("instanceId"))) {
        d.info.instanceId = o.value(QLatin1String("instanceId")).toString();
        d.info.path = interfacePathFromInstanceId(d.info.instanceId);
    }
    if (o.contains(QLatin1String("path")))
        d.info.path = o.value(QLatin1String("path")).toString();
    if (o.contains(QLatin1String("unplugAfterReports"))) {
        if (!parseNumber(o.value(QLatin1String("unplugAfterReports")), &n) || n < 0) {
            *error = QStringLiteral("bad unplugAfterReports");
            return false;
        }
        d.unplugAfterReports = int(n);
    }
    if (o.contains(QLatin1String("plugInAfterMs"))) {
        if (!parseNumber(o.value(QLatin1String("plugInAfterMs")), &n) || n < 0) {
            *error = QStringLiteral("bad plugInAfterMs");
            return false;
        }
        d.plugInAfterMs = n;
    }
    if (o.value(QLatin1String("silent")).toBool()) {
        SimFault f;
        f.failReceive = true;
        d.faults.append(f);
    }
    for (const QJsonValue &v : o.value(QLatin1String("flash")).toArray()) {
        const QJsonObject block = v.toObject();
        qint64 offset = 0;
        if (!parseNumber(block.value(QLatin1String("offset")), &offset)) {
            *error = QStringLiteral("flash block without a valid offset");
            return false;
        }
        QByteArray bytes =
            block.contains(QLatin1String("hex"))
                ? QByteArray::fromHex(block.value(QLatin1String("hex")).toString().toLatin1())
                : block.value(QLatin1String("text")).toString().toUtf8();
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

std::unique_ptr<SimBackend> SimBackend::fromScenario(const QJsonObject &scenario, QString *error) {
    auto sim = std::make_unique<SimBackend>();
    const QJsonArray interfaces = scenario.value(QLatin1String("interfaces")).toArray();
    for (const QJsonValue &v : interfaces) {
        if (!v.isObject()) {
            *error = QStringLiteral("each interface must be a JSON object");
            return nullptr;
        }
        if (!parseInterface(v.toObject(), *sim, error))
            return nullptr;
    }
    return sim;
}

std::unique_ptr<SimBackend> SimBackend::fromScenarioFile(const QString &path, QString *error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open scenario %1: %2").arg(path, file.errorString());
        return nullptr;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!doc.isObject()) {
        *error = QStringLiteral("scenario %1 is not a JSON object: %2")
                     .arg(path, parseError.errorString());
        return nullptr;
    }
    return fromScenario(doc.object(), error);
}

std::unique_ptr<SimBackend> SimBackend::fromSwitch(const QString &value, QString *error) {
    if (value.isEmpty() || value == QLatin1String("1"))
        return withOneDevice();
    return fromScenarioFile(value, error);
}

}  // namespace velquist
