#include "production/job.h"

#include "production/ledgerlocation.h"

#include "package/packagefile.h"
#include "package/usbidentity.h"
#include "production/engineerpassword.h"
#include "protocol/parameters.h"
#include "settings/safefile.h"
#include "settings/settingsfiles.h"
#include "settings/writecheck.h"
#include "sn/snfile.h"
#include "sn/snwrite.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>

#include <algorithm>

namespace velquist {

namespace {

constexpr qint64 kMaxJobBytes = 65536;

// One `key = value` of the file, with where it stood.
struct IniValue {
    QString value;
    // Counts from 1, so 0 means the key was not in the file; JobReader::fail chooses its wording
    // by this.
    int line = 0;
};

// line is where the header stood. The map sorts keys by name, so a walk over them does not follow
// the order of the file.
struct IniSection {
    int line = 0;
    QMap<QString, IniValue> keys;
};

}  // namespace

// Only the last suffix is dropped: /data/run.1.csv gives /data/run.1-units.csv. An empty record
// path gives an empty result instead of a stray file called "-units.csv".
QString unitsFileFor(const QString &recordPath) {
    if (recordPath.isEmpty())
        return QString();
    const QFileInfo record(recordPath);
    return record.dir().filePath(record.completeBaseName() + QStringLiteral("-units.csv"));
}

QMap<QString, QStringList> jobFileKeys() {
    QMap<QString, QStringList> keys{
        {QStringLiteral("job"),
         {QStringLiteral("steps"), QStringLiteral("verify"), QStringLiteral("record"),
          QStringLiteral("units"), QStringLiteral("state")}},
        {QStringLiteral("bt-mac"), {QStringLiteral("start")}},
        {QStringLiteral("ble-mac"), {QStringLiteral("start")}},
        {QStringLiteral("bt-name"), {QStringLiteral("name"), QStringLiteral("count")}},
        {QStringLiteral("ble-name"), {QStringLiteral("name"), QStringLiteral("count")}},
        {QStringLiteral("sn"),
         {QStringLiteral("list"), QStringLiteral("start"), QStringLiteral("pool")}},
        {QStringLiteral("pool"), {QStringLiteral("database")}},
        {QStringLiteral("station"), {QStringLiteral("engineer"), QStringLiteral("shifts")}},
        {QStringLiteral("unit"), {QStringLiteral("scan"), QStringLiteral("pattern")}},
        // [ports]: a label printed on the fixture = where its port is (any label).
        {QStringLiteral("ports"), {}},
        {QStringLiteral("upgrade"), {QStringLiteral("package")}},
        {QStringLiteral("usb-identity"), usbIdentityKeys()},
        {QStringLiteral("label"), labelKeys()},
    };
    return keys;
}

namespace {

// A quoted value is taken as it stands between its quotes (\" and \\ are a
// quote and a backslash), so a value may hold ';' or leading spaces.
bool unquote(const QString &raw, QString *value) {
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one. False only means "not quoted": *value is untouched and the caller goes on with the raw
    // text.
    if (raw.size() < 2 || !raw.startsWith(QLatin1Char('"')) || !raw.endsWith(QLatin1Char('"')))
        return false;
    value->clear();
    for (int i = 1; i < raw.size() - 1; ++i) {
        // The backslash is dropped and whatever follows it is kept, so a quoted Windows path needs
        // doubled backslashes: "C:\new" becomes C:new. A single backslash right before the closing
        // quote has nothing left to escape and stays, so "C:\" becomes C:\.
        if (raw[i] == QLatin1Char('\\') && i + 1 < raw.size() - 1)
            ++i;
        *value += raw[i];
    }
    return true;
}

// Goes through the lines once, with `section` holding the last header seen. On failure *sections
// may be partly filled, so the caller must not use it. The message does not name the file;
// readStationJob puts the path in front.
bool parseIni(const QByteArray &bytes, QMap<QString, IniSection> *sections, QString *error) {
    const QMap<QString, QStringList> keys = jobFileKeys();
    // A NUL would end the text there (the keys after it silently lost), and a
    // byte that is not UTF-8 would reach a device as U+FFFD.
    const QString textProblem = textBytesProblem(bytes);
    if (!textProblem.isEmpty()) {
        *error = textProblem;
        return false;
    }
    QString text = QString::fromUtf8(bytes);
    // A byte order mark would stick to the first line, and a "[job]" there would no longer start
    // with '['.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    const QStringList lines = text.split(QLatin1Char('\n'));
    QString section;
    for (int i = 0; i < lines.size(); ++i) {
        const int n = i + 1;
        // Trimming also removes the '\r' that a file with Windows line ends leaves after the
        // split.
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) ||
            line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Nothing may follow the bracket, not even a comment: "[job] ; main" is refused
            // because it does not end in ']'.
            if (!line.endsWith(QLatin1Char(']'))) {
                *error = QStringLiteral("line %1: '%2' is not a section header").arg(n).arg(line);
                return false;
            }
            section = line.mid(1, line.size() - 2).trimmed();
            if (!keys.contains(section)) {
                *error = QStringLiteral("line %1: unknown section [%2]; a job has the sections %3")
                             .arg(n)
                             .arg(section, QStringList(keys.keys()).join(QStringLiteral(", ")));
                return false;
            }
            // A section gets its entry at the header, before any key is read. An empty section
            // therefore counts as given, both for this test and for the one in JobReader::steps.
            if (sections->contains(section)) {
                *error = QStringLiteral("line %1: section [%2] is given twice (first on line %3)")
                             .arg(n)
                             .arg(section)
                             .arg(sections->value(section).line);
                return false;
            }
            (*sections)[section].line = n;
            continue;
        }
        // Only the first '=' splits, so "pattern = a=b" gives the key pattern and the value a=b.
        // The test for <= 0 catches a line without '=' (-1) as well as one without a key (0).
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            *error = QStringLiteral("line %1: '%2' is not 'key = value'").arg(n).arg(line);
            return false;
        }
        const QString key = line.left(eq).trimmed();
        const QString raw = line.mid(eq + 1).trimmed();
        if (section.isEmpty()) {
            *error = QStringLiteral("line %1: '%2' stands before any section").arg(n).arg(key);
            return false;
        }
        const QString where = QStringLiteral("line %1: [%2] %3").arg(n).arg(section, key);
        static const QRegularExpression portLabel(QStringLiteral("^[A-Za-z0-9_.-]{1,16}$"));
        if (section == QLatin1String("ports") && !portLabel.match(key).hasMatch()) {
            *error = QStringLiteral("%1: a port label is 1 to 16 letters, digits, '.', '-' or '_'")
                         .arg(where);
            return false;
        }
        if (section != QLatin1String("ports") && !keys.value(section).contains(key)) {
            *error = QStringLiteral("%1: unknown key; [%2] takes %3")
                         .arg(where, section, keys.value(section).join(QStringLiteral(", ")));
            return false;
        }
        IniSection &s = (*sections)[section];
        if (s.keys.contains(key)) {
            *error = QStringLiteral("%1: given twice (first on line %2)")
                         .arg(where)
                         .arg(s.keys.value(key).line);
            return false;
        }
        QString value;
        if (!unquote(raw, &value)) {
            // Other INI readers cut the value at ';': "steps = bt-mac; sn"
            // would quietly lose its last step.
            if (raw.contains(QLatin1Char(';'))) {
                *error = QStringLiteral(
                             "%1: the value holds ';', which INI files read as the "
                             "start of a comment; separate steps with commas "
                             "(steps = bt-mac, sn) and quote any other value that "
                             "holds ';'")
                             .arg(where);
                return false;
            }
            value = raw;
        }
        // Refuses both a bare "key =" and a pair of empty quotes. Each value that gets stored is
        // thus non-empty, and later code may take an empty string to mean that the key was not
        // given.
        if (value.isEmpty()) {
            *error = QStringLiteral("%1: no value").arg(where);
            return false;
        }
        s.keys.insert(key, IniValue{value, n});
    }
    return true;
}

