// station: runs a job file on every device as it is plugged in, each in a
// worker of its own, until Ctrl-C (or --exit-after / --duration).
#include "cli/cli.h"
#include "cli/console.h"
#include "production/allocator.h"
#include "production/engineerpassword.h"
#include "production/job.h"
#include "production/print/labelprinter.h"
#ifdef VELQUIST_HAVE_LEDGER
#include "production/ledger.h"
#endif
#include "production/station.h"
#include "settings/settingsfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#ifdef Q_OS_UNIX
#include <termios.h>
#include <unistd.h>
#endif

namespace velquist {

namespace {

// Opens a Station for a job and polls it from one loop until an interrupt, a halt, a unit count or
// a time limit ends the run. Progress comes back through the onEvent and onHalt callbacks and goes
// to a table redrawn in place or to one record per event. Scanned codes arrive on a second thread,
// which reaches the station through a pointer guarded by a mutex; that pointer has to be cleared
// before the station is stopped and destroyed. The results are printed after the stop, and the
// exit status follows from them. A second, independent command turns a typed password into a hash
// for the job file.
const QString kExitAfter = QStringLiteral("exit-after");
const QString kDuration = QStringLiteral("duration");
const QString kScanFrom = QStringLiteral("scan-from");
const QString kOperator = QStringLiteral("operator");

// Codes scanned for the units, one per line, from a file or standard input
// ("-"), as a keyboard-wedge scanner types them; "@LABEL CODE" binds a code
// to that port's unit. Read on a thread of its own, which may still wait for
// a line when the run ends: it reaches the station only while the run has it.
class CodeReader {
public:
    // Held by shared_ptr from both the run and the reader thread, so the mutex outlives whichever
    // ends first. The station pointer is borrowed, is read and cleared under the mutex, and is
    // null once the run is over.
    struct Shared {
        std::mutex mutex;
        Station *station = nullptr;
    };

    // Opens the source on the caller's thread, so that a failure can be returned as null with a
    // text in error; the thread starts only after that. The station has to stay alive until end()
    // has been called on the result.
    static std::shared_ptr<Shared> start(const QString &from, Station &station, QString *error) {
        auto file = std::make_shared<QFile>();
        // The comma expression drops the void result of setFileName and yields that of open; for
        // "-" the existing stdin handle is used instead.
        const bool opened = from == QLatin1String("-")
                                ? file->open(stdin, QIODevice::ReadOnly)
                                : (file->setFileName(from), file->open(QIODevice::ReadOnly));
        if (!opened) {
            *error =
                QStringLiteral("--scan-from %1 cannot be read: %2").arg(from, file->errorString());
            return nullptr;
        }
        auto shared = std::make_shared<Shared>();
        shared->station = &station;
        // The lambda copies both shared pointers, which keeps the file and the mutex alive after
        // the run has returned. The thread is detached because a join would hang for as long as
        // readLine waits for input.
        std::thread([shared, file] {
            for (;;) {
                const QByteArray raw = file->readLine();
                // readLine gives an empty array at the end of the input or on an error. A blank
                // line still holds its newline, so it gets past this test and is skipped below.
                if (raw.isEmpty())
                    return;
                QString line = QString::fromUtf8(raw).trimmed();
                if (line.isEmpty())
                    continue;
                QString port;
                if (line.startsWith(QLatin1Char('@'))) {
                    // "@P3 AB 12" gives port "P3" and code "AB 12", since the second section runs
                    // to the end of the line. A line without the @ leaves port empty.
                    port = line.section(QLatin1Char(' '), 0, 0).mid(1);
                    line = line.section(QLatin1Char(' '), 1).trimmed();
                }
                // Locked only after the blocking read, or end() would have to wait for the next
                // line. It stays locked through scan and notice, so the station cannot be taken
                // away in the middle of a call.
                std::lock_guard<std::mutex> guard(shared->mutex);
                if (!shared->station)
                    return;
                QString boundTo, why;
                if (!shared->station->scan(line, port, &boundTo, &why))
                    shared->station->notice(QStringLiteral("code refused: ") + why);
            }
        }).detach();
        return shared;
    }

