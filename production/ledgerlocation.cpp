#include "production/ledgerlocation.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#ifdef Q_OS_WIN
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on
#endif

namespace velquist {

namespace {

bool startsWithAnyCase(const QString &text, const char *prefix) {
    return text.startsWith(QLatin1String(prefix), Qt::CaseInsensitive);
}

bool isKeywordForm(const QString &location) {
    return location.contains(QLatin1Char('=')) && (location.startsWith(QLatin1String("host=")) ||
                                                   location.startsWith(QLatin1String("dbname=")) ||
                                                   location.startsWith(QLatin1String("service=")) ||
                                                   location.contains(QLatin1String(" dbname=")));
}

#ifdef Q_OS_WIN
// %ProgramData%\Velquist is made by the first program that needs it, for
// every account of the machine: the system and administrators have full
// control, users may create and change files there (the ledger, SQLite's
// write-ahead log and shared memory, which whichever program opens the
// ledger first creates), inherited by everything in it and not mixed with
// ProgramData's own rule that leaves a file to the account that made it.
void makeMachineFolder(const QString &folder) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)", SDDL_REVISION_1,
            &descriptor, nullptr))
        return;
    SECURITY_ATTRIBUTES attributes;
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    const std::wstring path = QDir::toNativeSeparators(folder).toStdWString();
    CreateDirectoryW(path.c_str(), &attributes);
    LocalFree(descriptor);
}
#endif

}  // namespace

bool isPostgresLocation(const QString &location) {
    return startsWithAnyCase(location, "postgresql://") ||
           startsWithAnyCase(location, "postgres://") ||
           (!startsWithAnyCase(location, "sqlite:") && isKeywordForm(location));
}

QString sqliteLocationPath(const QString &location) {
    return startsWithAnyCase(location, "sqlite:") ? location.mid(7) : location;
}

QString withoutPassword(const QString &text) {
    static const QRegularExpression userInfo(QStringLiteral("(/+)([^/:@\\s]*):[^@/\\s]*@"));
    static const QRegularExpression keyword(QStringLiteral("password=\\S*"));
    QString out = text;
    out.replace(userInfo, QStringLiteral("\\1\\2@"));
    out.replace(keyword, QStringLiteral("password=…"));
    return out;
}

QString ledgerLocationProblem(const QString &location) {
    const QString shown = withoutPassword(location);
    if (location.trimmed().isEmpty())
        return QStringLiteral("the ledger's location is empty");
    if (location.trimmed() != location)
        return QStringLiteral("the ledger's location '%1' begins or ends with a space").arg(shown);
    if (isPostgresLocation(location))
        return QString();
    if (startsWithAnyCase(location, "sqlite:"))
        return location.size() > 7
                   ? QString()
                   : QStringLiteral("the ledger's location '%1' names no file").arg(shown);
    const QString known =
        QStringLiteral("a ledger is a file (PATH or sqlite:PATH) or a server (postgresql://…)");
    // "scheme:" of two letters or more (one letter is a Windows drive).
    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]+):"));
    const QRegularExpressionMatch m = scheme.match(location);
    if (m.hasMatch()) {
        const QString name = m.captured(1);
        if (name.compare(QLatin1String("postgresql"), Qt::CaseInsensitive) == 0 ||
            name.compare(QLatin1String("postgres"), Qt::CaseInsensitive) == 0)
            return QStringLiteral(
                       "the ledger's location '%1' is not a server address; write "
                       "postgresql://…")
                .arg(shown);
        return QStringLiteral("the ledger's location '%1' has the unknown scheme '%2:'; %3")
            .arg(shown, name, known);
    }
    // "postgresql//host/db": an address that lost its colon, not a folder.
    static const QRegularExpression lostColon(
        QStringLiteral("^(postgres|postgresql|pgsql|psql|sqlite)//"),
        QRegularExpression::CaseInsensitiveOption);
    if (lostColon.match(location).hasMatch())
        return QStringLiteral(
                   "the ledger's location '%1' looks like a server address without "
                   "its ':'; %2")
            .arg(shown, known);
    return QString();
}

QString machineLedgerFolder() {
    const QString set = qEnvironmentVariable("VELQUIST_MACHINE_LEDGER");
    if (!set.isEmpty())
        return QDir::cleanPath(QFileInfo(set).absoluteFilePath());
#ifdef Q_OS_WIN
    const QString programData = qEnvironmentVariable("ProgramData");
    return QDir::cleanPath((programData.isEmpty() ? QStringLiteral("C:/ProgramData")
                                                  : QDir::fromNativeSeparators(programData)) +
                           QStringLiteral("/Velquist"));
#else
    return QStringLiteral("/var/lib/velquist");
#endif
}

DefaultLedger defaultLedger() {
    DefaultLedger d;
    const QString machine = machineLedgerFolder();
#ifdef Q_OS_WIN
    // No package makes the folder on Windows: the first program does, unless
    // the folder is named (VELQUIST_MACHINE_LEDGER) and must be there.
    if (qEnvironmentVariableIsEmpty("VELQUIST_MACHINE_LEDGER") && !QFileInfo(machine).isDir())
        makeMachineFolder(machine);
#endif
    if (QFileInfo(machine).isDir()) {
        d.location = machine + QStringLiteral("/ledger.db");
        d.machine = true;
        return d;
    }
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    d.location = base + QStringLiteral("/velquist/ledger.db");
    d.notice = QStringLiteral(
                   "the machine's ledger is not installed (no folder %1): this account's own "
                   "ledger %2 is used, and other accounts on this PC do not see its values")
                   .arg(QDir::toNativeSeparators(machine), QDir::toNativeSeparators(d.location));
    return d;
}

}  // namespace velquist