// Case does not matter. Any other text returns false and leaves *value as it was.
bool parseBool(const QString &text, bool *value) {
    const QString t = text.toLower();
    if (t == QLatin1String("true") || t == QLatin1String("yes") || t == QLatin1String("on") ||
        t == QLatin1String("1")) {
        *value = true;
        return true;
    }
    if (t == QLatin1String("false") || t == QLatin1String("no") || t == QLatin1String("off") ||
        t == QLatin1String("0")) {
        *value = false;
        return true;
    }
    return false;
}

// Reads the job's sections into `job`, checking each value by the rules the
// CLI applies to its options.
class JobReader {
public:
    // Holds a reference to the section map and the pointer to the error text, so both must outlive
    // the reader. The folder is copied; file() resolves relative paths against it.
    JobReader(const QMap<QString, IniSection> &sections, const QDir &base, QString *error)
        : sections_(sections), base_(base), error_(error) {}

    bool fail(const QString &section, const QString &key, const QString &why) {
        const IniValue v = sections_.value(section).keys.value(key);
        *error_ = v.line > 0
                      ? QStringLiteral("line %1: [%2] %3: %4").arg(v.line).arg(section, key, why)
                      : QStringLiteral("[%1] %2: %3").arg(section, key, why);
        return false;
    }
    bool has(const QString &section, const QString &key) const {
        return sections_.value(section).keys.contains(key);
    }
    // An absent section or key gives an empty string. That is unambiguous, because parseIni lets
    // no empty value through.
    QString value(const QString &section, const QString &key) const {
        return sections_.value(section).keys.value(key).value;
    }
    bool required(const QString &section, const QString &key, QString *value) {
        if (!has(section, key))
            return fail(section, key, QStringLiteral("missing"));
        *value = this->value(section, key);
        return true;
    }
    // An absent key is no error and yields the fallback; only a value that is present and not
    // understood fails.
    bool flag(const QString &section, const QString &key, bool fallback, bool *out) {
        *out = fallback;
        if (has(section, key) && !parseBool(value(section, key), out))
            return fail(section, key,
                        QStringLiteral("'%1' is not true or false").arg(this->value(section, key)));
        return true;
    }
    // Relative paths start from the folder of the job file, not from the directory the program was
    // started in: for a job in /jobs, "../out/log.csv" gives /out/log.csv. An absent key gives an
    // empty string.
    QString file(const QString &section, const QString &key) const {
        return has(section, key) ? QDir::cleanPath(base_.absoluteFilePath(value(section, key)))
                                 : QString();
    }

