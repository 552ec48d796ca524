// station: runs a job file on every device as it is plugged in, each in a
// worker of its own, until Ctrl-C (or --exit-after / --duration).
#include "cli/cli.h"
#include "production/allocator.h"
#include "production/job.h"
#include "production/station.h"
#include "settings/settingsfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QThread>

namespace velquist {

namespace {

const QString kExitAfter = QStringLiteral("exit-after");
const QString kDuration = QStringLiteral("duration");
constexpr int kPollMs = 100;

// On a terminal: one row per interface, redrawn in place.
class LiveTable {
public:
    explicit LiveTable(QTextStream &out) : out_(out) {}
    void update(const StationEvent &e) {
        rows_[e.path] = e;
        if (lines_ > 0)
            out_ << "\x1b[" << lines_ << "F\x1b[J";
        lines_ = 0;
        for (const StationEvent &r : rows_) {
            const QString progress = r.percent >= 0 ? QStringLiteral("%1%").arg(r.percent) : "";
            out_ << r.path.right(28).leftJustified(28) << ' ' << r.state.leftJustified(12) << ' '
                 << r.step.leftJustified(13) << ' ' << progress.leftJustified(5) << ' ' << r.result
                 << '\n';
            ++lines_;
        }
        out_.flush();
    }

private:
    QTextStream &out_;
    QMap<QString, StationEvent> rows_;
    int lines_ = 0;
};

int runStation(CliEnv &env) {
    if (env.args.size() != 1)
        return cliUsageError(env.err, QStringLiteral("expected one job file (JOB)"));
    StationJob job;
    QString error;
    if (!readStationJob(env.args.first(), &job, &error)) {
        env.err << "velquist-cli: " << error << Qt::endl;
        return kExitBadInput;
    }
    bool ok = true;
    const int exitAfter =
        env.parser.isSet(kExitAfter) ? env.parser.value(kExitAfter).toInt(&ok) : 0;
    if (!ok || exitAfter < 0)
        return cliUsageError(env.err, QStringLiteral("--exit-after needs a number of devices"));
    const int duration = env.parser.isSet(kDuration) ? env.parser.value(kDuration).toInt(&ok) : 0;
    if (!ok || duration < 0)
        return cliUsageError(env.err, QStringLiteral("--duration needs a number of seconds"));

    createSnSettingsFileIfMissing(QDir::currentPath());
    const SnSettings sn = readSnSettings(QDir::currentPath());
    if (job.steps.contains(QStringLiteral("sn")) && !snSettingsProblem(sn).isEmpty()) {
        env.err << "velquist-cli: " << snSettingsProblem(sn) << "; no device was contacted"
                << Qt::endl;
        return kExitBadInput;
    }
    Station station(env.devices.link().backend(), job,
                    [] { return std::make_unique<SleepingPacer>(); });
    station.snOffset = sn.offset;
    station.snLength = sn.length;
    station.transcriptPath = env.transcript;
    QStringList skipped;
    if (!station.start(&skipped, &error)) {
        env.err << "velquist-cli: " << error << Qt::endl;
        return kExitBadInput;
    }
    for (const QString &s : skipped)
        env.err << "velquist-cli: skipped " << s
                << " (reserved by a run that did not finish; it may be in a device)" << Qt::endl;

    const bool table = !env.json && stdoutIsTerminal();
    LiveTable live(env.out);
    station.onEvent = [&](const StationEvent &e) {
        if (table) {
            live.update(e);
            return;
        }
        // Without a terminal: one line per event, progress only at its tens.
        if (e.percent >= 0 && e.percent % 10 != 0)
            return;
        QVariantMap record{{QStringLiteral("device"), e.path},
                           {QStringLiteral("state"), e.state},
                           {QStringLiteral("step"), e.step},
                           {QStringLiteral("result"), e.result}};
        if (e.percent >= 0)
            record.insert(QStringLiteral("percent"), e.percent);
        QString line = e.path + QStringLiteral(": ") + e.state;
        if (!e.step.isEmpty())
            line += QLatin1Char(' ') + e.step;
        if (e.percent >= 0)
            line += QStringLiteral(" %1%").arg(e.percent);
        if (!e.result.isEmpty())
            line += QStringLiteral(" ") + e.result;
        env.printRecord(record, line);
    };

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
        if (exitAfter > 0 && finished >= exitAfter && !station.busy())
            break;
        if (duration > 0 && clock.elapsed() >= qint64(duration) * 1000)
            break;
        QThread::msleep(kPollMs);
    }
    // The reports in flight finish; nothing after them is sent.
    station.stop();
    env.err << "velquist-cli: station stopped; " << station.finished() << " devices handled, "
            << station.failed() << " failed" << Qt::endl;
    if (interrupted) {
        env.err << "velquist-cli: interrupted" << Qt::endl;
        return 130;
    }
    return station.failed() > 0 || station.recordFailed() ? kExitDeviceFailed : kExitOk;
}

}  // namespace

QList<CliCommand> stationCommands() {
    return {
        {QStringLiteral("station"),
         QStringLiteral("JOB"),
         QStringLiteral("Run a job file on every device as it is plugged in, many at once."),
         {{kExitAfter, QStringLiteral("Stop once N devices have been handled."),
           QStringLiteral("N")},
          {kDuration, QStringLiteral("Stop after SECONDS."), QStringLiteral("SECONDS")}},
         runStation},
    };
}

}  // namespace velquist