    // Waits for a scan in progress to finish, then cuts the reader off; a line read later finds
    // null and ends the thread. Null is accepted, for a run without scanned codes.
    static void end(const std::shared_ptr<Shared> &shared) {
        if (!shared)
            return;
        std::lock_guard<std::mutex> guard(shared->mutex);
        shared->station = nullptr;
    }
};
// The pause between polls, and so about how late an interrupt or a time limit may be noticed, on
// top of the time poll itself takes.
constexpr int kPollMs = 100;

// Value "A7", outcome "written" and detail "slow" give "A7 written (slow)"; with all three empty
// the text is empty.
QString stepText(const StepOutcome &o) {
    QString text = o.outcome;
    if (!o.value.isEmpty())
        text = o.value + QLatin1Char(' ') + text;
    if (!o.detail.isEmpty())
        text += QStringLiteral(" (%1)").arg(o.detail);
    return text;
}

// On a terminal: a header and one row per port, redrawn in place.
class LiveTable {
public:
    explicit LiveTable(QTextStream &out) : out_(out) {}
    void update(const StationEvent &e) {
        // The key is the number after the label's first character, so "P12" sorts after "P2",
        // where text order would put it before. A new event replaces the port's whole row.
        rows_[e.label.mid(1).toInt()] = e;
        redraw();
    }
    // Notes stay below the rows for the rest of the run, one more line for each.
    void note(const QString &line) {
        notes_ << line;
        redraw();
    }

private:
    void redraw() {
        // Moves the cursor up to the first line of the last drawing and clears from there to the
        // end of the screen. lines_ has to equal the newlines written last time, or the redraw
        // starts on the wrong line; it is 0 before the first drawing, when there is nothing to
        // erase.
        if (lines_ > 0)
            out_ << "\x1b[" << lines_ << "F\x1b[J";
        lines_ = 0;
        // leftJustified pads but does not cut, so a text longer than its column pushes the rest of
        // the row to the right.
        const auto row = [this](const QString &port, const QString &state, const QString &step,
                                const QString &progress, const QString &result) {
            out_ << port.leftJustified(5) << ' ' << state.leftJustified(12) << ' '
                 << step.leftJustified(13) << ' ' << progress.leftJustified(5) << ' ' << result
                 << '\n';
            ++lines_;
        };
        row(QStringLiteral("PORT"), QStringLiteral("STATE"), QStringLiteral("STEP"),
            QStringLiteral("%"), QStringLiteral("RESULT"));
        for (const StationEvent &r : rows_) {
            const QString progress = r.percent >= 0 ? QStringLiteral("%1%").arg(r.percent) : "";
            // A reason takes the place of the last step's text, and for a unit that is gone the
            // device replaces both.
            QString result = r.reason.isEmpty() ? stepText(r.last) : r.reason;
            if (r.state == UnitState::Gone)
                result = r.device;
            row(r.label, unitStateName(r.state), r.step, progress, result.trimmed());
        }
        for (const QString &n : notes_) {
            out_ << n << '\n';
            ++lines_;
        }
        out_.flush();
    }