    // Has to run before values(), which asks the job for its steps to decide which sections it
    // reads.
    bool steps(StationJob *job) {
        if (!sections_.contains(QStringLiteral("job"))) {
            *error_ = QStringLiteral("the job has no [job] section");
            return false;
        }
        QString listed;
        if (!required(QStringLiteral("job"), QStringLiteral("steps"), &listed))
            return false;
        QSet<StepKind> named;
        // The split keeps empty items: "bt-mac," gives "bt-mac" and an empty name, and the empty
        // one is looked up like any other instead of being skipped.
        for (const QString &item : listed.split(QLatin1Char(','))) {
            const QString name = item.trimmed();
            const StepInfo *step = findStep(name);
            if (!step) {
                QStringList all;
                for (const StepInfo &s : stationSteps())
                    all << QString::fromLatin1(s.name);
                return fail(QStringLiteral("job"), QStringLiteral("steps"),
                            QStringLiteral("'%1' is not a step; steps are %2, separated by commas")
                                .arg(name, all.join(QStringLiteral(", "))));
            }
            // Repeats are found by kind, not by spelling. The set also serves the two loops below.
            if (named.contains(step->kind))
                return fail(QStringLiteral("job"), QStringLiteral("steps"),
                            QStringLiteral("names %1 twice").arg(name));
            named.insert(step->kind);
        }
        // The steps run in the table's order, whatever order the file lists.
        for (const StepInfo &s : stationSteps()) {
            if (named.contains(s.kind))
                job->steps << s.kind;
        }
        // A step's section without the step is a job that does less than it
        // says, the usual sign of a step list cut short.
        for (auto it = sections_.cbegin(); it != sections_.cend(); ++it) {
            // A section whose name is not a step's is passed over. With "steps = bt-mac" and a
            // section [sn], the job is refused and the message points to the line of [sn].
            const StepInfo *step = findStep(it.key());
            if (step && !named.contains(step->kind)) {
                *error_ = QStringLiteral(
                              "line %1: section [%2] is given, but [job] steps does "
                              "not name %2")
                              .arg(it.value().line)
                              .arg(it.key());
                return false;
            }
        }
        return true;
    }

