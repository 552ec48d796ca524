// db: the ledger's own commands: create it, import an SN list into a pool,
// show where the pools stand, list spoiled values and export the record;
// and the administrator's: back it up, check it, reconcile it with records.
#include "cli/cli.h"
#include "cli/cliio.h"
#include "production/ledgerlocation.h"

#ifdef VELQUIST_HAVE_LEDGER
#include "production/ledger.h"
#include "production/linereport.h"
#include "production/print/reportpdf.h"
#include "production/record.h"
#include "settings/safefile.h"
#include "settings/settingsfiles.h"
#include "sn/snfile.h"
#include "sn/snwrite.h"

#include <QDir>
#include <QHash>
#include <QSet>
#include <QSqlDatabase>
#include <QSysInfo>
#include <QTextStream>
#endif

namespace velquist {

namespace {

// Each of these names is used in two places: dbCommands() registers the option under it, and an
// action looks it up in env.parser. They carry no leading dashes; timeOption() adds those itself
// when it names an option in a message.
const QString kSince = QStringLiteral("since");
const QString kUntil = QStringLiteral("until");
const QString kStationOption = QStringLiteral("station");
const QString kFormat = QStringLiteral("format");
const QString kHex = QStringLiteral("hex");
const QString kDecimal = QStringLiteral("decimal");
const QString kApply = QStringLiteral("apply");

#ifdef VELQUIST_HAVE_LEDGER
// Declared ahead of its definition because runImport() and runAddRange() both end in it.
int importSerials(CliEnv &env, Ledger &ledger, const QString &pool, const QStringList &lines);

// A call to the ledger that failed: kExitInterrupted, said by the caller,
// when a signal stopped it; otherwise the cause, kExitLedger.
int ledgerFailure(CliEnv &env, Ledger &ledger, const QString &error) {
    // The fault is asked of the class, not of this ledger object, so ask before making another
    // ledger call. Nothing is printed on this path: runDb() checks for the signal once more and
    // writes the one message about it.
    if (Ledger::lastFault() == LedgerFault::Interrupted)
        return kExitInterrupted;
    // Both texts go into a single arg() call, so a percent sign in the ledger's name is not taken
    // for the place of the error text.
    env.error(QStringLiteral("the ledger %1: %2").arg(ledger.name(), error));
    return kExitLedger;
}

// Whether a signal came: what was read is then not printed.
bool stopped(const CliEnv &env) {
    // The hook may be unset, and calling an empty std::function throws, so it is tested before it
    // is called. Without a hook a command counts as not stopped.
    const auto &stop = env.devices.session().interruptRequested;
    return stop && stop();
}

int runImport(CliEnv &env, Ledger &ledger) {
    if (env.args.size() != 3)
        return cliUsageError(env.err, QStringLiteral("db import-list takes a POOL and a FILE"));
    const QString pool = env.args[1];
    const QString path = env.args[2];
    QByteArray bytes;
    QString reason;
    // A file that cannot be read ends in kExitBadInput and not in kExitLedger: a script can tell a
    // wrong path from a ledger in trouble.
    if (readRegularFile(path, kSnFileMaxBytes, &bytes, &reason, FileTrust::Own) != FileStatus::Ok) {
        env.error(QStringLiteral("cannot read the SN list %1: %2").arg(path, reason));
        return kExitBadInput;
    }
    // The settings decide how long a serial must be. When no settings file was found,
    // settings.length is not used and 12 takes its place, as in runAddRange().
    const SnSettings settings = readSnSettings(cliSettingsDir(env));
    QStringList lines;
    QTextStream stream(bytes);
    // Qt 5 would otherwise decode the bytes by the machine's locale, and the same list could read
    // differently on two machines.
    stream.setCodec("UTF-8");
    // readLine() takes off both LF and CR LF, so lists saved on Windows work too. Blank lines are
    // not skipped but go through serialProblem() like the others. An empty file never enters the
    // loop and hands importSerials() an empty list.
    while (!stream.atEnd()) {
        const QString line = stream.readLine();
        // The same rule as the station's: a bad line stops the import.
        const QString problem = serialProblem(line, settings.fileFound ? settings.length : 12);
        if (!problem.isEmpty()) {
            env.error(
                QStringLiteral("%1 line %2: %3").arg(path).arg(lines.size() + 1).arg(problem));
            return kExitBadInput;
        }
        lines << line;
    }
    return importSerials(env, ledger, pool, lines);
}

// A range of serials counted from FIRST to LAST (as the SN counter counts),
// added to a list pool as import-list adds a file's lines.
int runAddRange(CliEnv &env, Ledger &ledger) {
    // The action's name, the POOL, the FIRST and the LAST serial make 4.
    if (env.args.size() != 4)
        return cliUsageError(
            env.err, QStringLiteral("db add-range takes a POOL, a FIRST and a LAST serial"));
    const QString pool = env.args[1];
    const QString first = env.args[2];
    const QString last = env.args[3];
    const SnSettings settings = readSnSettings(cliSettingsDir(env));
    // The same length rule as in runImport(), so a range and a file put serials of the same form
    // into a pool.
    const int length = settings.fileFound ? settings.length : 12;
    // Both ends must pass on their own before anything is counted between them. The fault lies in
    // the command line here, not in a file, so the status is kExitUsage where runImport() gives
    // kExitBadInput.
    for (const QString &serial : {first, last}) {
        const QString problem = serialProblem(serial, length);
        if (!problem.isEmpty())
            return cliUsageError(env.err, problem);
    }
    if (env.parser.isSet(kHex) && env.parser.isSet(kDecimal))
        return cliUsageError(env.err, QStringLiteral("--hex and --decimal exclude each other"));
    // With neither option the choice is left to serialRange(), which tells in range.counting what
    // it settled on. The texts below must therefore use range.counting; `counting` may still be
    // Unsaid.
    const SerialCounting counting = env.parser.isSet(kHex)       ? SerialCounting::Hex
                                    : env.parser.isSet(kDecimal) ? SerialCounting::Decimal
                                                                 : SerialCounting::Unsaid;
    // The limit matters because the range is spelled out in memory, one string per serial, before
    // the ledger sees it. A mistyped LAST could otherwise ask for far more than anyone meant.
    constexpr int kMaxRange = 1000000;
    const SerialRange range = serialRange(first, last, counting, kMaxRange);
    // Past this check the code calls lines.first() and lines.last(), which Qt does not allow on an
    // empty list. It relies on serialRange() giving either a problem or at least one serial, so
    // keep that so when changing either side.
    if (!range.problem.isEmpty())
        return cliUsageError(env.err, range.problem);
    const QStringList &lines = range.serials;
    // Wording for people only; the JSON record below spells the counting as the single word
    // "hexadecimal" or "decimal".
    const QString how = range.counting == SerialCounting::Hex
                            ? QStringLiteral("hexadecimal, as the SN counter counts")
                            : QStringLiteral("decimal");
    // What is about to be added, before anything is.
    env.printRecord(
        QStringLiteral("event"),
        {{QStringLiteral("event"), QStringLiteral("range")},
         {QStringLiteral("pool"), pool},
         {QStringLiteral("counting"), range.counting == SerialCounting::Hex
                                          ? QStringLiteral("hexadecimal")
                                          : QStringLiteral("decimal")},
         {QStringLiteral("count"), lines.size()},
         {QStringLiteral("first"), lines.first()},
         {QStringLiteral("second"), lines.value(1)},
         {QStringLiteral("last"), lines.last()}},
        QStringLiteral("%1: %2 serials counted in %3: %4%5%6")
            .arg(pool)
            .arg(lines.size())
            .arg(how, lines.first(), lines.size() > 1 ? QStringLiteral(", ") + lines[1] : QString(),
                 lines.size() > 2 ? QStringLiteral(" … ") + lines.last() : QString()));
    return importSerials(env, ledger, pool, lines);
}

// The common end of import-list and add-range: one importList() call takes the complete list,
// under the fixed kind "sn". Repeats are not a failure. They are named one by one, counted in the
// summary, and the status is still kExitOk, even if the list held nothing else.
int importSerials(CliEnv &env, Ledger &ledger, const QString &pool, const QStringList &lines) {
    QStringList repeats;
    int added = 0;
    QString error;
    if (!ledger.importList(pool, QStringLiteral("sn"), lines, &repeats, &added, &error)) {
        return ledgerFailure(env, ledger, error);
    }
    // These go out through error(), so in text mode they reach stderr and do not mix with the
    // summary on stdout.
    for (const QString &r : repeats)
        env.error(QStringLiteral("not imported: %1").arg(r));
    env.printRecord(QStringLiteral("summary"),
                    {{QStringLiteral("command"), env.command},
                     {QStringLiteral("pool"), pool},
                     {QStringLiteral("added"), added},
                     {QStringLiteral("repeats"), repeats.size()}},
                    QStringLiteral("%1: %2 serials added, %3 repeats not imported")
                        .arg(pool)
                        .arg(added)
                        .arg(repeats.size()));
    return kExitOk;
}

// Prints one record per pool and then a summary with the number of pools.
int runStatus(CliEnv &env, Ledger &ledger) {
    QString error;
    const QList<LedgerPoolStatus> pools = ledger.status(&error);
    // Success is judged by the error text, not by the list: a ledger without pools rightly gives
    // an empty list and a summary of 0 pools.
    if (!error.isEmpty()) {
        return ledgerFailure(env, ledger, error);
    }
    if (stopped(env))
        return kExitInterrupted;
    for (const LedgerPoolStatus &p : pools) {
        QVariantMap record{{QStringLiteral("pool"), p.pool}, {QStringLiteral("kind"), p.kind}};
        QStringList text;
        // The four states are listed here by hand so that each line shows them in the same order.
        // A state without an entry counts as 0: a pool with 5 free values and no others prints "5
        // free, 0 reserved, 0 written, 0 spoiled".
        for (const char *state : {"free", "reserved", "written", "spoiled"}) {
            const int n = p.states.value(QString::fromLatin1(state));
            record.insert(QString::fromLatin1(state), n);
            text << QStringLiteral("%1 %2").arg(n).arg(QString::fromLatin1(state));
        }
        QString line =
            QStringLiteral("%1 (%2): %3").arg(p.pool, p.kind, text.join(QStringLiteral(", ")));
        // `next` has three meanings. A null string means there is nothing to say, and the key is
        // left out. An empty string that is not null means the pool is used up. Other text is the
        // value itself. isEmpty() is true for null as well, so the isNull() test has to come
        // first.
        if (!p.next.isNull()) {
            record.insert(QStringLiteral("next"), p.next);
            line += p.next.isEmpty() ? QStringLiteral("; used up")
                                     : QStringLiteral("; next %1").arg(p.next);
        }
        env.printRecord(QStringLiteral("device"), record, line);
    }
    env.printRecord(QStringLiteral("summary"),
                    {{QStringLiteral("command"), env.command},
                     {QStringLiteral("ledger"), ledger.name()},
                     {QStringLiteral("pools"), pools.size()}},
                    QStringLiteral("ledger %1: %2 pools").arg(ledger.name()).arg(pools.size()));
    return kExitOk;
}

// Each entry arrives as one string of tab-separated fields in a fixed order: kind, value, pool,
// station, device, time, detail. There is no summary record, so nothing spoiled means no output
// and kExitOk.
int runSpoiled(CliEnv &env, Ledger &ledger) {
    QString error;
    const QStringList spoiled = ledger.spoiled(&error);
    if (!error.isEmpty()) {
        return ledgerFailure(env, ledger, error);
    }
    if (stopped(env))
        return kExitInterrupted;
    for (const QString &s : spoiled) {
        // value(i) gives an empty string for an index past the end, so an entry with fewer than
        // seven fields still prints, with the rest left empty.
        const QStringList f = s.split(QLatin1Char('\t'));
        env.printRecord(QStringLiteral("device"),
                        {{QStringLiteral("kind"), f.value(0)},
                         {QStringLiteral("value"), f.value(1)},
                         {QStringLiteral("pool"), f.value(2)},
                         {QStringLiteral("station"), f.value(3)},
                         {QStringLiteral("device"), f.value(4)},
                         {QStringLiteral("time"), f.value(5)},
                         {QStringLiteral("detail"), f.value(6)}},
                        f.join(QLatin1Char(' ')));
    }
    return kExitOk;
}

// A time option's value: invalid when not given; false (a usage error said)
// when given but not a time.
bool timeOption(CliEnv &env, const QString &name, QDateTime *t) {
    *t = QDateTime();
    // Leaving the option out is not an error: the caller gets true and an invalid QDateTime, and
    // passes that on to the ledger as it is.
    if (!env.parser.isSet(name))
        return true;
    *t = QDateTime::fromString(env.parser.value(name), Qt::ISODate);
    // Qt reads a time without an offset as local time. With one, such as 08:00:00+01:00, it is the
    // moment 07:00 UTC, whatever the machine's own zone.
    if (t->isValid())
        return true;
    // The status that cliUsageError() returns is dropped here, since this function answers with a
    // bool; callers must return kExitUsage themselves when they get false.
    cliUsageError(env.err,
                  QStringLiteral("--%1 needs a time such as 2026-12-16T08:00:00+01:00").arg(name));
    return false;
}

// Bytes as they are on stdout, after what was printed before them.
void writeRaw(CliEnv &env, const QByteArray &bytes) {
    // env.out keeps a buffer of its own, apart from that of stdout. Without this flush, text
    // printed earlier could land behind the bytes.
    env.out.flush();
    // fwrite() passes by the text stream and its codec, which would alter a PDF. The length is
    // given explicitly because such bytes may contain zeros.
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // Empties C's buffer as well, so that what env.out writes later cannot overtake these bytes.
    fflush(stdout);
}

// The record's rows: the record file's columns as CSV (db reconcile and
// anything that reads a record file reads it), or with --json one object per
// row that also names its unit.
int runExport(CliEnv &env, Ledger &ledger) {
    // timeOption() has already said what is wrong when it returns false. If --since is bad,
    // --until is not looked at, so at most one message appears.
    QDateTime since, until;
    if (!timeOption(env, kSince, &since) || !timeOption(env, kUntil, &until))
        return kExitUsage;
    QString error;
    const QList<QStringList> rows = ledger.recordRows(since, until, &error);
    if (!error.isEmpty())
        return ledgerFailure(env, ledger, error);
    if (stopped(env))
        return kExitInterrupted;
    if (env.json) {
        // Cells are matched to names by position alone, so the columns in header() must stay in
        // the order in which recordRows() fills a row.
        const QStringList names = ProductionRecord::header().split(QLatin1Char(','));
        for (const QStringList &row : rows) {
            QVariantMap record;
            // "instance_id" is renamed because the JSON keys are in camel case; the other column
            // names serve as keys unchanged.
            for (int i = 0; i < names.size(); ++i)
                record.insert(names.at(i) == QLatin1String("instance_id")
                                  ? QStringLiteral("instanceId")
                                  : names.at(i),
                              row.value(i));
            // The unit sits at index 10, behind the ten columns of a record file. An empty one is
            // stored as an invalid QVariant, which Qt turns into JSON null, so a reader can tell
            // "no unit" from a unit's name.
            record.insert(QStringLiteral("unit"),
                          row.value(10).isEmpty() ? QVariant() : QVariant(row.value(10)));
            // The text is empty because this branch runs with --json only.
            env.printRecord(QStringLiteral("row"), record, QString());
        }
        return kExitOk;
    }
    writeRaw(env, Ledger::recordCsv(rows));
    return kExitOk;
}

// Every unit the stations handled, one CSV line each (or one JSON object with
// --json), in the order they ended.
int runExportUnits(CliEnv &env, Ledger &ledger) {
    QDateTime since, until;
    if (!timeOption(env, kSince, &since) || !timeOption(env, kUntil, &until))
        return kExitUsage;
    QString error;
    const QList<LedgerUnit> units = ledger.units(since, until, &error);
    if (!error.isEmpty())
        return ledgerFailure(env, ledger, error);
    if (stopped(env))
        return kExitInterrupted;
    if (env.json) {
        // The JSON keys are not the CSV's column names throughout: the port is called "label"
        // here, and "jobHash" stands for job_hash. Changing either set breaks whoever reads that
        // form.
        for (const LedgerUnit &u : units)
            env.printRecord(QStringLiteral("unit"),
                            {{QStringLiteral("unit"), u.unit},
                             {QStringLiteral("label"), u.port},
                             {QStringLiteral("place"), u.place},
                             {QStringLiteral("station"), u.station},
                             {QStringLiteral("program"), u.program},
                             {QStringLiteral("job"), u.job},
                             {QStringLiteral("jobHash"), u.jobHash},
                             {QStringLiteral("account"), u.account},
                             {QStringLiteral("operator"), u.operatorName},
                             {QStringLiteral("code"), u.code},
                             {QStringLiteral("values"), u.values},
                             {QStringLiteral("verdict"), u.verdict},
                             {QStringLiteral("reason"), u.reason},
                             {QStringLiteral("started"), u.started},
                             {QStringLiteral("ended"), u.ended}},
                            QString());
        return kExitOk;
    }
    // The 15 names must keep the order of the 15 fields in the loop below, as nothing else ties
    // them together. The header is written even when no unit falls in the time asked for.
    QByteArray csv =
        "unit,port,place,station,program,job,job_hash,account,operator,code,values,verdict,"
        "reason,started,ended\r\n";
    // Each field goes through csvField() on its own before the commas are put in. Escaping the
    // joined line instead would treat the separators as part of the text.
    for (const LedgerUnit &u : units) {
        QStringList fields;
        for (const QString &f :
             {u.unit, u.port, u.place, u.station, u.program, u.job, u.jobHash, u.account,
              u.operatorName, u.code, u.values, u.verdict, u.reason, u.started, u.ended})
            fields << ProductionRecord::csvField(f);
        csv += fields.join(QLatin1Char(',')).toUtf8() + "\r\n";
    }
    // The CSV is complete in memory before the first byte goes out, so an error or a signal during
    // the query leaves stdout empty.
    writeRaw(env, csv);
    return kExitOk;
}

// The ledger made (or brought up to date) and, on PostgreSQL, its guards
// replaced; with a ROLE, a least-privilege role for the stations made, or
// checked and mended when it exists. Run again, it changes nothing more.
int runInit(CliEnv &env, Ledger &ledger) {
    // Roles exist on PostgreSQL only, so a ROLE for a SQLite ledger is refused as a usage error
    // before anything is changed. Without a ROLE the action accepts both kinds.
    if (env.args.size() > 2 || (env.args.size() == 2 && !ledger.postgres()))
        return cliUsageError(env.err, QStringLiteral("db init takes a ROLE to create for the "
                                                     "stations, on a PostgreSQL ledger only"));
    QString error;
    // One argument is just the action's name: no ROLE was given, and the run ends after the
    // guards.
    if (env.args.size() == 1) {
        if (!ledger.installGuards(&error))
            return ledgerFailure(env, ledger, error);
        env.printRecord(
            QStringLiteral("summary"),
            {{QStringLiteral("command"), env.command}, {QStringLiteral("ledger"), ledger.name()}},
            QStringLiteral("ledger %1 ready").arg(ledger.name()));
        return kExitOk;
    }
    const QString role = env.args[1];
    // The name is checked before initStationRole() is called, so a name of the wrong form leaves
    // the ledger and its roles as they were.
    if (!Ledger::isRoleName(role))
        return cliUsageError(env.err, QStringLiteral("the role name '%1' must be lower-case "
                                                     "letters, digits and _")
                                          .arg(role));
    // `mended` lists what was put right and `problems` what still stands. Both are printed, but
    // only the second decides the result.
    QStringList mended, problems;
    if (!ledger.initStationRole(role, &mended, &problems, &error))
        return ledgerFailure(env, ledger, error);
    // One line each, as db check's.
    for (const QString &line : mended + problems)
        env.printRecord(QStringLiteral("log"), {{QStringLiteral("text"), line}}, line);
    // The closing text offers the role for use only when no problem is left; otherwise it gives
    // their number.
    env.printRecord(QStringLiteral("summary"),
                    {{QStringLiteral("command"), env.command},
                     {QStringLiteral("ledger"), ledger.name()},
                     {QStringLiteral("role"), role},
                     {QStringLiteral("result"),
                      problems.isEmpty() ? QStringLiteral("ok") : QStringLiteral("problems")}},
                    problems.isEmpty()
                        ? QStringLiteral("role %1 may now run stations on %2 (give it a password "
                                         "with ALTER ROLE, or use peer or certificate login)")
                              .arg(role, ledger.name())
                        : QStringLiteral("role %1 is not fit for a station: %2 problems")
                              .arg(role)
                              .arg(problems.size()));
    // A run that mended three things and left no problem ends with 0; one remaining problem makes
    // it 1.
    return problems.isEmpty() ? kExitOk : kExitCheckFailed;
}
// A consistent copy of a SQLite ledger while stations work.
int runBackup(CliEnv &env, Ledger &ledger) {
    if (env.args.size() != 2)
        return cliUsageError(env.err, QStringLiteral("db backup takes a FILE to write"));
    const QString path = env.args[1];
    QString error;
    // A failed backup has two possible causes, and lastFault() separates them. With
    // LedgerFault::None the ledger itself reported no fault, so the message is printed without the
    // ledger's name and the status is kExitBadInput. Any other fault goes through ledgerFailure().
    if (!ledger.backup(path, &error)) {
        if (Ledger::lastFault() == LedgerFault::None) {
            env.error(error);
            return kExitBadInput;
        }
        return ledgerFailure(env, ledger, error);
    }
    env.printRecord(QStringLiteral("summary"),
                    {{QStringLiteral("command"), env.command},
                     {QStringLiteral("ledger"), ledger.name()},
                     {QStringLiteral("file"), path}},
                    QStringLiteral("ledger %1 copied to %2").arg(ledger.name(), path));
    return kExitOk;
}

// What must always hold; status 1 when something does not.
int runCheck(CliEnv &env, Ledger &ledger) {
    QStringList problems;
    QString error;
    // A false return means that the check could not be carried out and ends in ledgerFailure().
    // Problems that it found come with a true return and lead to status 1 at the end. Keep the two
    // apart, or a ledger that cannot be reached would pass for a damaged one.
    if (!ledger.check(&problems, &error))
        return ledgerFailure(env, ledger, error);
    for (const QString &p : problems)
        env.printRecord(QStringLiteral("log"), {{QStringLiteral("text"), p}}, p);
    // The summary is printed for a good ledger too, with "ok" and a count of 0, so a script finds
    // a result in either case.
    env.printRecord(
        QStringLiteral("summary"),
        {{QStringLiteral("command"), env.command},
         {QStringLiteral("ledger"), ledger.name()},
         {QStringLiteral("result"),
          problems.isEmpty() ? QStringLiteral("ok") : QStringLiteral("problems")},
         {QStringLiteral("problems"), problems.size()}},
        problems.isEmpty()
            ? QStringLiteral("ledger %1: ok").arg(ledger.name())
            : QStringLiteral("ledger %1: %2 problems").arg(ledger.name()).arg(problems.size()));
    return problems.isEmpty() ? kExitOk : kExitCheckFailed;
}

// Reads the production records `paths`: their rows, or false (said).
bool readRecords(CliEnv &env, const QStringList &paths,
                 QList<QPair<QString, QList<QStringList>>> *out) {
    // 1 << 30 bytes is 1 GiB, or 1,073,741,824.
    constexpr qint64 kRecordMaxBytes = qint64(1) << 30;
    // Stops at the first file that fails. The rows of earlier files stay in *out, so a caller that
    // gets false must not use the list. With no paths the loop does nothing and the answer is
    // true, which runSettle() relies on.
    for (const QString &path : paths) {
        QByteArray bytes;
        QString reason;
        if (readRegularFile(path, kRecordMaxBytes, &bytes, &reason, FileTrust::Own) !=
            FileStatus::Ok) {
            env.error(QStringLiteral("cannot read the production record %1: %2").arg(path, reason));
            return false;
        }
        QList<QStringList> rows;
        // Reading and parsing fail with different messages: a file that opens but holds something
        // else is named as not being a production record.
        if (!ProductionRecord::parse(bytes, &rows, &reason)) {
            env.error(QStringLiteral("%1 is not a production record: %2").arg(path, reason));
            return false;
        }
        *out << qMakePair(path, rows);
    }
    return true;
}

// After a restore: the values the production records show written are
// marked written, so that none is handed out again.
int runReconcile(CliEnv &env, Ledger &ledger) {
    if (env.args.size() < 2)
        return cliUsageError(env.err,
                             QStringLiteral("db reconcile takes one or more production records"));
    // Every file is read and parsed before the ledger is touched.
    QList<QPair<QString, QList<QStringList>>> records;
    // mid(1) leaves out the action's name, so only the file names are passed.
    if (!readRecords(env, env.args.mid(1), &records))
        return kExitBadInput;
    // Each file gets its own reconcile() call and its own summary, in the order given. The path
    // goes along with the rows, and a failure ends the run before the later files are taken up.
    for (const auto &record : records) {
        const QString &path = record.first;
        const QList<QStringList> &rows = record.second;
        LedgerReconcile report;
        QString error;
        if (!ledger.reconcile(rows, path, &report, &error))
            return ledgerFailure(env, ledger, error);
        for (const QString &m : report.mended)
            env.printRecord(QStringLiteral("log"),
                            {{QStringLiteral("text"), QStringLiteral("written now: ") + m}},
                            QStringLiteral("written now: ") + m);
        // Mind the names: "written" carries report.rows, while "rows" carries report.rowsAdded,
        // the record rows added. report.known appears in the text only and has no JSON key.
        env.printRecord(QStringLiteral("summary"),
                        {{QStringLiteral("command"), env.command},
                         {QStringLiteral("ledger"), ledger.name()},
                         {QStringLiteral("file"), path},
                         {QStringLiteral("written"), report.rows},
                         {QStringLiteral("added"), report.added},
                         {QStringLiteral("mended"), report.mended.size()},
                         {QStringLiteral("rows"), report.rowsAdded}},
                        QStringLiteral("%1: %2 values written, %3 of them added, %4 mended, %5 "
                                       "already known; %6 record rows added")
                            .arg(path)
                            .arg(report.rows)
                            .arg(report.added)
                            .arg(report.mended.size())
                            .arg(report.known)
                            .arg(report.rowsAdded));
    }
    return kExitOk;
}

// Who settles by hand: the account, on this host.
QString settledBy() {
    // Gives for instance "line on bench2". runSettle() puts it into the reason stored with each
    // value it settles.
    return QStringLiteral("%1 on %2").arg(currentAccountName(), QSysInfo::machineHostName());
}

// Reservations whose run is gone or unknown: listed with their owner and
// age; with --apply settled, written where a given record shows the value
// written, else spoiled, each with who did it.
int runSettle(CliEnv &env, Ledger &ledger) {
    QList<QPair<QString, QList<QStringList>>> records;
    // Records are optional here. Without any, `written` stays empty and no leftover counts as
    // shown by a record.
    if (!readRecords(env, env.args.mid(1), &records))
        return kExitBadInput;
    // "kind value" -> the record row that shows it written
    QHash<QString, QStringList> written;
    for (const auto &record : records) {
        // Field 6 is the kind, field 7 the value and field 9 the state. The size is tested first
        // because at() must not go past the end. A value written in several rows keeps the last of
        // them, since insert() replaces the earlier entry.
        for (const QStringList &f : record.second) {
            if (f.size() == 10 && f.at(9) == QLatin1String("written")) {
                // Kind and value are passed through ledgerKind() and ledgerValue() to get the
                // ledger's own spelling. The lookup further down uses l.kind and l.value directly,
                // so a raw spelling from the file could fail to match.
                const QString kind = ledgerKind(f.at(6));
                written.insert(kind + QLatin1Char(' ') + ledgerValue(kind, f.at(7)), f);
            }
        }
    }
    QList<LedgerLeftover> leftovers;
    QString error;
    if (!ledger.leftovers(&leftovers, &error))
        return ledgerFailure(env, ledger, error);
    const bool apply = env.parser.isSet(kApply);
    // Taken once before the loop, so the ages of all leftovers are measured against the same
    // moment.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    int settled = 0, nowWritten = 0;
    for (const LedgerLeftover &l : leftovers) {
        const QDateTime since = QDateTime::fromString(l.reservedAt, Qt::ISODateWithMs);
        // Whole minutes, rounded down: 150 seconds give 2. A reservation time that cannot be
        // parsed gives -1 instead of an age.
        const qint64 minutes = since.isValid() ? since.secsTo(now) / 60 : -1;
        // A default-made list is the sign for "not found". That is unambiguous, because the rows
        // kept above have exactly ten fields and so are never empty.
        const QStringList row = written.value(l.kind + QLatin1Char(' ') + l.value);
        const bool shown = !row.isEmpty();
        QString fate;
        // Without --apply this block is skipped, `fate` stays empty and the ledger is only read;
        // the listing is otherwise the same, so it serves as a preview.
        if (apply) {
            const QString why =
                QStringLiteral("settled by %1: %2")
                    .arg(settledBy(),
                         shown ? QStringLiteral("a record shows it written")
                               : QStringLiteral("its run is %1").arg(l.gone ? "gone" : "unknown"));
            // Inside this block `now` is the outcome the ledger reports and hides the QDateTime of
            // the same name outside.
            QString now;
            if (!ledger.settleLeftover(l, shown, why, row, &now, &error))
                return ledgerFailure(env, ledger, error);
            // (A station starting meanwhile may have settled it first.)
            fate = now;
            ++settled;
            // Counts what the ledger answered and not what `shown` asked for, because the two can
            // differ. The summary takes the rest as spoiled: 5 settled with 2 answers of "written"
            // are reported as 2 written and 3 spoiled.
            nowWritten += now == QLatin1String("written") ? 1 : 0;
        }
        const QString run = l.gone ? QStringLiteral("gone") : QStringLiteral("unknown");
        // The seven keys are those of runSpoiled(), so one reader can handle both listings. Here
        // the detail tells about the run and its owner, and "outcome" is added only for a value
        // that was settled.
        QVariantMap record{
            {QStringLiteral("kind"), l.kind},
            {QStringLiteral("value"), l.value},
            {QStringLiteral("pool"), l.pool},
            {QStringLiteral("station"), l.station},
            {QStringLiteral("device"), l.device},
            {QStringLiteral("time"), l.reservedAt},
            {QStringLiteral("detail"), QStringLiteral("run %1: %2").arg(run, l.owner)}};
        if (!fate.isEmpty())
            record.insert(QStringLiteral("outcome"), fate);
        env.printRecord(QStringLiteral("device"), record,
                        QStringLiteral("%1 %2 (pool %3) reserved %4 min ago by %5, run %6%7%8")
                            .arg(l.kind, l.value, l.pool)
                            .arg(minutes)
                            .arg(l.station, run)
                            .arg(shown ? QStringLiteral("; a record shows it written") : QString(),
                                 fate.isEmpty() ? QString() : QStringLiteral(": now ") + fate));
    }
    // "devices" is the number of leftovers listed. Without --apply nothing was settled, so
    // "written" and "spoiled" are both 0.
    env.printRecord(QStringLiteral("summary"),
                    {{QStringLiteral("command"), env.command},
                     {QStringLiteral("ledger"), ledger.name()},
                     {QStringLiteral("devices"), leftovers.size()},
                     {QStringLiteral("written"), nowWritten},
                     {QStringLiteral("spoiled"), settled - nowWritten}},
                    apply
                        ? QStringLiteral("%1 leftovers settled").arg(settled)
                        : QStringLiteral("%1 leftovers; settle them with --apply (written where a "
                                         "record given shows it, else spoiled)")
                              .arg(leftovers.size()));
    // The records may also show values written that were not among the leftovers, so their
    // complete rows are reconciled as well. The report is not printed, and the summary is already
    // out: a failure here shows up as an error after it.
    if (apply) {
        for (const auto &record : records) {
            LedgerReconcile report;
            if (!ledger.reconcile(record.second, record.first, &report, &error))
                return ledgerFailure(env, ledger, error);
        }
    }
    return kExitOk;
}

// Every station that announced itself, the newest seen first: its state as
// it said it, or gone (killed, judged on its own machine) or silent (not
// heard of for 30 s: stopped without saying so, or cut off from the ledger).
int runStations(CliEnv &env, Ledger &ledger) {
    QString error;
    QSet<QString> gone;
    // Alongside the stations the call fills `gone` with the ids of those found killed, which the
    // loop needs for judging each state.
    const QList<LedgerStation> stations = ledger.stations(&gone, &error);
    if (!error.isEmpty())
        return ledgerFailure(env, ledger, error);
    if (stopped(env))
        return kExitInterrupted;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const LedgerStation &s : stations) {
        // The state printed is this judgement, made from the station's own entry, its place in
        // `gone` and the current time. It can therefore differ from what the station last
        // announced.
        const QString state = judgedStationState(s, gone.contains(s.id), now);
        // The first arg() call fills %1 to %7 together, and the four after it fill %8 to %11 in
        // turn. Qt reads %10 and %11 as two-digit places, not as %1 followed by a digit. A new
        // place in the text means adding an argument at the matching position.
        env.printRecord(
            QStringLiteral("station"),
            {{QStringLiteral("id"), s.id},
             {QStringLiteral("station"), s.host},
             {QStringLiteral("program"), s.program},
             {QStringLiteral("job"), s.job},
             {QStringLiteral("jobHash"), s.jobHash},
             {QStringLiteral("state"), state},
             {QStringLiteral("reason"), s.reason},
             {QStringLiteral("started"), s.started},
             {QStringLiteral("seen"), s.seen},
             {QStringLiteral("lastUnit"), s.lastUnit},
             {QStringLiteral("units"), s.units},
             {QStringLiteral("passed"), s.passed},
             {QStringLiteral("failed"), s.failed}},
            QStringLiteral("%1 %2 %3: %4%5, since %6, seen %7; %8 units (%9 passed, %10 failed)%11")
                .arg(s.host, s.program, s.job, state,
                     s.reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(s.reason),
                     s.started, s.seen)
                .arg(s.units)
                .arg(s.passed)
                .arg(s.failed)
                .arg(s.lastUnit.isEmpty() ? QString()
                                          : QStringLiteral(", last unit at ") + s.lastUnit));
    }
    return kExitOk;
}

// The shift report: what the stations did with their units between two times,
// as CSV or as one self-contained HTML page with its charts.
int runReport(CliEnv &env, Ledger &ledger) {
    QDateTime since, until;
    if (!timeOption(env, kSince, &since) || !timeOption(env, kUntil, &until))
        return kExitUsage;
    // The value is put into lower case first, so "PDF" works like "pdf". The check comes before
    // the ledger is queried, and a wrong format costs no reading.
    const QString format =
        env.parser.isSet(kFormat) ? env.parser.value(kFormat).toLower() : QStringLiteral("csv");
    if (format != QLatin1String("csv") && format != QLatin1String("html") &&
        format != QLatin1String("pdf"))
        return cliUsageError(env.err, QStringLiteral("--format is csv, html or pdf"));
    // Empty when the option is not given. units() takes no station, so the units of all stations
    // are read and buildLineReport() gets the name along with them; valuesUsed() is given it
    // directly.
    const QString station = env.parser.value(kStationOption);
    QString error;
    const QList<LedgerUnit> units = ledger.units(since, until, &error);
    // Each further query runs only while `error` is empty. Otherwise a later call could overwrite
    // the first failure's text, or the fault that ledgerFailure() asks for, and the single check
    // below would report the wrong cause.
    const QMap<QString, int> used =
        error.isEmpty() ? ledger.valuesUsed(since, until, station, &error) : QMap<QString, int>();
    // This list is read without time limits; buildLineReport() receives it together with `since`
    // and `until`.
    const QStringList spoiled = error.isEmpty() ? ledger.spoiled(&error) : QStringList();
    if (!error.isEmpty())
        return ledgerFailure(env, ledger, error);
    if (stopped(env))
        return kExitInterrupted;
    const LineReport report = buildLineReport(units, used, spoiled, since, until, station);
    // The format was checked above, so what is neither html nor pdf can only be csv.
    writeRaw(env, format == QLatin1String("html")  ? lineReportHtml(report)
                  : format == QLatin1String("pdf") ? lineReportPdf(report)
                                                   : lineReportCsv(report));
    return kExitOk;
}

// Twelve actions are tested by name, and the last return takes what is left, which is
// export-record. An action added to the list in runDb() but not here would therefore run the
// export.
int runDbAction(CliEnv &env, const QString &action, Ledger &ledger) {
    if (action == QLatin1String("report"))
        return runReport(env, ledger);
    if (action == QLatin1String("stations"))
        return runStations(env, ledger);
    if (action == QLatin1String("settle"))
        return runSettle(env, ledger);
    if (action == QLatin1String("backup"))
        return runBackup(env, ledger);
    if (action == QLatin1String("check"))
        return runCheck(env, ledger);
    if (action == QLatin1String("reconcile"))
        return runReconcile(env, ledger);
    if (action == QLatin1String("init"))
        return runInit(env, ledger);
    if (action == QLatin1String("import-list"))
        return runImport(env, ledger);
    if (action == QLatin1String("add-range"))
        return runAddRange(env, ledger);
    if (action == QLatin1String("status"))
        return runStatus(env, ledger);
    if (action == QLatin1String("spoiled"))
        return runSpoiled(env, ledger);
    if (action == QLatin1String("export-units"))
        return runExportUnits(env, ledger);
    return runExport(env, ledger);
}
#endif

int runDb(CliEnv &env) {
#ifdef VELQUIST_HAVE_LEDGER
    // The actions accepted, and also the text of the usage message. A new one needs an entry here,
    // a branch in runDbAction() and a mention in the summary in dbCommands().
    const QStringList actions{
        QStringLiteral("init"),   QStringLiteral("import-list"),  QStringLiteral("add-range"),
        QStringLiteral("status"), QStringLiteral("spoiled"),      QStringLiteral("export-record"),
        QStringLiteral("backup"), QStringLiteral("check"),        QStringLiteral("reconcile"),
        QStringLiteral("settle"), QStringLiteral("export-units"), QStringLiteral("stations"),
        QStringLiteral("report")};
    // Emptiness is tested first because first() may not be called on an empty list.
    if (env.args.isEmpty() || !actions.contains(env.args.first()))
        return cliUsageError(
            env.err, QStringLiteral("db needs one of: %1").arg(actions.join(QStringLiteral(", "))));
    const QString action = env.args.first();
    // These actions judge their further arguments themselves; settle takes any number, including
    // none. For the others runDb() makes sure below that the action's name stands alone.
    const QStringList withArguments{QStringLiteral("import-list"), QStringLiteral("add-range"),
                                    QStringLiteral("init"),        QStringLiteral("backup"),
                                    QStringLiteral("reconcile"),   QStringLiteral("settle")};
    if (!withArguments.contains(action) && env.args.size() != 1)
        return cliUsageError(env.err, QStringLiteral("db %1 takes no arguments").arg(action));
    QString error;
    // A signal stops the command, also while it waits for the ledger: a
    // change not yet committed is rolled back, and what a reading action
    // found is not printed.
    const std::function<bool()> stop = env.devices.session().interruptRequested;
    // No job is involved here, so the location is --database when given and the default otherwise.
    // The same stop hook goes to the ledger, and notices that come up while it is in use are
    // printed through env.error().
    std::unique_ptr<Ledger> ledger = Ledger::open(
        env.ledgerLocation(), &error, {stop, [&env](const QString &notice) { env.error(notice); }});
    // A null ledger after an interruption is let through on purpose: it gets kExitInterrupted on
    // the next line and then the common message, instead of being reported as a ledger that cannot
    // be opened.
    if (!ledger && Ledger::lastFault() != LedgerFault::Interrupted) {
        env.error(error);
        return kExitLedger;
    }
    const int status = ledger ? runDbAction(env, action, *ledger) : kExitInterrupted;
    // The signal is checked again because it may arrive when the action has already finished. The
    // action's status then picks the message, but the exit status is 130 in both cases.
    if (stopped(env)) {
        env.error(status == kExitInterrupted
                      ? QStringLiteral("interrupted; the ledger is as it was before the command")
                      : QStringLiteral("interrupted after the command was done"));
        return kExitInterrupted;
    }
    return status;
#else
    // The command stays registered in a build without ledger support and answers each action with
    // this message and status 69.
    env.error(QStringLiteral("this build has no ledger"));
    return kExitLedger;
#endif
}

}  // namespace

