// velquist-cli: finds the command, sets up the device context the window
// would use (hidraw or the simulated bench) and runs the command on it.
#include "cli/cli.h"
#include "cli/cliio.h"
#include "cli/console.h"
#include "production/ledgerlocation.h"
#include "production/record.h"
#include "settings/qtthreads.h"
#ifdef VELQUIST_HAVE_LEDGER
#include "production/ledgerkeeper.h"
#endif
#include "settings/writecheck.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTextCodec>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#ifdef Q_OS_UNIX
#include <poll.h>
#include <unistd.h>
#endif

using namespace velquist;

namespace {

// The single commands that send values or add record rows; the station and
// db open their ledger themselves.
bool usesLedger(const QString &command) {
    static const QStringList writes{QStringLiteral("bt-mac"),      QStringLiteral("ble-mac"),
                                    QStringLiteral("bt-name"),     QStringLiteral("ble-name"),
                                    QStringLiteral("sn"),          QStringLiteral("upgrade"),
                                    QStringLiteral("usb-identity")};
    return writes.contains(command);
}
// The ledger of a single command, opened (and named on stderr or in the
// JSON) when the first device needs it; with --no-ledger it claims nothing and
// says so once.
class CliLedger : public ValueKeeper {
public:
    CliLedger(CliEnv &env, std::function<void(const QString &)> programColumn)
        : env_(env), programColumn_(std::move(programColumn)) {}

    Claim claim(const QString &kind, const QString &value, const HidInterfaceInfo &info,
                QString *why) override {
        if (!open(why))
            return Claim::Failed;
        return keeper_ ? keeper_->claim(kind, value, info, why) : Claim::Claimed;
    }
    QString settle(const DeviceOutcome &outcome) override {
        QString why;
        if (!open(&why)) {
            // Said once; the operation stops before its next device.
            if (told_)
                return QString();
            told_ = true;
            return why;
        }
        return keeper_ ? keeper_->settle(outcome) : QString();
    }
    bool failed() const override { return failed_ || (keeper_ && keeper_->failed()); }

private:
    bool open(QString *why) {
        if (failed_) {
            *why = error_;
            return false;
        }
        if (opened_)
            return true;
        opened_ = true;
#ifdef VELQUIST_HAVE_LEDGER
        if (!env_.noLedger) {
            QString notice;
            const QString location = env_.ledgerLocation(QString(), &notice);
            QString reason;
            ledger_ = Ledger::open(location, &reason);
            if (!ledger_) {
                failed_ = true;
                const QString name = Ledger::describe(location);
                const QString own = QStringLiteral("the ledger %1: ").arg(name);
                error_ = QStringLiteral("the ledger %1 cannot be used: %2")
                             .arg(name, reason.startsWith(own) ? reason.mid(own.size()) : reason);
                *why = error_;
                return false;
            }
            env_.announceLedger(ledger_->name(), ledger_->id(), notice);
            keeper_ = std::make_unique<LedgerKeeper>(*ledger_, QStringLiteral("velquist-cli"),
                                                     QStringLiteral(VELQUIST_VERSION));
            programColumn_(recordProgram(QStringLiteral("velquist-cli"), ledger_->id()));
            return true;
        }
#endif
        env_.announceLedger(QString(), QString(), QString());
        return true;
    }

    CliEnv &env_;
    std::function<void(const QString &)> programColumn_;
    bool opened_ = false;
    bool failed_ = false;
    bool told_ = false;
    QString error_;
#ifdef VELQUIST_HAVE_LEDGER
    std::unique_ptr<Ledger> ledger_;
    std::unique_ptr<LedgerKeeper> keeper_;
#else
    std::unique_ptr<ValueKeeper> keeper_;
#endif
};

volatile std::sig_atomic_t interruptSignal = 0;

// Ctrl-C, SIGTERM or SIGHUP (the terminal or the ssh session closed): the
// operation stops before its next report, so no report is ever left
// half-sent; a second one ends the program at once.
void onInterrupt(int signal) {
    if (interruptSignal != 0) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    interruptSignal = signal;
}

// Standard output whose reader has gone (`| head -1`): with SIGPIPE ignored
// the writes fail instead of killing the program mid-operation, and the run
// stops as on SIGTERM. A pipe or socket without a reader polls as an error.
bool outputBroken() {
#ifdef Q_OS_UNIX
    static volatile std::sig_atomic_t broken = 0;
    if (broken == 0) {
        pollfd out{STDOUT_FILENO, 0, 0};
        if (::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLNVAL)) != 0)
            broken = 1;
    }
    return broken != 0;