    // Fills in the settings of the steps that steps() has put into the job. The address, name, sn
    // and upgrade parts are skipped when their step is not in the job, so a required key is
    // demanded only where it will be used.
    bool values(StationJob *job) {
        for (StepKind kind : {StepKind::BtMac, StepKind::BleMac}) {
            if (!job->has(kind))
                continue;
            const QString s = stepName(kind);
            QString start;
            if (!required(s, QStringLiteral("start"), &start))
                return false;
            const QString address = normalisedMacAddress(start);
            if (address.isEmpty())
                return fail(s, QStringLiteral("start"),
                            QStringLiteral("'%1' is not a MAC address; give 12 hexadecimal "
                                           "digits as 11-22-33-44-55-66, 11:22:33:44:55:66 or "
                                           "112233445566")
                                .arg(start));
            // The address is kept as bare digits: 11-22-33-44-55-66 becomes 112233445566.
            job->macStart[kind] = QString(address).remove(QLatin1Char('-'));
        }
        for (StepKind kind : {StepKind::BtName, StepKind::BleName}) {
            if (!job->has(kind))
                continue;
            const QString s = stepName(kind);
            const NameKind nameKind = kind == StepKind::BtName ? NameKind::Bt : NameKind::Ble;
            QString name;
            bool counted = false;
            if (!required(s, QStringLiteral("name"), &name) ||
                !flag(s, QStringLiteral("count"), false, &counted))
                return false;
            // A fixed name has to pass only the first check. A counted one must also be fit for
            // counting, and that is asked only once the name itself is valid, so the more basic
            // problem is the one reported.
            QString problem = nameProblem(nameKind, name);
            if (problem.isEmpty() && counted)
                problem = nameCounterProblem(nameKind, name);
            if (!problem.isEmpty())
                return fail(s, QStringLiteral("name"), problem);
            job->name[kind] = name;
            job->nameCounted[kind] = counted;
        }
        if (job->has(StepKind::Sn)) {
            const QString s = QStringLiteral("sn");
            job->snList = file(s, QStringLiteral("list"));
            job->snStart = value(s, QStringLiteral("start"));
            job->snPool = value(s, QStringLiteral("pool"));
            // Adds up how many of the three sources are given and wants exactly 1: none makes 0,
            // and a list together with a start makes 2. Later code relies on this when it tests
            // them one after the other.
            if (int(!job->snList.isEmpty()) + int(!job->snStart.isEmpty()) +
                    int(!job->snPool.isEmpty()) !=
                1) {
                *error_ = QStringLiteral("[sn]: give one of list, start or pool");
                return false;
            }
            if (!job->snStart.isEmpty()) {
                // Covers only the rules that do not depend on the length of a serial. That length
                // is not in the job file, so checkStationJob tests it once it is told snLength.
                const QString problem = serialCounterProblem(job->snStart);
                if (!problem.isEmpty())
                    return fail(s, QStringLiteral("start"), problem);
            }
        }
        if (job->has(StepKind::Upgrade)) {
            QString package;
            // The text read here is not used further: the call is made for its "missing" error,
            // and file() then reads the same key again to turn it into a full path.
            if (!required(QStringLiteral("upgrade"), QStringLiteral("package"), &package))
                return false;
            job->packagePath = file(QStringLiteral("upgrade"), QStringLiteral("package"));
        }
        // Runs for each job, with or without the usb-identity step, so job->identity has an entry
        // for every key. A key that is not given is checked too, as empty text, so a rule in
        // usbIdentityProblem that refused an empty value would make that key compulsory even for
        // jobs that don't use the step.
        for (const QString &key : usbIdentityKeys()) {
            const QString s = QStringLiteral("usb-identity");
            // Only the offset has a default. It is written as upper-case hexadecimal without a
            // prefix, so 0x3f000 would become 3F000, and goes through the same check as a value
            // from the file.
            const QString v =
                has(s, key) ? value(s, key)
                : key == QLatin1String("offset")
                    ? QStringLiteral("%1").arg(kDefaultIdentityOffset, 0, 16).toUpper()
                    : QString();
            const QString problem = usbIdentityProblem(key, v);
            if (!problem.isEmpty())
                return fail(s, key, problem);
            job->identity[key] = v;
        }
        return true;
    }

private:
    const QMap<QString, IniSection> &sections_;
    QDir base_;
    QString *error_;
};

