// velquist-cli: one subcommand per operation, each running the window's own
// operation code. A command module contributes a list of CliCommand.
#pragma once

#include "device/devicecontext.h"
#include "hid/logpane.h"
#include "protocol/operator.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QTextStream>
#include <functional>

namespace velquist {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitDeviceFailed = 1;
constexpr int kExitCheckFailed = 1;  // db check (or db init ROLE) found what must not be
constexpr int kExitNoDevice = 2;
constexpr int kExitUsage = 64;
constexpr int kExitBadInput = 65;
constexpr int kExitLedger = 69;  // the ledger cannot be opened or used
// Matching devices are present, but none of them may be opened (permissions).
constexpr int kExitNoAccess = 77;
// A matching device was left alone: another program (the window, a station,
// another velquist-cli) was using it, and nothing else went wrong.
constexpr int kExitInUse = 75;
// Ctrl-C, SIGTERM, SIGHUP or a closed output stopped the command.
constexpr int kExitInterrupted = 130;

int exitStatusFor(OpStatus status);
// "succeeded", "failed" or "no-device", as the JSON records name outcomes.
QString opStatusName(OpStatus status);

// Whether standard output is a terminal (live progress and tables go there).
bool stdoutIsTerminal();

// Prints "velquist-cli: <message>" and the --help hint to `err`; returns kExitUsage.
int cliUsageError(QTextStream &err, const QString &message);

struct CliEnv {
    DeviceContext &devices;
    Operator &op;   // boxes go to stderr as "<title>: <text>" (or JSON)
    LogPane &pane;  // log lines go to stdout (or JSON)
    QTextStream &out;
    QTextStream &err;
    bool json;
    const QCommandLineParser &parser;  // the command's options are registered
    QStringList args;                  // positional arguments after the command name
    QString transcript;                // --transcript or VELQUIST_TRANSCRIPT; empty for none

    // Refreshes the presence flags with one probe of each kind, as a monitor
    // tick would, so the no-device guard sees the bench as it is now.
    void probePresence();
    QString command;        // the command's name
    QString recordPath;     // --record or VELQUIST_RECORD; empty for none
    QString database;       // --database or VELQUIST_DATABASE; empty for none
    bool noLedger = false;  // --no-ledger

    // The ledger to use: `database`, else the station's `fromJob`, else the
    // machine's (or, where that is not installed, this account's own, and
    // *notice says so).
    QString ledgerLocation(const QString &fromJob = QString(), QString *notice = nullptr) const;
    // Names the ledger the command uses (empty `name`: none, --no-ledger) on
    // stderr, or as a JSON line of type "ledger" on stdout, with `notice`.
    void announceLedger(const QString &name, const QString &id, const QString &notice);

    // Prints one result record: text for people, or a JSON object of `type`
    // ("event", "device", "summary") with --json.
    void printRecord(const QString &type, const QVariantMap &record, const QString &text);
    // "velquist-cli: <message>" on stderr, or a JSON line of type "error".
    void error(const QString &message);
};

struct CliCommand {
    QString name;
    QString arguments;  // synopsis of the positional arguments, e.g. "ADDR"
    QString summary;
    QList<QCommandLineOption> options;
    std::function<int(CliEnv &)> run;
};

// Ends a device operation: one record per device outcome (always with
// --json; in text when several devices took part or one did not succeed),
// then the summary record `summary` (given "result" here; printed in text as
// `text` when that is not empty). Returns the exit status.
int finishOperation(CliEnv &env, OpStatus status, QVariantMap summary, const QString &text = {});

// After a device command: names the matching interfaces that could not be
// opened, with the fix, and turns "no device" into kExitNoAccess when such
// interfaces were the reason. Returns the exit status.
int noteAccessProblems(CliEnv &env, int status);

// The folder of ZK_SN.ini for this run: --config-dir, VELQUIST_CONFIG_DIR,
// the current folder when it holds settings files, else the user's
// configuration folder (settings/settingsdir.h).
QString cliSettingsDir(const CliEnv &env);

// Each command module provides its list.
QList<CliCommand> hidCommands();        // list, status, raw
QList<CliCommand> parameterCommands();  // bt-mac, ble-mac, bt-name, ble-name
QList<CliCommand> snCommands();         // sn, read
QList<CliCommand> packageCommands();    // check, upgrade, usb-identity
QList<CliCommand> stationCommands();    // station
QList<CliCommand> dbCommands();         // db
QList<CliCommand> labelCommands();      // label

}  // namespace velquist