#else
    return false;
#endif
}

bool stopRequested() {
    return interruptSignal != 0 || outputBroken();
}

const QString kSimulate = QStringLiteral("simulate");
const QString kScenario = QStringLiteral("scenario");
const QString kJson = QStringLiteral("json");
const QString kTranscript = QStringLiteral("transcript");
const QString kRecord = QStringLiteral("record");
const QString kNoVerify = QStringLiteral("no-verify");
const QString kDatabase = QStringLiteral("database");
const QString kNoLedger = QStringLiteral("no-ledger");
const QString kQuiet = QStringLiteral("quiet");
const QString kConfigDir = QStringLiteral("config-dir");
const QString kVerbose = QStringLiteral("verbose");

QList<CliCommand> allCommands() {
    return hidCommands() + parameterCommands() + snCommands() + packageCommands() +
           stationCommands() + dbCommands() + labelCommands();
}

QList<QCommandLineOption> globalOptions() {
    return {
        {kSimulate,
         QStringLiteral("Use the simulated device instead of the USB bus: one SDK_USB device, or "
                        "the bench described by the scenario FILE (--simulate=FILE)."),
         QStringLiteral("FILE")},
        {kScenario, QStringLiteral("Same as --simulate=FILE."), QStringLiteral("FILE")},
        {kJson, QStringLiteral("Print one JSON object per line.")},
        {kTranscript, QStringLiteral("Append every report exchanged to FILE."),
         QStringLiteral("FILE")},
        {kRecord,
         QStringLiteral("Append one CSV line per device outcome of every write, upgrade and "
                        "identity record to FILE (also: VELQUIST_RECORD=FILE)."),
         QStringLiteral("FILE")},
        {kNoVerify, QStringLiteral("Do not read serials and identity records back after writing "
                                   "them.")},
        {kDatabase,
         QStringLiteral("The ledger: a SQLite file (PATH or sqlite:PATH) or a PostgreSQL server "
                        "(postgresql://...) (also: VELQUIST_DATABASE)."),
         QStringLiteral("DB")},
        {kNoLedger,
         QStringLiteral("Claim no value in any ledger: values are not checked against what other "
                        "programs and stations wrote (said on stderr and in the record).")},
        {kConfigDir, QStringLiteral("Read ZK_SN.ini from DIR (also: VELQUIST_CONFIG_DIR=DIR)."),
         QStringLiteral("DIR")},
        {{QStringLiteral("q"), kQuiet},
         QStringLiteral("Print results only: no log lines, success boxes or progress.")},
        {kVerbose, QStringLiteral("Also print the operations' trace lines (offsets, sizes, CRCs) "
                                  "on stderr (also: VELQUIST_DEBUG=1).")},
    };
}

// QCommandLineParser has no options with an optional value: a bare
// --simulate means one simulated device.
QStringList withSimulateValue(QStringList args) {
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--"))
            break;
        if (args[i] == QLatin1String("--simulate"))
            args[i] = QStringLiteral("--simulate=1");
    }
    return args;
}