// Both ends are inclusive, hence the - 1: first 0x1000 with count 16 gives "001000-00100F". The
// count must be at least 1, or the end would lie before the start.
QString hexRange(quint64 first, quint64 count) {
    return QStringLiteral("%1-%2")
        .arg(first, 6, 16, QLatin1Char('0'))
        .arg(first + count - 1, 6, 16, QLatin1Char('0'))
        .toUpper();
}

// Every serial of the list, by the rules of a typed one.
bool checkSnListLines(const QString &path, int snLength, QString *error) {
    QFile file;
    QString reason;
    const FileStatus status =
        openRegularFile(file, path, QIODevice::ReadOnly, kSnFileMaxBytes, &reason, FileTrust::Own);
    if (status == FileStatus::Untrusted) {
        *error = QStringLiteral("[sn] list %1 is not used: %2").arg(path, reason);
        return false;
    }
    if (status != FileStatus::Ok) {
        *error = QStringLiteral("[sn] list %1: %2").arg(path, reason);
        return false;
    }
    // Whole lines of UTF-8 text: a NUL or a stray byte is named by its line.
    const QByteArray bytes = file.readAll();
    const QString textProblem = textBytesProblem(bytes);
    if (!textProblem.isEmpty()) {
        *error = QStringLiteral("[sn] list %1: %2").arg(path, textProblem);
        return false;
    }
    QTextStream stream(bytes);
    // Without this the stream would decode by the locale's codec, and the same list could read
    // differently on another station.
    stream.setCodec("UTF-8");
    int n = 0;
    while (!stream.atEnd()) {
        // readLine drops the line end but nothing else. Spaces around a serial and blank lines
        // between serials go to serialProblem as they are, while the newline that ends the last
        // line does not add another one.
        const QString line = stream.readLine();
        ++n;
        const QString problem = serialProblem(line, snLength);
        if (!problem.isEmpty()) {
            *error = QStringLiteral("[sn] list %1 line %2: %3").arg(path).arg(n).arg(problem);
            return false;
        }
    }
    // Reached with 0 only when the file holds no bytes; a file of one blank line has already been
    // through the loop with n = 1.
    if (n == 0) {
        *error = QStringLiteral("[sn] list %1 is empty").arg(path);
        return false;
    }
    return true;
}

}  // namespace

// False when the step's value is fixed, true when it is drawn from a counter or a list. A name can
// be either, so there the job's count flag decides, and a step without an entry in nameCounted
// reads as false. The switch has no default, which lets the compiler warn when StepValue gains a
// member.
bool StationJob::takesValue(StepKind step) const {
    switch (stepInfo(step).value) {
        case StepValue::Fixed:
            return false;
        case StepValue::CounterOrFixed:
            return nameCounted.value(step);
        case StepValue::Counter:
        case StepValue::ListOrCounter:
            break;
    }
    return true;
}

