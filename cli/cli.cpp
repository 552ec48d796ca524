/*
 * Writes results, log lines, boxes and errors either as text or as one JSON object per line, and
 * turns operation outcomes into names and exit statuses. The log pane, the operator and CliEnv
 * each hold their own json flag and stream; their JSON goes through writeJsonLine() and so through
 * jsonLine(), the one place that adds type and schema. Each line ends in Qt::endl, which also
 * flushes, so a program reading through a pipe gets it at once.
 */
#include "cli/cli.h"

#include "cli/cliio.h"

#include <QJsonDocument>
#include <QJsonObject>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace velquist {

bool stdoutIsTerminal() {
#ifdef Q_OS_WIN
    return _isatty(1) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

// The map is taken by value because it is added to. A "type" or "schema" key already in it is
// replaced by the ones set here.
QByteArray jsonLine(const QString &type, QVariantMap object) {
    object.insert(QStringLiteral("type"), type);
    object.insert(QStringLiteral("schema"), kJsonSchema);
    // Compact output has no line breaks of its own, and JSON escapes those inside strings, so a
    // text of several lines still makes one line.
    return QJsonDocument(QJsonObject::fromVariantMap(object)).toJson(QJsonDocument::Compact);
}

void writeJsonLine(QTextStream &stream, const QString &type, QVariantMap object) {
    stream << QString::fromUtf8(jsonLine(type, std::move(object))) << Qt::endl;
}

void CliLogPane::append(const QString &line) {
    if (json_)
        writeJsonLine(out_, QStringLiteral("log"), {{QStringLiteral("text"), line}});
    else
        out_ << line << Qt::endl;
}

void CliOperator::showBox(BoxKind kind, const QString &title, const QString &text) {
    if (json_) {
        const char *name = kind == BoxKind::Warning    ? "warning"
                           : kind == BoxKind::Critical ? "critical"
                                                       : "about";
        // An about box tells of a success; the others of a problem.
        writeJsonLine(err_,
                      kind == BoxKind::About ? QStringLiteral("log") : QStringLiteral("error"),
                      {{QStringLiteral("box"), QString::fromLatin1(name)},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("text"), text}});
    } else {
        err_ << title << ": " << text << Qt::endl;
    }
}

QString CliOperator::openFileName(const QString &, const QString &) {
    return QString();
}

QString opStatusName(OpStatus status) {
    switch (status) {
        case OpStatus::Succeeded:
            return QStringLiteral("succeeded");
        case OpStatus::NoDevice:
            return QStringLiteral("no-device");
        case OpStatus::Failed:
            break;
    }
    // Reached by Failed. Without a default case a compiler can warn when a new OpStatus is not
    // handled above.
    return QStringLiteral("failed");
}

int exitStatusFor(OpStatus status) {
    switch (status) {
        case OpStatus::Succeeded:
            return kExitOk;
        case OpStatus::NoDevice:
            return kExitNoDevice;
        case OpStatus::Failed:
            break;
    }
    return kExitDeviceFailed;
}

void CliEnv::probePresence() {
    devices.link().presence = devices.link().probePresence();
}

void CliEnv::printRecord(const QString &type, const QVariantMap &record, const QString &text) {
    if (json)
        writeJsonLine(out, type, record);
    else
        out << text << Qt::endl;
}

void CliEnv::error(const QString &message) {
    if (json)
        writeJsonLine(err, QStringLiteral("error"), {{QStringLiteral("message"), message}});
    else
        err << "velquist-cli: " << message << Qt::endl;
}

// Gets only a stream and not the CliEnv, so a usage error is plain text even with --json.
int cliUsageError(QTextStream &err, const QString &message) {
    err << "velquist-cli: " << message << Qt::endl
        << "Try 'velquist-cli --help' for more information." << Qt::endl;
    return kExitUsage;
}

}  // namespace velquist
