// label: the labels of units that passed, from their rows in the ledger —
// those not printed yet, and reprints, each recorded as the station records
// the labels it prints.
#include "cli/cli.h"
#include "production/job.h"
#include "production/print/labelprinter.h"
#ifdef VELQUIST_HAVE_LEDGER
#include "production/ledger.h"
#endif
#include "production/record.h"
#include "settings/safefile.h"

#include <QFileInfo>

namespace velquist {

namespace {

const QString kJob = QStringLiteral("job");
const QString kQueued = QStringLiteral("queued");

#ifdef VELQUIST_HAVE_LEDGER
// The labels still to print: the job's, or every job's.
int listQueued(CliEnv &env, Ledger &ledger, const StationJob *job) {
    QString error;
    const QList<LedgerUnit> units =
        ledger.unitsWithoutLabel(job ? job->contentHash : QString(), &error);
    if (!error.isEmpty()) {
        env.error(error);
        return kExitLedger;
    }
    for (const LedgerUnit &u : units) {
        env.printRecord(QStringLiteral("label"),
                        {{QStringLiteral("unit"), u.unit},
                         {QStringLiteral("port"), u.port},
                         {QStringLiteral("station"), u.station},
                         {QStringLiteral("job"), u.job},
                         {QStringLiteral("values"), u.values},
                         {QStringLiteral("ended"), u.ended}},
                        QStringLiteral("%1 %2 %3 %4 %5 (%6)")
                            .arg(u.unit, u.ended, u.station, u.port, u.job, u.values));
    }
    env.printRecord(
        QStringLiteral("summary"),
        {{QStringLiteral("command"), env.command}, {QStringLiteral("queued"), units.size()}},
        QStringLiteral("%1 labels not printed").arg(units.size()));
    return kExitOk;
}

// Prints the labels of `units` with the job's [label], each one a record
// row of the job's record and the ledger's, as a reprint by the account.
int printLabels(CliEnv &env, Ledger &ledger, const StationJob &job,
                const QList<LedgerUnit> &units) {
    ProductionRecord record(job.recordPath,
                            recordProgram(QStringLiteral("velquist-cli"), ledger.id()),
                            QCoreApplication::applicationVersion());
    if (!job.recordPath.isEmpty() && record.check() != RecordStatus::Ok) {
        env.error(QStringLiteral("cannot use the production record %1: %2")
                      .arg(job.recordPath, record.error()));
        return kExitBadInput;
    }
    LabelPrinter printer(job.label);
    int failed = 0;
    for (const LedgerUnit &u : units) {
        LabelOutcome o;
        o.request = {u.unit, QString(), u.port, labelFields(u), currentAccountName()};
        o.reason = printer.printNow(o.request, &o.file);
        o.printed = o.reason.isEmpty();
        const QStringList fields = labelRecordRow(record, job.label, o);
        QString error;
        if (!job.recordPath.isEmpty() && !record.appendLine(fields))
            error = record.error();
        if (error.isEmpty())
            ledger.addRecord(LedgerRecordRow(fields), &error);
        QVariantMap line{{QStringLiteral("unit"), u.unit},
                         {QStringLiteral("printer"), job.label.printerText()},
                         {QStringLiteral("printed"), o.printed}};
        QString text =
            o.printed
                ? QStringLiteral("%1: label printed on %2").arg(u.unit, job.label.printerText())
                : QStringLiteral("%1: label not printed: %2").arg(u.unit, o.reason);
        if (!o.file.isEmpty()) {
            line.insert(QStringLiteral("file"), o.file);
            text += QStringLiteral(" (%1)").arg(o.file);
        }
        if (!o.printed)
            line.insert(QStringLiteral("reason"), o.reason);
        env.printRecord(QStringLiteral("label"), line, text);
        if (!error.isEmpty()) {
            env.error(QStringLiteral("the label's row cannot be recorded: ") + error);
            return kExitDeviceFailed;
        }
        failed += o.printed ? 0 : 1;
    }
    env.printRecord(
        QStringLiteral("summary"),
        {{QStringLiteral("command"), env.command},
         {QStringLiteral("printed"), units.size() - failed},
         {QStringLiteral("failed"), failed},
         {QStringLiteral("result"),
          failed ? QStringLiteral("failed") : QStringLiteral("succeeded")}},
        QStringLiteral("%1 labels printed, %2 not").arg(units.size() - failed).arg(failed));
    return failed ? kExitDeviceFailed : kExitOk;
}
#endif

int runLabel(CliEnv &env) {
#ifdef VELQUIST_HAVE_LEDGER
    const QString action = env.args.value(0);
    if (action != QLatin1String("reprint") && action != QLatin1String("queued"))
        return cliUsageError(env.err, QStringLiteral("label needs one of: reprint, queued"));
    const QStringList keys = env.args.mid(1);
    const bool queued = env.parser.isSet(kQueued);
    if (action == QLatin1String("queued") && !keys.isEmpty())
        return cliUsageError(env.err, QStringLiteral("label queued takes no units"));
    if (action == QLatin1String("reprint") && keys.isEmpty() == !queued)
        return cliUsageError(env.err,
                             QStringLiteral("label reprint takes the units' keys, or --queued"));
    const QString jobPath = env.parser.value(kJob);
    if (jobPath.isEmpty() && action == QLatin1String("reprint"))
        return cliUsageError(env.err, QStringLiteral("label reprint needs the job whose [label] it "
                                                     "prints: --job JOB"));
    StationJob job;
    QString error;
    if (!jobPath.isEmpty()) {
        if (!readStationJob(jobPath, &job, &error)) {
            env.error(error);
            return kExitBadInput;
        }
        if (!job.label.enabled()) {
            env.error(
                QStringLiteral("the job %1 prints no label (no [label] section)").arg(jobPath));
            return kExitBadInput;
        }
        if (!env.recordPath.isEmpty())
            job.recordPath = QFileInfo(env.recordPath).absoluteFilePath();
    }
    std::unique_ptr<Ledger> ledger =
        Ledger::open(env.ledgerLocation(job.database), &error,
                     {env.devices.session().interruptRequested,
                      [&env](const QString &notice) { env.error(notice); }});
    if (!ledger) {
        env.error(error);
        return kExitLedger;
    }
    if (action == QLatin1String("queued"))
        return listQueued(env, *ledger, jobPath.isEmpty() ? nullptr : &job);
    const QList<LedgerUnit> units = queued ? ledger->unitsWithoutLabel(job.contentHash, &error)
                                           : ledger->unitsByKey(keys, &error);
    if (!error.isEmpty()) {
        env.error(error);
        return kExitLedger;
    }
    // The same label as when the unit passed: its own job, as it was then.
    for (const QString &key : keys) {
        const auto it = std::find_if(units.begin(), units.end(),
                                     [&](const LedgerUnit &u) { return u.unit == key; });
        if (it == units.end()) {
            env.error(QStringLiteral("the ledger %1 has no unit %2").arg(ledger->name(), key));
            return kExitBadInput;
        }
        if (it->verdict != QLatin1String("passed")) {
            env.error(
                QStringLiteral("unit %1 did not pass (%2): it has no label").arg(key, it->verdict));
            return kExitBadInput;
        }
        if (it->jobHash != job.contentHash) {
            env.error(QStringLiteral("unit %1 was made by the job %2 as it was then (content %3); "
                                     "%4 is another version (content %5), whose label may differ")
                          .arg(key, it->job, it->jobHash, jobPath, job.contentHash));
            return kExitBadInput;
        }
    }
    return printLabels(env, *ledger, job, units);
#else
    env.error(QStringLiteral("this build has no ledger"));
    return kExitLedger;
#endif
}

}  // namespace

QList<CliCommand> labelCommands() {
    return {
        {QStringLiteral("label"),
         QStringLiteral("reprint UNIT...|queued"),
         QStringLiteral("Print the labels of units that passed again (reprint UNIT..., or "
                        "reprint --queued: those never printed), or list those not printed "
                        "(queued); each print is recorded."),
         {{kJob, QStringLiteral("The job whose [label] is printed (the units' own job)."),
           QStringLiteral("JOB")},
          {kQueued, QStringLiteral("reprint: every label of the job not printed yet.")}},
         runLabel},
    };
}

}  // namespace velquist