bool readStationJob(const QString &path, StationJob *job, QString *error) {
    QFile file;
    QString reason;
    const FileStatus status =
        openRegularFile(file, path, QIODevice::ReadOnly, kMaxJobBytes, &reason, FileTrust::Own);
    if (status == FileStatus::Untrusted) {
        *error = QStringLiteral("the job %1 is not used: %2").arg(path, reason);
        return false;
    }
    if (status != FileStatus::Ok) {
        *error = QStringLiteral("%1 is not a job file: %2").arg(path, reason);
        return false;
    }
    const QByteArray bytes = file.readAll();
    QMap<QString, IniSection> sections;
    QString why;
    if (!parseIni(bytes, &sections, &why)) {
        *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    }
    const QFileInfo info(path);
    JobReader reader(sections, info.absoluteDir(), &why);
    StationJob read;
    read.jobName = info.fileName();
    read.contentHash = QString::fromLatin1(
        QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(16));
    const QString j = QStringLiteral("job");
    if (!reader.steps(&read) || !reader.flag(j, QStringLiteral("verify"), true, &read.verify) ||
        !reader.values(&read)) {
        *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    }
    // A job names its ledger by an absolute path or a server's address: a
    // relative path would make a ledger of its own in every copy of the job's
    // folder (and in every folder it is started from).
    const QString database = reader.value(QStringLiteral("pool"), QStringLiteral("database"));
    if (!database.isEmpty()) {
        const QString problem = ledgerLocationProblem(database);
        if (!problem.isEmpty()) {
            reader.fail(QStringLiteral("pool"), QStringLiteral("database"), problem);
            *error = QStringLiteral("%1: %2").arg(path, why);
            return false;
        }
        if (!isPostgresLocation(database) && QDir::isRelativePath(sqliteLocationPath(database))) {
            reader.fail(QStringLiteral("pool"), QStringLiteral("database"),
                        QStringLiteral("'%1' is a relative path; name the ledger by its absolute "
                                       "path (for example %2), so that every copy of the job "
                                       "uses the same one")
                            .arg(database, QDir::cleanPath(info.absoluteDir().absoluteFilePath(
                                               sqliteLocationPath(database)))));
            *error = QStringLiteral("%1: %2").arg(path, why);
            return false;
        }
        read.database = database;
    }
    // The window's engineer mode: a hash, never the password itself.
    read.engineerHash = reader.value(QStringLiteral("station"), QStringLiteral("engineer"));
    // Each port once: two labels on one port would hide a unit behind another.
    QMap<QString, QString> labelOf;
    const IniSection ports = sections.value(QStringLiteral("ports"));
    for (auto it = ports.keys.cbegin(); it != ports.keys.cend(); ++it) {
        const QString location = it.value().value;
        if (labelOf.contains(location)) {
            *error = QStringLiteral("%1: line %2: [ports] %3: %4 is the port of %5 already")
                         .arg(path)
                         .arg(it.value().line)
                         .arg(it.key(), location, labelOf.value(location));
            return false;
        }
        labelOf.insert(location, it.key());
        read.ports.insert(it.key(), location);
    }
    if (!read.engineerHash.isEmpty() && !isEngineerPasswordHash(read.engineerHash)) {
        reader.fail(QStringLiteral("station"), QStringLiteral("engineer"),
                    QStringLiteral("not a password hash; make one with velquist-cli "
                                   "engineer-password"));
        *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    }
    // When the shifts start (local time): the window counts the job's units
    // since the last of them.
    const QString shifts = reader.value(QStringLiteral("station"), QStringLiteral("shifts"));
    for (const QString &part : shifts.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QTime start = QTime::fromString(part.trimmed(), QStringLiteral("HH:mm"));
        if (!start.isValid() || read.shifts.contains(start)) {
            reader.fail(QStringLiteral("station"), QStringLiteral("shifts"),
                        QStringLiteral("'%1' is not a time of day HH:MM given once (such as "
                                       "06:00, 14:00, 22:00)")
                            .arg(part.trimmed()));
            *error = QStringLiteral("%1: %2").arg(path, why);
            return false;
        }
        read.shifts << start;
    }
    std::sort(read.shifts.begin(), read.shifts.end());
    // Scanned codes: whether a unit needs one, and what one looks like.
    const QString scan = reader.value(QStringLiteral("unit"), QStringLiteral("scan")).toLower();
    if (scan == QLatin1String("required")) {
        read.scan = StationJob::Scan::Required;
    } else if (scan == QLatin1String("optional")) {
        read.scan = StationJob::Scan::Optional;
    } else if (!scan.isEmpty() && scan != QLatin1String("off")) {
        reader.fail(QStringLiteral("unit"), QStringLiteral("scan"),
                    QStringLiteral("'%1' is not required, optional or off").arg(scan));
        *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    }
    read.scanPattern = reader.value(QStringLiteral("unit"), QStringLiteral("pattern"));
    if (!read.scanPattern.isEmpty()) {
        const QRegularExpression pattern(read.scanPattern);
        if (!pattern.isValid()) {
            reader.fail(QStringLiteral("unit"), QStringLiteral("pattern"),
                        QStringLiteral("not a regular expression: %1").arg(pattern.errorString()));
            *error = QStringLiteral("%1: %2").arg(path, why);
            return false;
        }
    }
    // The label: its fields are the steps' values and the unit's own.
    if (sections.contains(QStringLiteral("label"))) {
        QMap<QString, QString> keys;
        const IniSection label = sections.value(QStringLiteral("label"));
        for (auto it = label.keys.cbegin(); it != label.keys.cend(); ++it)
            keys.insert(it.key(), it.value().value);
        QStringList steps;
        for (StepKind s : read.steps)
            steps << stepName(s);
        QString key, problem;
        if (!readLabelJob(keys, labelFieldNames(steps), &read.label, &key, &problem)) {
            reader.fail(QStringLiteral("label"), key, problem);
            *error = QStringLiteral("%1: %2").arg(path, why);
            return false;
        }
        // A folder named in the job is the job's folder's.
        if (read.label.output == LabelJob::Output::File)
            read.label.target =
                QDir::cleanPath(info.absoluteDir().absoluteFilePath(read.label.target));
    }
    read.recordPath = reader.file(j, QStringLiteral("record"));
    read.unitsPath = reader.file(j, QStringLiteral("units"));
    read.statePath = reader.file(j, QStringLiteral("state"));
    if (read.statePath.isEmpty())
        read.statePath = info.absoluteFilePath() + QStringLiteral(".state");
    *job = read;
    return true;
}