QString generalHelp(const QList<CliCommand> &commands) {
    QString text;
    QTextStream s(&text);
    s << "Usage: velquist-cli [global options] COMMAND [arguments] [options]\n\n"
      << "Writes addresses, names and serial numbers to Velquist devices over USB HID,\n"
      << "reads them back and upgrades their firmware, with the window's own operations.\n\n"
      << "Global options:\n"
      << "  --simulate[=FILE]  Use the simulated device: one SDK_USB device, or the bench\n"
      << "                     in the scenario FILE (also: VELQUIST_SIMULATE=1|FILE).\n"
      << "  --scenario FILE    Same as --simulate=FILE.\n"
      << "  --transcript FILE  Append every report exchanged to FILE\n"
      << "                     (also: VELQUIST_TRANSCRIPT=FILE).\n"
      << "  --record FILE      Append one CSV line per device outcome to the production\n"
      << "                     record FILE (also: VELQUIST_RECORD=FILE).\n"
      << "  --no-verify        Do not read serials and identity records back after\n"
      << "                     writing them (they are verified by default).\n"
      << "  --database DB      The ledger: a SQLite file or postgresql://... (also:\n"
      << "                     VELQUIST_DATABASE). The station and db default to the\n"
      << "                     user's ledger.db in ~/.local/share/velquist; the writes\n"
      << "                     use a ledger only when one is named here.\n"
      << "  --config-dir DIR   The folder of ZK_SN.ini (also: VELQUIST_CONFIG_DIR=DIR);\n"
      << "                     by default the current folder when ZK_SN.ini or\n"
      << "                     ZKAssistant.ini is there, else ~/.config/velquist\n"
      << "                     ($XDG_CONFIG_HOME/velquist).\n"
      << "  --json             Print one JSON object per line.\n"
      << "  -q, --quiet        Print results only: no log lines, success boxes or\n"
      << "                     progress; problems still go to stderr.\n"
      << "  --verbose          Also print the operations' trace lines on stderr\n"
      << "                     (also: VELQUIST_DEBUG=1).\n"
      << "  -h, --help         Show this help, or a command's help after its name.\n"
      << "  -v, --version      Show the version.\n\n"
      << "Commands:\n";
    for (const CliCommand &c : commands) {
        const QString synopsis = (c.name + QLatin1Char(' ') + c.arguments).trimmed();
        s << "  " << synopsis.leftJustified(22) << ' ' << c.summary << '\n';
    }
    s << "\nExit status: 0 every usable device succeeded, 1 a device refused, an exchange\n"
      << "failed, or the SN list or the transcript could not be written, 2 no usable device\n"
      << "present, 64 usage error, 65 unreadable or invalid input file, 69 the ledger\n"
      << "cannot be opened or used, 75 a device was left alone because another program\n"
      << "was using it, 77 matching devices are present but none may be\n"
      << "opened (see 'Troubleshooting' in the README), 130 interrupted (Ctrl-C, SIGTERM,\n"
      << "SIGHUP or a closed output: the report in flight is finished, nothing after it\n"
      << "is sent).\n";
    return text;
}

void addAll(QCommandLineParser &parser, const QList<QCommandLineOption> &options) {
    for (const QCommandLineOption &o : options)
        parser.addOption(o);
}