    QTextStream &out_;
    QMap<int, StationEvent> rows_;
    QStringList notes_;
    int lines_ = 0;
};

// Step and outcome are present even when empty; the other keys appear only with a value, so a
// reader has to take a missing key as empty.
QVariantMap stepRecord(const StepOutcome &o) {
    QVariantMap m{{QStringLiteral("step"), o.step}, {QStringLiteral("outcome"), o.outcome}};
    if (!o.value.isEmpty())
        m.insert(QStringLiteral("value"), o.value);
    if (!o.detail.isEmpty())
        m.insert(QStringLiteral("detail"), o.detail);
    if (!o.verification.isEmpty())
        m.insert(QStringLiteral("verification"), o.verification);
    return m;
}

// Progress at 37 is dropped with everything else the event carries, 40 is printed, and a negative
// percent means no progress and gets through. The record and the text line are built side by side,
// so a new field has to be added to both.
void printEvent(CliEnv &env, const StationEvent &e) {
    // Without a terminal: one line per event, progress only at its tens.
    if (e.percent >= 0 && e.percent % 10 != 0)
        return;
    QVariantMap record{{QStringLiteral("event"), QStringLiteral("unit")},
                       {QStringLiteral("device"), e.device},
                       {QStringLiteral("label"), e.label},
                       {QStringLiteral("state"), unitStateName(e.state)}};
    QString line = QStringLiteral("%1 %2: %3").arg(e.label, e.device, unitStateName(e.state));
    if (!e.step.isEmpty()) {
        record.insert(QStringLiteral("step"), e.step);
        line += QLatin1Char(' ') + e.step;
    }
    if (e.percent >= 0) {
        record.insert(QStringLiteral("percent"), e.percent);
        line += QStringLiteral(" %1%").arg(e.percent);
    }
    if (!e.last.outcome.isEmpty() && e.reason.isEmpty()) {
        // This map has a "step" key of its own and insert replaces, so the record then names the
        // step of e.last, while the text line keeps e.step in front of it.
        const QVariantMap step = stepRecord(e.last);
        for (auto it = step.cbegin(); it != step.cend(); ++it)
            record.insert(it.key(), it.value());
        line += QLatin1Char(' ') + stepText(e.last);
    }
    if (!e.reason.isEmpty()) {
        record.insert(QStringLiteral("reason"), e.reason);
        line += QStringLiteral(" (%1)").arg(e.reason);
    }
    if (e.carried) {
        record.insert(QStringLiteral("already"), true);
        line += QStringLiteral(" already programmed");
    }
    if (e.again) {
        record.insert(QStringLiteral("again"), true);
        line += QStringLiteral(" new attempt");
    }
    if (!e.code.isEmpty()) {
        record.insert(QStringLiteral("code"), e.code);
        line += QStringLiteral(" [%1]").arg(e.code);
    }
    env.printRecord(QStringLiteral("event"), record, line);
}

// The end of a run: one record per unit with the outcome of each step, then
// the counts.
void printResults(CliEnv &env, const Station &station, bool interrupted) {
    QMap<QString, int> verdicts;
    for (const StationUnit &u : station.units()) {
        verdicts[u.verdict]++;
        QVariantList steps;
        QStringList texts;
        for (const StepOutcome &o : u.steps) {
            steps << stepRecord(o);
            texts << o.step + QLatin1Char(' ') + stepText(o);
        }
        QVariantMap record{{QStringLiteral("device"), u.device},
                           {QStringLiteral("label"), u.label},
                           {QStringLiteral("instanceId"), u.instanceId},
                           {QStringLiteral("outcome"), u.verdict},
                           {QStringLiteral("steps"), steps}};
        QString line = QStringLiteral("%1 %2: %3").arg(u.label, u.device, u.verdict);
        if (!u.reason.isEmpty()) {
            record.insert(QStringLiteral("reason"), u.reason);
            line += QStringLiteral(" (%1)").arg(u.reason);
        }
        env.printRecord(QStringLiteral("device"), record,
                        line + QStringLiteral("\n    ") + texts.join(QStringLiteral("\n    ")));
    }
    const QString halted = station.halted();
    QVariantMap summary{
        {QStringLiteral("command"), env.command},
        {QStringLiteral("units"), station.finished()},
        {QStringLiteral("passed"), verdicts.value(QStringLiteral("passed"))},
        {QStringLiteral("failed"), verdicts.value(QStringLiteral("failed"))},
        {QStringLiteral("stopped"), verdicts.value(QStringLiteral("stopped"))},
        {QStringLiteral("notStarted"), verdicts.value(QStringLiteral("not-started"))},
        {QStringLiteral("already"), station.alreadyProgrammed()},
        {QStringLiteral("interrupted"), interrupted}};
    if (!halted.isEmpty())
        summary.insert(QStringLiteral("halted"), halted);
    const bool ok = !interrupted && halted.isEmpty() && station.failed() == 0;
    summary.insert(QStringLiteral("result"),
                   ok ? QStringLiteral("succeeded") : QStringLiteral("failed"));
    QString text = QStringLiteral(
                       "station stopped; %1 units: %2 passed, %3 failed, %4 stopped, "
                       "%5 not started")
                       .arg(station.finished())
                       .arg(verdicts.value(QStringLiteral("passed")))
                       .arg(verdicts.value(QStringLiteral("failed")))
                       .arg(verdicts.value(QStringLiteral("stopped")))
                       .arg(verdicts.value(QStringLiteral("not-started")));
    if (station.alreadyProgrammed() > 0)
        text += QStringLiteral("; %1 found already programmed").arg(station.alreadyProgrammed());
    if (!halted.isEmpty())
        text += QStringLiteral("; halted: ") + halted;
    env.printRecord(QStringLiteral("summary"), summary, text);
}

int runStation(CliEnv &env) {
    if (env.args.size() != 1)
        return cliUsageError(env.err, QStringLiteral("expected one job file (JOB)"));
    bool ok = true;
    const int exitAfter =
        env.parser.isSet(kExitAfter) ? env.parser.value(kExitAfter).toInt(&ok) : 0;
    if (!ok || exitAfter < 0)
        return cliUsageError(env.err, QStringLiteral("--exit-after needs a number of devices"));
    const int duration = env.parser.isSet(kDuration) ? env.parser.value(kDuration).toInt(&ok) : 0;
    if (!ok || duration < 0)
        return cliUsageError(env.err, QStringLiteral("--duration needs a number of seconds"));
    StationJob job;
    QString error;
    if (!readStationJob(env.args.first(), &job, &error)) {
        env.error(error);
        return kExitBadInput;
    }
    // --record (or VELQUIST_RECORD) names the record for this run, over the job's.
    if (!env.recordPath.isEmpty())
        job.recordPath = QFileInfo(env.recordPath).absoluteFilePath();
    const QString scanFrom = env.parser.value(kScanFrom);
    if (job.scan == StationJob::Scan::Required && scanFrom.isEmpty())
        return cliUsageError(env.err, QStringLiteral("the job needs a scanned code for every unit "
                                                     "([unit] scan = required): give --scan-from "
                                                     "FILE, or - for standard input"));
    if (job.scan == StationJob::Scan::Off && !scanFrom.isEmpty())
        return cliUsageError(env.err, QStringLiteral("the job takes no scanned codes ([unit] "
                                                     "scan = off): --scan-from has nothing to do"));

    // Made (as the window does) once the station runs: a refused job leaves no file.
    const QString settingsFolder = cliSettingsDir(env);
    const SnSettings sn = readSnSettingsOrDefaults(settingsFolder);
    if (job.has(StepKind::Sn) && !snSettingsProblem(sn).isEmpty()) {
        env.error(snSettingsProblem(sn) + QStringLiteral("; no device was contacted"));
        return kExitBadInput;
    }
    StationSettings settings;
    settings.snOffset = sn.offset;
    settings.snLength = sn.length;
    settings.transcriptPath = env.transcript;
    settings.program = QStringLiteral("velquist-cli");
    QString ledgerNotice;
#ifdef VELQUIST_HAVE_LEDGER
    settings.noLedger = env.noLedger;
    if (!env.noLedger)
        settings.ledgerLocation = env.ledgerLocation(job.database, &ledgerNotice);
#endif
    settings.makePacer = [] { return std::make_unique<SleepingPacer>(); };
    settings.onWarning = [&env](const QString &text) { env.error(text); };
    // (Tests hear from a station sooner than a supervisor needs.)
    settings.announceMs = qEnvironmentVariableIntValue("VELQUIST_ANNOUNCE_MS");
    std::shared_ptr<LabelPrinter> labels;
    if (job.label.enabled()) {
        labels = std::make_shared<LabelPrinter>(job.label);
        settings.labels = labels;
    }
    QStringList skipped;
    Station::OpenFailure failure = Station::OpenFailure::None;
    const std::unique_ptr<Station> opened =
        Station::open(env.devices.link().backend(), job, settings, &skipped, &error, &failure);
    if (!opened) {
        env.error(error);
        return failure == Station::OpenFailure::Ledger ? kExitLedger : kExitBadInput;
    }
    Station &station = *opened;
    createSnSettingsFileIfMissing(settingsFolder);
#ifdef VELQUIST_HAVE_LEDGER
    if (station.ledger)
        env.announceLedger(station.ledger->name(), station.ledger->id(), ledgerNotice);
    else
#endif
        env.announceLedger(QString(), QString(), QString());
    for (const QString &s : skipped)
        env.error(QStringLiteral("skipped %1 (reserved by a run that did not finish; it may be "
                                 "in a device)")
                      .arg(s));

    const bool table =
        !env.json && !env.parser.isSet(QStringLiteral("quiet")) && stderrTakesEscapes();
    LiveTable live(env.err);
    // --quiet: the units' results at the end, not their progress.
    const bool quiet = !env.json && env.parser.isSet(QStringLiteral("quiet"));
    station.onEvent = [&](const StationEvent &e) {
        if (table)
            live.update(e);
        else if (!quiet)
            printEvent(env, e);
    };
    station.onHalt = [&](const QString &why) {
        const QString text = why + QStringLiteral("; the station takes no new units");
        if (table)
            live.note(QStringLiteral("velquist-cli: ") + text);
        else
            env.error(text);
    };

    // A label is said as it prints or fails; one that fails holds the rest
    // in the queue (tried again), and the unit stays passed.
    station.onLabel = [&](const LabelOutcome &o) {
        QVariantMap record{{QStringLiteral("event"), QStringLiteral("label")},
                           {QStringLiteral("label"), o.request.port},
                           {QStringLiteral("unit"), o.request.unit},
                           {QStringLiteral("printed"), o.printed}};
        QString line =
            o.printed
                ? QStringLiteral("%1 label printed (unit %2)").arg(o.request.port, o.request.unit)
                : QStringLiteral(
                      "%1 label not printed: %2; it waits, with %3 after it, "
                      "for the printer (unit %4)")
                      .arg(o.request.port, o.reason)
                      .arg(o.waiting)
                      .arg(o.request.unit);
        if (!o.file.isEmpty()) {
            record.insert(QStringLiteral("file"), o.file);
            line += QStringLiteral(": ") + o.file;
        }
        if (!o.printed) {
            record.insert(QStringLiteral("reason"), o.reason);
            record.insert(QStringLiteral("waiting"), o.waiting);
        }
        if (table)
            live.note(QStringLiteral("velquist-cli: ") + line);
        else if (!quiet || !o.printed)
            env.printRecord(QStringLiteral("event"), record, line);
    };

    station.setOperatorName(env.parser.value(kOperator));
    std::shared_ptr<CodeReader::Shared> codes;
    if (!scanFrom.isEmpty()) {
        codes = CodeReader::start(scanFrom, station, &error);
        if (!codes) {
            env.error(error);
            return kExitBadInput;
        }
    }

    DeviceSession &session = env.devices.session();
    QElapsedTimer clock;
    clock.start();
    bool interrupted = false;
    for (;;) {
        const int finished = station.poll();
        if (session.interruptRequested && session.interruptRequested()) {
            interrupted = true;
            break;
        }
        if (!station.halted().isEmpty() && !station.busy())
            break;
        // A unit found already programmed was handled too (a station started
        // again on a bench whose units passed would wait for good).
        if (exitAfter > 0 && finished + station.alreadyProgrammed() >= exitAfter && !station.busy())
            break;
        if (duration > 0 && clock.elapsed() >= qint64(duration) * 1000)
            break;
        QThread::msleep(kPollMs);
    }
    // The reports in flight finish; nothing after them is sent.
    CodeReader::end(codes);
    station.stop();
    printResults(env, station, interrupted);
    // Labels that did not print stay queued in the record and the ledger.
    const int unprinted = labels ? labels->waiting().size() : 0;
    if (unprinted > 0)
        env.error(QStringLiteral("%1 labels were not printed; they are queued: velquist-cli label "
                                 "reprint --queued --job %2 prints them")
                      .arg(unprinted)
                      .arg(env.args.first()));
    if (interrupted) {
        env.error(QStringLiteral("interrupted"));
        return kExitInterrupted;
    }
    return station.failed() > 0 || !station.halted().isEmpty() || station.recordFailed() ||
                   unprinted > 0
               ? kExitDeviceFailed
               : kExitOk;
}

// Reads the password from standard input (not echoed on a terminal) and
// prints the hash for the job's [station] engineer key.
int runEngineerPassword(CliEnv &env) {
    if (!env.args.isEmpty())
        return cliUsageError(env.err, QStringLiteral("engineer-password reads the password from "
                                                     "standard input"));
#ifdef Q_OS_UNIX
    termios saved{};
    // True only once saved holds the terminal's real settings, so the restore below never applies
    // the zeroed struct. Piped input gets no prompt and no change of echo.
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        // Clears only the echo bit, so line editing such as backspace keeps working while the
        // password is typed.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        env.err << "Engineer password: " << Qt::flush;
    }
#endif
    QTextStream in(stdin);
    // Set before the first read, so that the same bytes give the same text, and so the same
    // password to hash, under any locale.
    in.setCodec("UTF-8");
    const QString password = in.readLine();
#ifdef Q_OS_UNIX
    if (terminal) {
        // Restored before the empty check can return, so that no way out of here leaves the
        // terminal without echo. The line end stands in for the Enter that was not echoed.
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        env.err << Qt::endl;
    }
#endif
    // Covers an empty line as well as input that ended at once, for which readLine returns a null
    // string.
    if (password.isEmpty()) {
        env.error(QStringLiteral("an empty password unlocks nothing; give one on standard input"));
        return kExitBadInput;
    }
    const QString hash = hashEngineerPassword(password);
    // The text form is the two lines to paste into a job file; the record carries the bare hash.
    env.printRecord(QStringLiteral("summary"),
                    {{QStringLiteral("command"), env.command}, {QStringLiteral("hash"), hash}},
                    QStringLiteral("[station]\nengineer = %1").arg(hash));
    return kExitOk;
}

}  // namespace

// The option names are the constants that runStation looks up, so the two cannot drift apart. An
// entry with a third string takes a value, which arrives as text; runStation does the number
// checks.
QList<CliCommand> stationCommands() {
    return {
        {QStringLiteral("station"),
         QStringLiteral("JOB"),
         QStringLiteral("Run a job file on every device as it is plugged in, many at once."),
         {{kExitAfter, QStringLiteral("Stop once N devices have been handled."),
           QStringLiteral("N")},
          {kDuration, QStringLiteral("Stop after SECONDS."), QStringLiteral("SECONDS")},
          {kScanFrom,
           QStringLiteral("The units' scanned codes, one per line (\"@LABEL CODE\" for a port's "
                          "unit), from FILE or standard input (-), for a job with [unit] scan."),
           QStringLiteral("FILE")},
          {kOperator,
           QStringLiteral("The operator's name, in each unit's row (default: the "
                          "account's)."),
           QStringLiteral("NAME")}},
         runStation},
        {QStringLiteral("engineer-password"),
         QString(),
         QStringLiteral("Read a password on standard input and print the [station] engineer line "
                        "that unlocks a job in the window's station."),
         {},
         runEngineerPassword},
    };
}

}  // namespace velquist