// Expects a job that readStationJob has filled. onLedger drops only the demand that the state file
// can be written; the file is still read and its counters are still checked.
bool checkStationJob(const StationJob &job, const QByteArray &snOffset, int snLength,
                     QString *error, bool onLedger) {
    if (job.has(StepKind::Sn)) {
        // At most one of start and list is set. A job that draws from a pool passes both tests by,
        // since it names no serial that could be checked here.
        if (!job.snStart.isEmpty()) {
            const QString problem = serialProblem(job.snStart, snLength);
            if (!problem.isEmpty()) {
                *error = QStringLiteral("[sn] start: %1").arg(problem);
                return false;
            }
        } else if (!job.snList.isEmpty() && !checkSnListLines(job.snList, snLength, error)) {
            return false;
        }
    }
    if (job.has(StepKind::Sn) && job.has(StepKind::UsbIdentity)) {
        const quint64 sn = snFlashAddress(snOffset);
        const quint64 id = parseIdentityOffset(job.identity.value(QStringLiteral("offset")));
        const QMap<QString, QString> &v = job.identity;
        // The texts in the record vary in length, so the record is composed just as it would be
        // from these values and its bytes are counted.
        const quint64 idBytes =
            quint64(identityRecordBytes(
                        composeUsbIdentityRecord(
                            v.value(QStringLiteral("pid")), v.value(QStringLiteral("vid")),
                            v.value(QStringLiteral("serial")), v.value(QStringLiteral("product")),
                            v.value(QStringLiteral("manufacturer"))))
                        .size());
        // Two ranges overlap when each starts before the other ends. With sn at 0x1000 and 16
        // bytes long, an identity at 0x100F shares one byte and is refused, while one at 0x1010
        // only touches the end and passes. The test for snLength > 0 comes first because a
        // negative length would turn into a huge number in the cast.
        if (snLength > 0 && sn < id + idBytes && id < sn + quint64(snLength)) {
            *error = QStringLiteral(
                         "usb-identity writes flash %1 and sn writes flash %2 "
                         "(ZK_SN.ini): the ranges overlap, so one would overwrite "
                         "the other; move [usb-identity] offset")
                         .arg(hexRange(id, idBytes), hexRange(sn, quint64(snLength)));
            return false;
        }
    }
    // A state file's counters go through the job's own checks: a value it
    // keeps never reaches a device that the job itself would refuse.
    QString untrusted;
    // `untrusted` is filled for whatever keeps an existing file from being read, not just for its
    // owner. A file that is not there gives no entries and no problem, so a job's first run
    // passes.
    const QMap<QString, StateFileStep> state = readStateFile(job.statePath, &untrusted);
    if (!untrusted.isEmpty()) {
        *error = QStringLiteral("the state file %1 is not used: %2").arg(job.statePath, untrusted);
        return false;
    }
    for (StepKind s : job.steps) {
        const StateFileStep kept = state.value(stepName(s));
        // Says whether the step goes on from a saved value. For sn only a start counts up; with a
        // list or a pool a leftover "next" is not judged. The last branch is true for all other
        // steps because takesValue below sorts out the fixed ones.
        const bool counter = s == StepKind::Sn ? !job.snStart.isEmpty()
                             : s == StepKind::BtName || s == StepKind::BleName
                                 ? job.nameCounted.value(s)
                                 : true;
        if (!job.takesValue(s) || kept.next.isEmpty() || !counter)
            continue;
        const QString problem = counterValueProblem(s, kept.next, snLength);
        if (!problem.isEmpty()) {
            *error = QStringLiteral("the state file %1: %2.next = %3: %4")
                         .arg(job.statePath, stepName(s), kept.next, problem);
            return false;
        }
    }
    QString reason;
    // An empty path stands for an output the job does not use and passes. The calls below are
    // joined by ||, so the first file that fails ends the checks and *error names that one.
    const auto writable = [&](const QString &what, const QString &path, bool rewritten) {
        if (path.isEmpty() || fileWritable(path, rewritten, &reason))
            return true;
        *error = QStringLiteral("%1 %2 cannot be written: %3").arg(what, path, reason);
        return false;
    };
    if (!writable(QStringLiteral("the record"), job.recordPath, false) ||
        !writable(QStringLiteral("the units file"), job.unitsFile(), false) ||
        (!onLedger && !writable(QStringLiteral("the state file"), job.statePath, true)) ||
        !writable(QStringLiteral("the SN list"), job.snList, true))
        return false;
    if (job.has(StepKind::Upgrade)) {
        const PackageCheck check = checkPackageFile(job.packagePath);
        if (check.status != PackageStatus::Valid) {
            *error = QStringLiteral("[upgrade] package %1: %2")
                         .arg(job.packagePath, packageFailureText(check.status));
            return false;
        }
    }
    return true;
}