int run(const QStringList &arguments, QTextStream &out, QTextStream &err) {
    const QList<CliCommand> commands = allCommands();

    // First pass: global options and the command's name. Options of the
    // command are still unknown here; they are checked in the second pass.
    QCommandLineParser first;
    addAll(first, globalOptions());
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version."));
    first.addOption(help);
    first.addOption(version);
    first.parse(arguments);
    const QStringList positional = first.positionalArguments();
    if (positional.isEmpty()) {
        if (first.isSet(version)) {
            out << "velquist-cli " << QCoreApplication::applicationVersion() << Qt::endl;
            return kExitOk;
        }
        if (first.isSet(help)) {
            out << generalHelp(commands) << Qt::flush;
            return kExitOk;
        }
        if (!first.errorText().isEmpty())
            return cliUsageError(err, first.errorText());
        return cliUsageError(err, QStringLiteral("no command given"));
    }
    const QString name = positional.first();
    auto it = std::find_if(commands.cbegin(), commands.cend(),
                           [&](const CliCommand &c) { return c.name == name; });
    if (it == commands.cend())
        return cliUsageError(err, QStringLiteral("unknown command '%1'").arg(name));
    const CliCommand &command = *it;

    QCommandLineParser parser;
    parser.setApplicationDescription(command.summary);
    addAll(parser, globalOptions());
    parser.addOption(help);
    addAll(parser, command.options);
    if (!parser.parse(arguments))
        return cliUsageError(err, parser.errorText());
    if (parser.isSet(help)) {
        // Qt's usage line names the binary's full path and no command.
        QString text = parser.helpText();
        text = text.mid(text.indexOf(QLatin1Char('\n')) + 1);
        out << "Usage: velquist-cli [global options] "
            << (command.name + QLatin1Char(' ') + command.arguments).trimmed() << " [options]\n"
            << text << Qt::flush;
        return kExitOk;
    }

    const bool json = parser.isSet(kJson);
    // An empty value is what an unset shell variable leaves; taking it for "no
    // simulation" would send the command to real devices.
    if (parser.isSet(kSimulate) && parser.value(kSimulate).isEmpty())
        return cliUsageError(err, QStringLiteral("--simulate= has no value; write --simulate for "
                                                 "one simulated device or --simulate=FILE"));
    if (parser.isSet(kScenario) && parser.value(kScenario).isEmpty())
        return cliUsageError(err, QStringLiteral("--scenario has no value; give a scenario FILE"));
    // Likewise an empty file name would silently switch the record or the transcript off.
    for (const QString &option : {kRecord, kTranscript}) {
        if (parser.isSet(option) && parser.value(option).isEmpty())
            return cliUsageError(err, QStringLiteral("--%1 has no value; give a FILE").arg(option));
    }
    QString simulate;
    if (parser.isSet(kSimulate))
        simulate = parser.value(kSimulate);
    else if (parser.isSet(kScenario))
        simulate = parser.value(kScenario);
    else if (!simulateFromEnvironment(&simulate))
        return cliUsageError(err, emptySimulateText());
    const QString transcript = parser.isSet(kTranscript)
                                   ? parser.value(kTranscript)
                                   : qEnvironmentVariable("VELQUIST_TRANSCRIPT");

    CliOperator boxes(err, json);
    ConsoleOperator op(boxes, parser.isSet(kQuiet));
    CliLogPane logLines(out, json);
    SilentLogPane noLogLines;
    LogPane &pane = parser.isSet(kQuiet) ? static_cast<LogPane &>(noLogLines) : logLines;
    DeviceContext devices(op, simulate, transcript);
    if (!devices.error().isEmpty()) {
        err << "velquist-cli: " << devices.error()
            << (devices.errorReason().isEmpty() ? QString()
                                                : QStringLiteral(": ") + devices.errorReason())
            << Qt::endl;
        return kExitBadInput;
    }
    const QString recordPath =
        parser.isSet(kRecord) ? parser.value(kRecord) : qEnvironmentVariable("VELQUIST_RECORD");
    CliEnv env{
        devices,
        op,
        pane,
        out,
        err,
        json,
        parser,
        parser.positionalArguments().mid(1),
        transcript,
        command.name,
        recordPath,
        parser.isSet(kDatabase) ? parser.value(kDatabase)
                                : qEnvironmentVariable("VELQUIST_DATABASE"),
    };
    env.noLedger = parser.isSet(kNoLedger);
    if (env.noLedger && parser.isSet(kDatabase))
        return cliUsageError(err, QStringLiteral("--no-ledger and --database exclude each other"));
    if (env.noLedger)
        env.database.clear();
    // A ledger named by a typo is refused before anything is made of it.
    if (!env.database.isEmpty()) {
        const QString problem = ledgerLocationProblem(env.database);
        if (!problem.isEmpty())
            return cliUsageError(err, problem);
    }
    // No unit is produced without its record: a record that cannot be
    // written stops the command before any device is contacted.
    QString recordProblem;
    if (!recordPath.isEmpty() && !fileWritable(recordPath, false, &recordProblem)) {
        env.error(QStringLiteral("the production record %1 cannot be written: %2")
                      .arg(recordPath, recordProblem));
        return kExitBadInput;
    }
    std::unique_ptr<ProductionRecord> record;
    // Every write claims its values in the ledger (the machine's unless one
    // is named) first, and every outcome gets its row, as at the station. The
    // ledger is opened, and named, when the first device needs it: a usage
    // error or a bench without devices touches no ledger.
    std::unique_ptr<CliLedger> ledger;
    if (usesLedger(command.name)) {
        ledger = std::make_unique<CliLedger>(env, [&record](const QString &program) {
            if (record)
                record->setProgram(program);
        });
        devices.session().keeper = ledger.get();
    }
    // A record line (or ledger row) that cannot be written stops the operation
    // before its next report, like Ctrl-C: no further device is written without it.
    devices.session().interruptRequested = [&record, &devices] {
        return stopRequested() || (record && record->failed()) ||
               (devices.session().keeper && devices.session().keeper->failed());
    };
    const auto keep = [&devices, &err](const DeviceOutcome &d) {
        ValueKeeper *k = devices.session().keeper;
        if (!k)
            return;
        const QString problem = k->settle(d);
        if (!problem.isEmpty())
            err << "velquist-cli: " << problem << "; no further device is written" << Qt::endl;
    };
    devices.session().outcomes.recorded = keep;
    devices.session().verifyAfterWrite = !parser.isSet(kNoVerify);
    // The station keeps its own record (env.recordPath, or the job's).
    if (!recordPath.isEmpty() && command.name != QLatin1String("station")) {
        record = std::make_unique<ProductionRecord>(
            recordPath, recordProgram(QStringLiteral("velquist-cli"), QString()),
            QStringLiteral(VELQUIST_VERSION));
        // Before any device: a record that is none, or cannot take a line, stops the run.
        const RecordStatus recordStatus = record->check();
        if (recordStatus != RecordStatus::Ok) {
            err << "velquist-cli: cannot use the production record " << recordPath << ": "
                << record->error() << Qt::endl;
            return recordStatus == RecordStatus::Invalid ? kExitBadInput : kExitDeviceFailed;
        }
        devices.session().outcomes.recorded = [&record, &err, keep](const DeviceOutcome &d) {
            keep(d);
            if (!ProductionRecord::isRecorded(d.operation))
                return;
            if (record->failed())
                return;
            if (!record->append(d))
                err << "velquist-cli: cannot write the production record " << record->path() << ": "
                    << record->error() << "; no further device is written" << Qt::endl;
        };
    }
    const int status = noteAccessProblems(env, command.run(env));
    out.flush();
    // The station says so itself.
    if (status == kExitInterrupted)
        return status;
    if ((devices.session().outcomes.interrupted && stopRequested()) || outputBroken()) {
        // The exchange in flight was finished; nothing after it was sent.
        QStringList done;
        for (const DeviceOutcome &d : devices.session().outcomes.devices()) {
            if (d.result == DeviceResult::Written)
                done << d.path;
        }
        err << "velquist-cli: interrupted; devices done: "
            << (done.isEmpty() ? QStringLiteral("none") : done.join(QStringLiteral(", ")))
            << Qt::endl;
        return kExitInterrupted;
    }
    // A script relies on the transcript as the record of the run, so one that lost reports
    // fails a run that would otherwise pass; the warning was printed when it happened.
    if (status == kExitOk && devices.link().transcriptWriteFailed())
        return kExitDeviceFailed;
    if (status == kExitOk && record && record->failed())
        return kExitDeviceFailed;
    if (ledger && ledger->failed())
        return kExitLedger;
    return status;
}

}  // namespace