// Defined outside the ledger's #ifdef, so builds without a ledger have it too. *notice is written
// only when the default is taken; with a database or a job's ledger it keeps its old content, so
// the caller should pass an empty string.
QString CliEnv::ledgerLocation(const QString &fromJob, QString *notice) const {
    if (!database.isEmpty())
        return database;
    if (!fromJob.isEmpty())
        return fromJob;
    const DefaultLedger d = defaultLedger();
    if (notice)
        *notice = d.notice;
    return d.location;
}

void CliEnv::announceLedger(const QString &name, const QString &id, const QString &notice) {
    if (json) {
        // With no ledger in use the key is still there, with null as its value, so a reader need
        // not tell an absent key from a ledger without a name. "id" and "notice" are left out when
        // empty.
        QVariantMap line{{QStringLiteral("ledger"), name.isEmpty() ? QVariant() : QVariant(name)}};
        if (!id.isEmpty())
            line.insert(QStringLiteral("id"), id);
        if (!notice.isEmpty())
            line.insert(QStringLiteral("notice"), notice);
        // The JSON line goes to stdout and does not depend on --quiet, whereas the text forms
        // below go to stderr.
        writeJsonLine(out, QStringLiteral("ledger"), line);
        return;
    }
    // The notice comes before the ledger's name and is printed in either case, with a ledger or
    // without.
    if (!notice.isEmpty())
        err << "velquist-cli: " << notice << Qt::endl;
    if (name.isEmpty())
        err << "velquist-cli: no ledger" << (noLedger ? " (--no-ledger)" : "")
            << ": the values are not checked against other programs and stations" << Qt::endl;
    else if (!parser.isSet(QStringLiteral("quiet")))  // results only; the warnings above stay
        err << "velquist-cli: ledger " << name << " (" << id << ")" << Qt::endl;
}