// Finds the latest shift start that is not after `now`; the list must be in ascending order. With
// 06:00, 14:00 and 22:00, at 15:30 the loop passes over 22:00 and returns today's 14:00, while at
// 05:00 none fits and the result is yesterday's 22:00. Without shifts the day counts from
// midnight.
QDateTime shiftStart(const QList<QTime> &shifts, const QDateTime &now) {
    const QDate today = now.date();
    if (shifts.isEmpty())
        return QDateTime(today, QTime(0, 0), now.timeSpec());
    for (int i = shifts.size() - 1; i >= 0; --i) {
        const QDateTime start(today, shifts.at(i), now.timeSpec());
        // With <= the very moment at which a shift starts already belongs to that shift.
        if (start <= now)
            return start;
    }
    // Before the day's first shift: the last one of yesterday is still on.
    return QDateTime(today.addDays(-1), shifts.last(), now.timeSpec());
}

// A missing file and an unusable one both return an empty map; only *problem tells them apart. It
// is written in the second case alone, so the caller must pass in an empty string. It may be null
// if the difference does not matter. The size limit passed on is 1 MiB.
QMap<QString, StateFileStep> readStateFile(const QString &path, QString *problem) {
    QByteArray bytes;
    QString reason;
    const FileStatus status = path.isEmpty()
                                  ? FileStatus::Missing
                                  : readRegularFile(path, 1 << 20, &bytes, &reason, FileTrust::Own);
    // Missing is the usual case; anything else in its place (another user's
    // file, a FIFO, a folder, a file that cannot be read) is not read as one.
    if (status != FileStatus::Ok && status != FileStatus::Missing && problem)
        *problem = reason.isEmpty() ? QStringLiteral("not a regular file") : reason;
    if (status != FileStatus::Ok)
        return {};
    return parseStateFile(bytes);
}

// An empty result means that the value may be used. The cases call the same check functions that
// the job's own start values go through, so a rule changed for one side has to be changed for the
// other. Names are held to the counting rule here without a look at the count flag, because
// checkStationJob asks only about counted ones.
QString counterValueProblem(StepKind step, const QString &value, int snLength) {
    switch (step) {
        case StepKind::BtMac:
        case StepKind::BleMac:
            return normalisedMacAddress(value).isEmpty()
                       ? QStringLiteral("'%1' is not a MAC address").arg(value)
                       : QString();
        case StepKind::BtName:
        case StepKind::BleName: {
            const NameKind kind = step == StepKind::BtName ? NameKind::Bt : NameKind::Ble;
            const QString problem = nameProblem(kind, value);
            return problem.isEmpty() ? nameCounterProblem(kind, value) : problem;
        }
        // Joins the two checks that a start value meets separately: the counter rule from
        // JobReader::values and the length rule from checkStationJob.
        case StepKind::Sn: {
            const QString problem = serialCounterProblem(value);
            return problem.isEmpty() ? serialProblem(value, snLength) : problem;
        }
        // These steps have no counter, so any value passes. They are listed instead of covered by
        // a default so that the compiler can point out a new StepKind that has no rule yet.
        case StepKind::Upgrade:
        case StepKind::UsbIdentity:
            break;
    }
    return QString();
}

}  // namespace velquist
