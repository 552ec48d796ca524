// The station on a simulated bench: devices plugged in at different times,
// one failing mid-upgrade, one unplugged and plugged back; values distinct,
// failures recorded, state and record agreeing with what the devices got.
#include "common/testfiles.h"
#include "package/packagefixture.h"
#include "production/allocator.h"
#include "production/job.h"
#include "production/station.h"
#include "sim/simdevice.h"

#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>
#include <thread>

using namespace velquist;

namespace {

// Polls until every started worker has finished.
void settle(Station &s) {
    // Polling comes before the question whether the station is busy, because a station that has
    // not yet looked at its devices has no worker running. After 2000 rounds of 2 ms, at least 4
    // seconds, the function gives up without failing, and the counts checked by the caller then
    // show what is missing.
    for (int i = 0; i < 2000; ++i) {
        s.poll();
        if (!s.busy())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

// The tests go from the job file and its guide through the shift times to a whole simulated bench,
// and end with the allocator alone. Slots ending in _data supply the rows for the test of the same
// name.
class TestStation : public QObject {
    Q_OBJECT

private slots:
    void jobFile_data();
    void jobFile();
    void jobFileGuideNamesEveryKey();
    void shiftStarts_data();
    void shiftStarts();
    void benchOfDevices();
    void allocatorSurvivesAKill();
};

// docs/job-file.md's table names exactly the keys the reader takes, and its
// example job is one the reader takes.
void TestStation::jobFileGuideNamesEveryKey() {
    // The guide is read from the source tree, whose path the build passes in as a macro, so the
    // test checks the document as it stands there.
    const QString docs = QStringLiteral(VELQUIST_SOURCE_DIR "/docs/");
    QFile guide(docs + "job-file.md");
    QVERIFY(guide.open(QIODevice::ReadOnly));
    QMap<QString, QSet<QString>> documented;
    QStringList sections;
    static const QRegularExpression ticked(QStringLiteral("`([^`]+)`"));
    for (const QString &line : QString::fromUtf8(guide.readAll()).split('\n')) {
        const QStringList cells = line.split('|');
        // A table row of three columns splits into at least five cells, since the outer bars leave
        // an empty one at each end. Ordinary text, the heading row and the rule of dashes below it
        // are passed over.
        if (cells.size() < 5 || !line.startsWith('|') || cells[1].trimmed() == "section" ||
            cells[1].startsWith("---"))
            continue;
        // A row with an empty first cell continues the section named above it, so the list is
        // replaced only when a new name appears. One cell may name several sections, and the keys
        // of the row then count for each of them.
        if (!cells[1].trimmed().isEmpty()) {
            sections.clear();
            for (auto m = ticked.globalMatch(cells[1]); m.hasNext();)
                sections << m.next().captured(1).remove('[').remove(']');
        }
        for (const QString &section : sections) {
            // The bare subscript is enough to create an entry with an empty set. That keeps
            // [ports] among the documented sections, and jobFileKeys() must in turn list it
            // without keys for the comparison below to hold.
            documented[section];  // [ports] names no key of its own
            if (section == "ports")
                continue;
            for (auto m = ticked.globalMatch(cells[2]); m.hasNext();)
                documented[section].insert(m.next().captured(1));
        }
    }
    const QMap<QString, QStringList> known = jobFileKeys();
    // QMap gives its keys in sorted order, so the order of the guide does not matter. A section
    // missing on either side fails here, and the loop below does the same for keys, comparing them
    // as sets.
    QCOMPARE(documented.keys(), known.keys());
    for (auto it = known.cbegin(); it != known.cend(); ++it)
        QCOMPARE(documented.value(it.key()), QSet<QString>(it.value().begin(), it.value().end()));

    StationJob job;
    QString error;
    QVERIFY2(readStationJob(docs + "example-job.ini", &job, &error), qPrintable(error));
    QCOMPARE(job.ports.size(), 4);
}

void TestStation::jobFile_data() {
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("error");  // empty: valid; else a part of the message
    // Covers both comment signs, spaces around the equals sign and sections in another order than
    // the steps. The steps are named sn first, while jobFile() expects bt-mac before sn.
    QTest::newRow("valid") << QByteArray(
                                  "; a comment\n[job]\nsteps = sn, bt-mac\n"
                                  "[bt-mac]\nstart=112233445566\n"
                                  "# another\n[sn]\nstart = A1B2C3D4E5F6\n")
                           << "";
    // Inside quotes a semicolon does not begin a comment, and the quotes are not part of the
    // value: the name has to arrive as A;B.
    QTest::newRow("quoted value keeps its ';'")
        << QByteArray(
               "[job]\nsteps=bt-name,bt-mac\n[bt-mac]\nstart=112233445566\n"
               "[bt-name]\nname=\"A;B\"\n")
        << "";
    // The times are given out of order and with uneven spaces. jobFile() expects them sorted as
    // 06:00, 14:00, 22:00.
    QTest::newRow("shifts")
        << QByteArray(
               "[job]\nsteps=sn,bt-mac\n[bt-mac]\nstart=112233445566\n[sn]\nstart=A1B2C3D4E5F6\n"
               "[station]\nshifts = 22:00, 06:00,14:00\n")
        << "";
    QTest::newRow("a shift that is not a time")
        << QByteArray("[job]\nsteps=sn\n[sn]\nstart=A1B2C3D4E5F6\n[station]\nshifts = 06:00, 6pm\n")
        << "line 6: [station] shifts: '6pm' is not a time of day HH:MM given once";
    QTest::newRow("a shift twice")
        << QByteArray(
               "[job]\nsteps=sn\n[sn]\nstart=A1B2C3D4E5F6\n[station]\nshifts = 06:00, 06:00\n")
        << "'06:00' is not a time of day HH:MM given once";
    // A missing key has no line of its own, so the expected text names just the section and the
    // key.
    QTest::newRow("no steps") << QByteArray("[job]\n") << "[job] steps: missing";
    QTest::newRow("no job section") << QByteArray("") << "the job has no [job] section";
    QTest::newRow("unknown step") << QByteArray("[job]\nsteps=bt-mac,format\n")
                                  << "line 2: [job] steps: 'format' is not a step";
    QTest::newRow("step named twice")
        << QByteArray("[job]\nsteps=sn,sn\n") << "line 2: [job] steps: names sn twice";
    QTest::newRow("key before a section")
        << QByteArray("steps=sn\n") << "line 1: 'steps' stands before any section";
    QTest::newRow("not key = value")
        << QByteArray("[job]\nsteps\n") << "line 2: 'steps' is not 'key = value'";
    QTest::newRow("empty value") << QByteArray("[job]\nsteps=\n")
                                 << "line 2: [job] steps: no value";
    QTest::newRow("key twice") << QByteArray("[job]\nsteps=sn\nsteps=bt-mac\n")
                               << "line 3: [job] steps: given twice (first on line 2)";
    QTest::newRow("bad address") << QByteArray("[job]\nsteps=ble-mac\n[ble-mac]\nstart=11-22\n")
                                 << "line 4: [ble-mac] start: '11-22' is not a MAC address";
    // list and start are both given here. The serial number must come from exactly one of the
    // three sources, so two are refused just as none would be.
    QTest::newRow("sn needs one source")
        << QByteArray("[job]\nsteps=sn\n[sn]\nstart=A1B2C3D4E5F6\nlist=x.txt\n")
        << "[sn]: give one of list, start or pool";
    QTest::newRow("upgrade without package")
        << QByteArray("[job]\nsteps=upgrade\n") << "[upgrade] package: missing";
}

void TestStation::jobFile() {
    QFETCH(QByteArray, ini);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.filePath("job.ini");
    QVERIFY(writeFileBytes(path, ini));
    StationJob job;
    QString why;
    // The return value must be true for exactly the rows with an empty error text. The message
    // check after it says nothing for those rows, since any string contains the empty one.
    QCOMPARE(readStationJob(path, &job, &why), error.isEmpty());
    QVERIFY2(why.contains(error), qPrintable(why));
    if (error.isEmpty()) {
        // The steps run in the station's order, whatever the file's.
        if (job.has(StepKind::Sn))
            QCOMPARE(job.steps, (QList<StepKind>{StepKind::BtMac, StepKind::Sn}));
        else
            QCOMPARE(job.name.value(StepKind::BtName), QStringLiteral("A;B"));
        // The path of the state file follows from the job's, so job.ini keeps its state in
        // job.ini.state beside it.
        QCOMPARE(job.statePath, path + ".state");
        // Which job: its name, and a hash that changes with its content.
        QCOMPARE(job.jobName, QStringLiteral("job.ini"));
        QCOMPARE(job.contentHash.size(), 16);
        // Only a comment is added, so the settings stay the same while the bytes differ. The hash
        // must change even so, which means it has to cover the text of the file and not just the
        // values read from it.
        QVERIFY(writeFileBytes(path, ini + "\n; edited\n"));
        StationJob edited;
        QVERIFY(readStationJob(path, &edited, &why));
        QVERIFY(edited.contentHash != job.contentHash);
        if (ini.contains("shifts"))
            QCOMPARE(job.shifts, (QList<QTime>{QTime(6, 0), QTime(14, 0), QTime(22, 0)}));
    }
}

void TestStation::shiftStarts_data() {
    QTest::addColumn<QString>("shifts");
    QTest::addColumn<QString>("now");
    QTest::addColumn<QString>("start");
    QTest::newRow("one shift a day") << ""
                                     << "2026-12-18T10:30"
                                     << "2026-12-18T00:00";
    // A shift includes its own first minute: at exactly 00:00 the new day has begun. The 14:00 row
    // checks the same for a given list.
    QTest::newRow("midnight itself") << ""
                                     << "2026-12-18T00:00"
                                     << "2026-12-18T00:00";
    QTest::newRow("in the day shift") << "06:00,14:00,22:00"
                                      << "2026-12-18T10:30"
                                      << "2026-12-18T06:00";
    QTest::newRow("at its first minute") << "06:00,14:00,22:00"
                                         << "2026-12-18T14:00"
                                         << "2026-12-18T14:00";
    // 03:15 lies before the first start of the day, 06:00, so the running shift is the last one of
    // the day before, 22:00 on the 17th.
    QTest::newRow("night shift after midnight") << "06:00,14:00,22:00"
                                                << "2026-12-18T03:15"
                                                << "2026-12-17T22:00";
    QTest::newRow("night shift before midnight") << "06:00,14:00,22:00"
                                                 << "2026-12-18T23:59"
                                                 << "2026-12-18T22:00";
    // Going back one day here crosses the month and the year as well: 05:00 on 1 January belongs
    // to the shift that began at 19:00 on 31 December.
    QTest::newRow("over a month's end") << "07:00,19:00"
                                        << "2027-01-01T05:00"
                                        << "2026-12-31T19:00";
}

void TestStation::shiftStarts() {
    QFETCH(QString, shifts);
    QFETCH(QString, now);
    QFETCH(QString, start);
    QList<QTime> times;
    // Splitting an empty string would give one empty part and so one invalid time. Leaving empty
    // parts out gives an empty list, which stands for a single shift beginning at midnight.
    for (const QString &t : shifts.split(',', Qt::SkipEmptyParts))
        times << QTime::fromString(t, "HH:mm");
    // Neither the given time nor the expected one names a zone, so both are read as local time and
    // the result does not depend on where the test runs.
    const QDateTime at = QDateTime::fromString(now, Qt::ISODate);
    QCOMPARE(shiftStart(times, at), QDateTime::fromString(start, Qt::ISODate));
}

void TestStation::benchOfDevices() {
    QTemporaryDir dir;
    const QString package = dir.filePath("fw.ZKA");
    QVERIFY(writeFileBytes(package, makePackage(2000)));
    QVERIFY(writeFileBytes(dir.filePath("serials.txt"),
                           "SN0000000001\nSN0000000002\nSN0000000003\n"
                           "SN0000000004\nSN0000000005\nSN0000000006\n"));
    // The package, serial list and record are named without a folder. They are created in, or read
    // back from, the temporary folder, so such names must be resolved against the job file's
    // folder and not the current one.
    const QString jobPath = dir.filePath("job.ini");
    QVERIFY(writeFileBytes(jobPath,
                           "[job]\nsteps=upgrade,bt-mac,sn\nrecord=record.csv\n"
                           "[upgrade]\npackage=fw.ZKA\n[bt-mac]\nstart=11-22-33-44-55-66\n"
                           "[sn]\nlist=serials.txt\n"));
    StationJob job;
    QString error;
    QVERIFY2(readStationJob(jobPath, &job, &error), qPrintable(error));

    // Declared before the station, the backend outlives it. The references to the devices are used
    // after further devices have been added, so the backend must not move a device once it is
    // there.
    SimBackend sim;
    SimDeviceModel &early = sim.addDevice("SDK_USB");
    SimDeviceModel &failing = sim.addDevice("SDK_USB");
    // The fault is tied to the reports that carry upgrade data, so this device fails in the first
    // step of the job, before an address or a serial is due.
    failing.faults << SimFault{SimReportKind::UpgradeData, 3, 0, true, false, false, {}};
    SimDeviceModel &late = sim.addDevice("SDK_USB");
    // The device appears at 60000 ms of the simulated clock, which moves on only when the test
    // advances it below. Until then the station must manage without it.
    late.plugInAfterMs = 60000;
    SimDeviceModel &replugged = sim.addDevice("SDK_USB");
    sim.addDevice("FlashBoot");  // never taken

    Station station(sim, job, [] { return std::make_unique<RecordingPacer>(); });
    // The offset begins with the bytes 1F E0 00, and the serials are read back below from
    // 0x1FE000. The length of 12 matches the serials in the list, such as SN0000000001.
    station.snOffset = QByteArray::fromHex("1FE00000");
    station.snLength = 12;
    station.transcriptPath = dir.filePath("transcript.txt");
    QStringList skipped;
    QVERIFY2(station.start(&skipped, &error), qPrintable(error));
    QVERIFY(skipped.isEmpty());
    QStringList events;
    // The callbacks are set before the first poll so that no event of a unit is missed.
    // Programming is left out, which leaves the results and the departures to count.
    station.onEvent = [&](const StationEvent &e) {
        if (e.state != UnitState::Programming)
            events << unitStateName(e.state);
    };
    QString halt;
    station.onHalt = [&](const QString &why) { halt = why; };

    settle(station);
    // Three devices are present besides the FlashBoot one: early, failing and replugged. A failed
    // unit also counts as finished, so these three include the one failure.
    QCOMPARE(station.finished(), 3);
    QCOMPARE(station.failed(), 1);
    // Still plugged in: nothing is programmed twice.
    settle(station);
    QCOMPARE(station.finished(), 3);

    // The late device appears; the re-plugged one goes and comes back.
    sim.advanceClock(60000);
    replugged.setPresent(false);
    // The station has to poll once while the device is away. Without this step the absence would
    // fall between two polls, and the device would not be taken as newly plugged in. The late
    // device is programmed in the same round.
    settle(station);
    replugged.setPresent(true);
    settle(station);
    QCOMPARE(station.finished(), 5);
    QCOMPARE(station.failed(), 1);
    // Four passes and one failure make the five finished units: early, late and the re-plugged
    // device twice, then the failing one. One failure must not halt the station either, so the
    // halt text stays empty.
    QCOMPARE(station.passed(), 4);
    QCOMPARE(events.count("gone"), 1);
    QVERIFY(halt.isEmpty());
    // The failed unit's verdict names its upgrade; its later steps never ran.
    int failedUnits = 0;
    for (const StationUnit &u : station.units()) {
        QCOMPARE(u.steps.size(), 3);
        if (u.verdict != QLatin1String("failed"))
            continue;
        // Counting the failed units keeps the loop honest. If no verdict read failed, the checks
        // inside it would be passed over and would prove nothing.
        ++failedUnits;
        QVERIFY2(u.reason.startsWith("upgrade "), qPrintable(u.reason));
        QCOMPARE(u.steps[1].outcome, QStringLiteral("skipped"));
        QCOMPARE(u.steps[2].outcome, QStringLiteral("skipped"));
    }
    QCOMPARE(failedUnits, 1);

    // Every programmed device took the image and its own address and serial.
    QSet<QByteArray> macs, serials;
    // The re-plugged device appears once here, with the values of its second round, so three
    // devices must give three different addresses and three different serials.
    for (SimDeviceModel *d : {&early, &late, &replugged}) {
        QVERIFY(d->upgrade.finished);
        macs << d->btMac;
        serials << d->readFlash(0x1FE000, 12);
    }
    QCOMPARE(macs.size(), 3);
    QCOMPARE(serials.size(), 3);
    // The failed device stopped in its upgrade: no address, no serial.
    QVERIFY(failing.btMac.isEmpty());
    // 0xFF is what erased flash reads as, so twelve such bytes show that no part of a serial was
    // written.
    QCOMPARE(failing.readFlash(0x1FE000, 12), QByteArray(12, '\xFF'));
    // Four serials went out (the re-plugged device took two); two remain.
    QCOMPARE(readFileBytes(dir.filePath("serials.txt")),
             QByteArray("SN0000000005\nSN0000000006\n"));
    // Nothing may stay reserved once the units are done, or the next start would skip those
    // values. The counter has moved on by four, from 112233445566 to 11223344556A in hexadecimal,
    // so the failed unit used up no address.
    QVERIFY(station.allocator().reserved("sn").isEmpty());
    QVERIFY(station.allocator().reserved("bt-mac").isEmpty());
    QCOMPARE(station.allocator().nextValue("bt-mac"), QStringLiteral("11223344556A"));

    // The record: the failed upgrade, and one written line per value.
    const QString record = QString::fromUtf8(readFileBytes(dir.filePath("record.csv")));
    // Five upgrades, four addresses and four serials make 13 lines. Twelve of them say written,
    // and the remaining one carries the error text of the failed upgrade.
    QCOMPARE(record.count(QStringLiteral(",upgrade,")), 5);
    QCOMPARE(record.count(QStringLiteral(",bt-mac,")), 4);
    QCOMPARE(record.count(QStringLiteral(",sn,")), 4);
    QCOMPARE(record.count(QStringLiteral(",written\r\n")), 12);
    QVERIFY(record.contains(QStringLiteral("SendData Error1")));
    for (const char *serial : {"SN0000000001", "SN0000000002", "SN0000000003", "SN0000000004"})
        QCOMPARE(record.count(serial), 1);
    // And each serial went out in exactly one frame.
    QByteArray sent;
    // Only the lines marked OUT are kept, so a serial that appears in other lines of the
    // transcript is not counted. The search uses the lower-case hex form of the serial, the form
    // in which the transcript shows the bytes.
    for (const QByteArray &line : readFileBytes(dir.filePath("transcript.txt")).split('\n')) {
        if (line.contains(" OUT "))
            sent += line + '\n';
    }
    for (const char *serial : {"SN0000000001", "SN0000000002", "SN0000000003", "SN0000000004"})
        QCOMPARE(sent.count(QByteArray(serial).toHex()), 1);
}

// A killed station leaves reservations in its state file: the next start
// skips them and hands out the values after them.
void TestStation::allocatorSurvivesAKill() {
    QTemporaryDir dir;
    const QString state = dir.filePath("station.state");
    const QString list = dir.filePath("serials.txt");
    QVERIFY(writeFileBytes(list, "SN01\nSN02\nSN03\n"));
    QString error;
    QStringList skipped;
    {
        ValueAllocator a(state);
        // The allocator leaves it to the caller how a value is followed by the next one. This
        // function reads the value as hexadecimal and adds one, so 112233445566 becomes
        // 112233445567.
        a.addCounter("bt-mac", "112233445566", [](const QString &v) {
            return QString::number(v.toULongLong(nullptr, 16) + 1, 16).toUpper();
        });
        // The sources are added before open(), which has to match the reservations in the state
        // file against them. Reserving comes only after that.
        QVERIFY(a.addList("sn", list, &error));
        QVERIFY(a.open(&skipped, &error));
        QCOMPARE(a.reserve("bt-mac", &error), QStringLiteral("112233445566"));
        QCOMPARE(a.reserve("sn", &error), QStringLiteral("SN01"));
        const QString refused = a.reserve("sn", &error);
        QCOMPARE(refused, QStringLiteral("SN02"));
        // SN02 is given back and stands at the head of the list file again, before SN03. SN01 is
        // still reserved and has already left the file.
        QVERIFY(a.release("sn", refused, &error));
        QCOMPARE(readFileBytes(list), QByteArray("SN02\nSN03\n"));
        // Killed here: 112233445566 and SN01 are out, their fate unknown.
    }
    // The first allocator ended with its scope and two values still reserved, so its destructor
    // must not release them. The second one works from the same state file and list.
    ValueAllocator b(state);
    // The start value is the same as before, yet the next address must be 112233445567. The saved
    // state goes before the start given here.
    b.addCounter("bt-mac", "112233445566", [](const QString &v) {
        return QString::number(v.toULongLong(nullptr, 16) + 1, 16).toUpper();
    });
    QVERIFY(b.addList("sn", list, &error));
    QVERIFY(b.open(&skipped, &error));
    // Each skipped value is reported with the name of its source. SN01 is no longer in the list
    // file, so it can be known only from the state file.
    QCOMPARE(skipped, (QStringList{"bt-mac 112233445566", "sn SN01"}));
    QCOMPARE(b.reserve("bt-mac", &error), QStringLiteral("112233445567"));
    // SN02 was released before the end, so it is not among the skipped values and is handed out
    // again.
    QCOMPARE(b.reserve("sn", &error), QStringLiteral("SN02"));
}

QTEST_GUILESS_MAIN(TestStation)
#include "tst_station.moc"