// Registers a single command whose actions are positional arguments, so the options belong to all
// actions at once. An action reads just its own: --hex given to status is parsed and has no
// effect.
QList<CliCommand> dbCommands() {
    return {
        {QStringLiteral("db"),
         QStringLiteral("ACTION"),
         QStringLiteral("The ledger: init [ROLE], import-list POOL FILE, add-range POOL FIRST "
                        "LAST, status, spoiled, export-record, export-units, stations, report, "
                        "backup FILE, check, reconcile RECORD..., settle [RECORD...]."),
         {{kSince,
           QStringLiteral("export-record, export-units, report: only rows from this time on "
                          "(ISO 8601)."),
           QStringLiteral("TIME")},
          {kUntil,
           QStringLiteral("export-record, export-units, report: only rows (units that ended) "
                          "before this time."),
           QStringLiteral("TIME")},
          {kStationOption, QStringLiteral("report: only this station's units (its host name)."),
           QStringLiteral("HOST")},
          {kFormat,
           QStringLiteral("report: csv (the default), html (one page, its charts "
                          "inline) or pdf (A4 pages)."),
           QStringLiteral("FORMAT")},
          {kHex, QStringLiteral("add-range: count as the SN counter counts, each half of six "
                                "characters in hexadecimal.")},
          {kDecimal, QStringLiteral("add-range: count the serials' trailing digits in decimal.")},
          {kApply, QStringLiteral("settle: settle the leftovers listed (written where a record "
                                  "given shows it, else spoiled).")}},
         runDb},
    };
}

}  // namespace velquist