namespace {

QtMessageHandler defaultHandler = nullptr;

// The operations' trace lines (offsets, sizes, CRCs) are for developers; they
// would clutter a production script's stderr, so they show only on request.
bool isGuiStartupChatter(const QString &message);

void dropTraceLines(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
#ifdef VELQUIST_HAVE_LEDGER
    if (Ledger::isRepeatedDriverChatter(message))
        return;
#endif
    if (isGuiStartupChatter(message))
        return;
    defaultHandler(type, context, message);
}

// --verbose and --json are needed before the arguments are parsed: Qt's own
// start-up messages go through the handler too, and a usage error is a line
// of the JSON stream.
bool optionRequested(int argc, char **argv, const char *option) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            break;
        if (std::strcmp(argv[i], option) == 0)
            return true;
    }
    return false;
}

// Whether the job file at `path` has a [label] section: a glance before the
// program starts (the job is read and checked for real later), so that only
// a station that prints labels starts as a GUI application.
bool jobPrintsLabels(const char *path) {
    QFile file(QString::fromLocal8Bit(path));
    if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly))
        return false;
    static const QRegularExpression section(QStringLiteral("^\\s*\\[\\s*label\\s*\\]\\s*$"),
                                            QRegularExpression::MultilineOption);
    return section.match(QString::fromUtf8(file.read(1 << 20))).hasMatch();
}

// Labels and the report's PDF are drawn (text needs fonts), labels printed
// through Qt's print support: the label command, a station whose job prints
// labels, and db report --format pdf.
bool commandNeedsFonts(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            break;
        if (std::strcmp(argv[i], "label") == 0 || std::strcmp(argv[i], "--format=pdf") == 0 ||
            (std::strcmp(argv[i], "pdf") == 0 && i > 1 &&
             std::strcmp(argv[i - 1], "--format") == 0))
            return true;
        if (std::strcmp(argv[i], "station") == 0) {
            for (int j = i + 1; j < argc; ++j) {
                if (argv[j][0] != '-')
                    return jobPrintsLabels(argv[j]);
            }
            return false;
        }
    }
    return false;
}

// What a GUI application says on start in a session without a runtime
// folder (a service, a shell over ssh): nothing the user can act on.
bool isGuiStartupChatter(const QString &message) {
    return message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"));
}

bool jsonStderr = false;
bool jsonTrace = false;

// With --json, the messages Qt and its drivers write to stderr are JSON too.
void jsonMessages(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    Q_UNUSED(context);
    if (type == QtDebugMsg || type == QtInfoMsg) {
        // Trace lines, only with --verbose: as log lines.
        if (!jsonTrace)
            return;
        const QByteArray line =
            jsonLine(QStringLiteral("log"), {{QStringLiteral("text"), message}}) + '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        return;
    }
#ifdef VELQUIST_HAVE_LEDGER
    if (Ledger::isRepeatedDriverChatter(message))
        return;
#endif
    if (isGuiStartupChatter(message))
        return;
    const QByteArray line = jsonErrorLine(message) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char **argv) {
    // First of all, so that no signal finds the default action in place.
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
#ifdef Q_OS_UNIX
    std::signal(SIGHUP, onInterrupt);
    std::signal(SIGPIPE, SIG_IGN);
    // A caller that must not lose a signal sent while the program loads
    // (before this point the default action would end it) blocks them
    // before it starts the program: they are delivered here, handled.
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, s);
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
#endif
    jsonStderr = optionRequested(argc, argv, "--json");
    const bool trace =
        qEnvironmentVariableIsSet("VELQUIST_DEBUG") || optionRequested(argc, argv, "--verbose");
    if (jsonStderr) {
        jsonTrace = trace;
        qInstallMessageHandler(jsonMessages);
    } else if (!trace) {
        defaultHandler = qInstallMessageHandler(dropTraceLines);
    }
    // Labels need fonts and Qt's print support, which a GUI application
    // gives; no window is ever shown. On Linux on the offscreen platform (no
    // display needed); on Windows on its own, whose fonts are the system's.
    std::unique_ptr<QCoreApplication> app;
    if (commandNeedsFonts(argc, argv)) {
#ifndef Q_OS_WIN
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    prepareQtForThreads();
    // As the window does: arguments, the SN list file and read-back data are UTF-8.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    QCoreApplication::setApplicationName(QStringLiteral("velquist-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELQUIST_VERSION));
    QTextStream out(stdout);
    std::unique_ptr<JsonLineDevice> jsonErr;
    if (jsonStderr)
        jsonErr = std::make_unique<JsonLineDevice>(stderr);
    QTextStream err(stderr);
    if (jsonErr)
        err.setDevice(jsonErr.get());
    out.setCodec("UTF-8");
    err.setCodec("UTF-8");
    enableConsoleEscapes();
    const int status = run(withSimulateValue(QCoreApplication::arguments()), out, err);
    out.flush();
    err.flush();
    return status;
}
