// A label for every unit that passes, against the real program: eight units
// on a ZPL printer on the loopback, each label holding its own unit's values;
// a printer that refuses or stalls holds the labels in the queue, and
// label reprint prints them later, recorded; eight units on a real CUPS queue
// (cups-pdf), each PDF page's symbol read back by zbarimg or dmtxread and its
// text compared with the unit's own label.
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "common/testfiles.h"
#include "common/zplprinter.h"
#include "production/job.h"
#include "production/print/labelimage.h"
#include "production/unit.h"

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

using namespace velquist;

namespace {

QString cliProgram() {
    return qEnvironmentVariable("VELQUIST_CLI", QStringLiteral(VELQUIST_CLI));
}

struct Run {
    int status = -1;
    QString out;
    QString err;
    // The stdout lines of --json, as objects.
    QList<QJsonObject> lines(const QString &type) const {
        QList<QJsonObject> found;
        for (const QString &l : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QJsonObject o = QJsonDocument::fromJson(l.toUtf8()).object();
            if (o.value(QStringLiteral("type")).toString() == type)
                found << o;
        }
        return found;
    }
};

// One passed unit as the ledger has it: its key and values by step.
struct PassedUnit {
    QString key, sn, mac;
    LedgerUnit row;
};

bool dark(const QImage &image, int x, int y) {
    return x >= 0 && y >= 0 && x < image.width() && y < image.height() &&
           qGray(image.pixel(x, y)) < 128;
}

// Where the label's text is: the pixels that its lines change, and a
// margin round them.
QRect textBox(const LabelJob &job, const QMap<QString, QString> &fields) {
    LabelJob blank = job;
    for (QString &l : blank.lines)
        l.clear();
    QString why;
    const QImage full = labelImage(job, fields, &why), bare = labelImage(blank, fields, &why);
    QRect box;
    for (int y = 0; y < full.height(); ++y) {
        for (int x = 0; x < full.width(); ++x) {
            if (dark(full, x, y) != dark(bare, x, y))
                box |= QRect(x, y, 1, 1);
        }
    }
    return box.adjusted(-6, -6, 6, 6);
}

// The shift of the printed page against the label as the program draws it
// that lines them up best within `box` (the printer's page may be cut a dot
// smaller, or placed a dot off).
QPoint bestShift(const QImage &page, const QImage &drawn, const QRect &box) {
    QPoint best;
    int fewest = box.width() * box.height() + 1;
    for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
            int n = 0;
            for (int y = box.top(); y <= box.bottom() && n < fewest; ++y) {
                for (int x = box.left(); x <= box.right(); ++x)
                    n += dark(page, x + dx, y + dy) != dark(drawn, x, y);
            }
            if (n < fewest) {
                fewest = n;
                best = QPoint(dx, dy);
            }
        }
    }
    return best;
}

bool darkNear(const QImage &image, int x, int y) {
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            if (dark(image, x + dx, y + dy))
                return true;
        }
    }
    return false;
}

// Of the pixels of `box` where this unit's label and another's differ in
// shape (inked in one, with no ink of the other within a pixel: a glyph's
// edges, which another rasteriser draws a little otherwise, do not count),
// the share where the printed page is as this unit's: near 1 for the page
// of this unit, near 0 for the other's.
double agreement(const QImage &page, const QPoint &shift, const QImage &mine, const QImage &theirs,
                 const QRect &box) {
    int differ = 0, agree = 0;
    for (int y = box.top(); y <= box.bottom(); ++y) {
        for (int x = box.left(); x <= box.right(); ++x) {
            const int px = x + shift.x(), py = y + shift.y();
            if (dark(mine, x, y) && !darkNear(theirs, x, y)) {
                ++differ;
                agree += darkNear(page, px, py);
            } else if (dark(theirs, x, y) && !darkNear(mine, x, y)) {
                ++differ;
                agree += !dark(page, px, py);
            }
        }
    }
    return differ ? double(agree) / differ : 0;
}

}  // namespace

class TestCliLabel : public QObject {
    Q_OBJECT
private slots:
    void init();
    void everyUnitGetsItsOwnLabel();
    void printerAwayQueuesTheLabels_data();
    void printerAwayQueuesTheLabels();
    void reprintIsTheUnitsOwnLabel();
    void cupsQueuePrintsReadableLabels_data();
    void cupsQueuePrintsReadableLabels();

private:
    Run cli(const QStringList &args, const QMap<QString, QString> &env = {});
    void writeJob(const QString &printer, const QString &symbol = QStringLiteral("qr"));
    Run station(int units, const QMap<QString, QString> &env = {});
    QList<PassedUnit> passedUnits();
    std::unique_ptr<QTemporaryDir> dir_;
};

void TestCliLabel::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QStringList bench;
    for (int i = 0; i < 8; ++i)
        bench << QStringLiteral("{}");
    QVERIFY(writeFileBytes(dir_->filePath("bench.json"),
                           "{\"interfaces\": [" + bench.join(", ").toUtf8() + "]}"));
}

Run TestCliLabel::cli(const QStringList &args, const QMap<QString, QString> &extra) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir_->filePath("data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_->filePath("config"));
    env.insert(QStringLiteral("VELQUIST_LABEL_TIMEOUT_MS"), QStringLiteral("400"));
    env.remove(QStringLiteral("VELQUIST_DATABASE"));
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        env.insert(it.key(), it.value());
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir_->path());
    p.start(cliProgram(), QStringList{"--json", "--database", dir_->filePath("ledger.db")} + args);
    Run r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("did not finish");
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

void TestCliLabel::writeJob(const QString &printer, const QString &symbol) {
    QVERIFY(writeFileBytes(dir_->filePath("job.ini"),
                           "[job]\nsteps = bt-mac, sn\nrecord = rec.csv\n"
                           "[bt-mac]\nstart = 11-22-33-44-55-00\n[sn]\nstart = A00000000000\n"
                           "[label]\nprinter = " +
                               printer.toUtf8() + "\nsymbol = " + symbol.toUtf8() +
                               "\ndata = {sn}\nline1 = SN {sn}\nline2 = MAC {bt-mac}\n"
                               "line3 = {port} {date}\n"));
}

Run TestCliLabel::station(int units, const QMap<QString, QString> &env) {
    return cli(
        {"--simulate=bench.json", "station", "job.ini", "--exit-after", QString::number(units)},
        env);
}

QList<PassedUnit> TestCliLabel::passedUnits() {
    QList<PassedUnit> out;
    const Run r = cli({"db", "export-units"});
    for (const QJsonObject &u : r.lines(QStringLiteral("unit"))) {
        if (u.value("verdict").toString() != QLatin1String("passed"))
            continue;
        PassedUnit p;
        p.key = u.value("unit").toString();
        p.row.unit = p.key;
        p.row.port = u.value("label").toString();
        p.row.values = u.value("values").toString();
        p.row.ended = u.value("ended").toString();
        p.row.account = u.value("account").toString();
        p.row.station = u.value("station").toString();
        p.row.job = u.value("job").toString();
        for (const QString &v : u.value("values").toString().split(QStringLiteral(", "))) {
            if (v.startsWith(QLatin1String("sn ")))
                p.sn = v.mid(3);
            if (v.startsWith(QLatin1String("bt-mac ")))
                p.mac = v.mid(7);
        }
        out << p;
    }
    return out;
}

void TestCliLabel::everyUnitGetsItsOwnLabel() {
    FakeZplPrinter zebra;
    writeJob(QStringLiteral("zpl:127.0.0.1:%1").arg(zebra.port()));
    const Run r = station(8);
    QVERIFY2(r.status == 0, qPrintable(r.err));
    const QList<PassedUnit> units = passedUnits();
    QCOMPARE(units.size(), 8);
    QVERIFY(zebra.waitForLabels(8, 10000));
    QCOMPARE(zebra.labels().size(), 8);
    // Each label: the QR code of its unit's serial, then its serial, its
    // address and its port, as the ledger has them.
    QMap<QString, QStringList> labelBySn;
    for (const QByteArray &l : zebra.labels()) {
        const QStringList f = FakeZplPrinter::fieldData(l);
        QCOMPARE(f.size(), 4);
        labelBySn.insert(f[0], f);
    }
    const QList<QJsonObject> events = r.lines(QStringLiteral("event"));
    for (const PassedUnit &u : units) {
        QVERIFY2(labelBySn.contains(u.sn), qPrintable(u.sn));
        const QStringList f = labelBySn.value(u.sn);
        QCOMPARE(f[1], QStringLiteral("SN ") + u.sn);
        QCOMPARE(f[2], QStringLiteral("MAC ") + u.mac);
        // Told as printed, for its unit.
        QVERIFY(std::any_of(events.begin(), events.end(), [&](const QJsonObject &e) {
            return e.value("event").toString() == QLatin1String("label") &&
                   e.value("unit").toString() == u.key && e.value("printed").toBool();
        }));
    }
    // One record row per label, naming its unit, in the ledger as in the file.
    const Run rows = cli({"db", "export-record"});
    QSet<QString> labelled;
    for (const QJsonObject &row : rows.lines(QStringLiteral("row"))) {
        if (row.value("operation").toString() == QLatin1String("label")) {
            QCOMPARE(row.value("outcome").toString(), QStringLiteral("printed"));
            labelled << row.value("unit").toString();
        }
    }
    QCOMPARE(labelled.size(), 8);
    for (const PassedUnit &u : units)
        QVERIFY(labelled.contains(u.key));
    QFile record(dir_->filePath("rec.csv"));
    QVERIFY(record.open(QIODevice::ReadOnly));
    QCOMPARE(record.readAll().count(",label,"), 8);
    const Run queued = cli({"label", "queued", "--job", "job.ini"});
    QCOMPARE(queued.lines("summary").value(0).value("queued").toInt(), 0);
}

void TestCliLabel::printerAwayQueuesTheLabels_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("why");
    QTest::newRow("refused") << int(FakeZplPrinter::Mode::Refuse) << "cannot be reached";
    QTest::newRow("stalled") << int(FakeZplPrinter::Mode::Stall) << "did not answer its status";
}

void TestCliLabel::printerAwayQueuesTheLabels() {
    QFETCH(int, mode);
    QFETCH(QString, why);
    FakeZplPrinter zebra{FakeZplPrinter::Mode(mode)};
    writeJob(QStringLiteral("zpl:127.0.0.1:%1").arg(zebra.port()));
    const Run r = station(8);
    // The units passed; the labels did not print: not a success.
    QCOMPARE(r.status, 1);
    QCOMPARE(r.lines("summary").value(0).value("passed").toInt(), 8);
    QVERIFY2(r.err.contains(QStringLiteral("8 labels were not printed")), qPrintable(r.err));
    const QList<QJsonObject> told = r.lines("event");
    const auto failed = std::find_if(told.begin(), told.end(), [](const QJsonObject &e) {
        return e.value("event").toString() == QLatin1String("label") &&
               !e.value("printed").toBool();
    });
    QVERIFY(failed != told.end());
    QVERIFY2(failed->value("reason").toString().contains(why),
             qPrintable(failed->value("reason").toString()));
    QVERIFY(zebra.labels().isEmpty());
    Run queued = cli({"label", "queued", "--job", "job.ini"});
    QCOMPARE(queued.lines("summary").value(0).value("queued").toInt(), 8);

    // Back: the queue prints, in the order the units passed.
    zebra.setMode(FakeZplPrinter::Mode::Ready);
    const Run reprint = cli({"label", "reprint", "--queued", "--job", "job.ini"});
    QVERIFY2(reprint.status == 0, qPrintable(reprint.err + reprint.out));
    QVERIFY(zebra.waitForLabels(8, 10000));
    QStringList printed;
    for (const QByteArray &l : zebra.labels())
        printed << FakeZplPrinter::fieldData(l).value(0);
    QStringList serials;
    for (const PassedUnit &u : passedUnits())
        serials << u.sn;
    QCOMPARE(QSet<QString>(printed.begin(), printed.end()),
             QSet<QString>(serials.begin(), serials.end()));
    queued = cli({"label", "queued", "--job", "job.ini"});
    QCOMPARE(queued.lines("summary").value(0).value("queued").toInt(), 0);
}

void TestCliLabel::reprintIsTheUnitsOwnLabel() {
    FakeZplPrinter zebra;
    writeJob(QStringLiteral("zpl:127.0.0.1:%1").arg(zebra.port()));
    QCOMPARE(station(8).status, 0);
    QVERIFY(zebra.waitForLabels(8, 10000));
    const QList<PassedUnit> units = passedUnits();
    QCOMPARE(units.size(), 8);
    QByteArray first;
    for (const QByteArray &l : zebra.labels()) {
        if (FakeZplPrinter::fieldData(l).value(0) == units[0].sn)
            first = l;
    }
    QVERIFY(!first.isEmpty());
    const Run r = cli({"label", "reprint", units[0].key, "--job", "job.ini"});
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QVERIFY(zebra.waitForLabels(9, 10000));
    QCOMPARE(zebra.labels().value(8), first);  // exactly the label printed when it passed
    // Recorded as a reprint, by whom.
    const Run rows = cli({"db", "export-record"});
    const QList<QJsonObject> all = rows.lines("row");
    QVERIFY(std::any_of(all.begin(), all.end(), [&](const QJsonObject &row) {
        return row.value("operation").toString() == QLatin1String("label") &&
               row.value("unit").toString() == units[0].key &&
               row.value("verification").toString().startsWith(QLatin1String("reprint by "));
    }));
    // Another version of the job would print another label: refused.
    QFile job(dir_->filePath("job.ini"));
    QVERIFY(job.open(QIODevice::Append));
    job.write("line4 = edited\n");
    job.close();
    const Run edited = cli({"label", "reprint", units[0].key, "--job", "job.ini"});
    QVERIFY2(
        edited.status == 65 && edited.err.contains(QStringLiteral("another version")),
        qPrintable(QString::number(edited.status) + QLatin1Char(' ') + edited.err + edited.out));
    const Run unknown = cli({"label", "reprint", "no-such-unit", "--job", "job.ini"});
    QCOMPARE(unknown.status, 65);
    QCOMPARE(zebra.labels().size(), 9);
}

void TestCliLabel::cupsQueuePrintsReadableLabels_data() {
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QString>("reader");
    QTest::newRow("qr") << "qr"
                        << "zbarimg";
    QTest::newRow("data matrix") << "datamatrix"
                                 << "dmtxread";
    QTest::newRow("code 128") << "code128"
                              << "zbarimg";
}

void TestCliLabel::cupsQueuePrintsReadableLabels() {
    QFETCH(QString, symbol);
    QFETCH(QString, reader);
    if (qEnvironmentVariableIsSet("VELQUIST_CLI_WINDOWS"))
        QSKIP("velquist-cli.exe prints through the Windows spooler, not this CUPS server");
#ifdef Q_OS_UNIX
    if (geteuid() != 0)
        QSKIP("the private CUPS server runs cups-pdf as root");
#endif
    for (const QString &tool : {QStringLiteral("cupsd"), QStringLiteral("pdftoppm"),
                                QStringLiteral("pdftotext"), reader}) {
        if (QStandardPaths::findExecutable(tool).isEmpty() &&
            QStandardPaths::findExecutable(tool, {"/usr/sbin"}).isEmpty())
            QSKIP(qPrintable(tool + QStringLiteral(" is not installed")));
    }
    if (!QFileInfo::exists(QStringLiteral("/usr/lib/cups/backend/cups-pdf")))
        QSKIP("printer-driver-cups-pdf is not installed");
    // cups-pdf's filters run as lp: a folder they can reach.
    QTemporaryDir work(QStringLiteral("/tmp/velquist-cups-XXXXXX"));
    QVERIFY(work.isValid());
    QFile::setPermissions(work.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                           QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                           QFileDevice::ExeGroup);
    const QString cups = work.filePath("cups"), pdfs = work.filePath("pdf");
    QVERIFY(QDir().mkpath(cups) && QDir().mkpath(pdfs));
    const QString queue =
        QStringLiteral("velquist_labels_%1").arg(QCoreApplication::applicationPid());
    const QString script = QStringLiteral(VELQUIST_SOURCE_DIR "/tests/cli/cups-pdf-queue.sh");
    QProcess start;
    start.start(QStringLiteral("sh"), {script, "start", cups, queue, pdfs});
    QVERIFY(start.waitForFinished(30000));
    QVERIFY2(start.exitCode() == 0, start.readAllStandardError().constData());
    const QString socket = QString::fromUtf8(start.readAllStandardOutput()).trimmed();
    const auto stopCups = qScopeGuard([&] {
        QProcess::execute(QStringLiteral("sh"), {script, "stop", cups});
    });

    writeJob(QStringLiteral("system:") + queue, symbol);
    const Run r = station(8, {{QStringLiteral("CUPS_SERVER"), socket}});
    QVERIFY2(r.status == 0, qPrintable(r.err));
    const QList<PassedUnit> units = passedUnits();
    QCOMPARE(units.size(), 8);
    StationJob job;
    QString error;
    QVERIFY2(readStationJob(dir_->filePath("job.ini"), &job, &error), qPrintable(error));
    // cups-pdf names each PDF after its job's title, the label's document name.
    for (const PassedUnit &u : units) {
        const QString pdf = QDir(pdfs).filePath(QStringLiteral("velquist_label_%1.pdf").arg(u.key));
        QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(pdf).size() > 0, qPrintable(pdf), 60000);
        // The file is whole once cups-pdf lets it go: its end marker is there.
        QTRY_VERIFY_WITH_TIMEOUT(readFileBytes(pdf).trimmed().endsWith("%%EOF"), 20000);
        QProcess toPng;
        toPng.start(QStringLiteral("pdftoppm"),
                    {"-r", "300", "-png", "-singlefile", pdf, work.filePath(u.key)});
        QVERIFY(toPng.waitForFinished(60000) && toPng.exitCode() == 0);
        QProcess read;
        if (reader == QLatin1String("dmtxread"))
            read.start(reader, {work.filePath(u.key + ".png")});
        else
            read.start(reader, {"-q", "--raw", work.filePath(u.key + ".png")});
        QVERIFY(read.waitForFinished(60000));
        QCOMPARE(QString::fromUtf8(read.readAllStandardOutput()).trimmed(), u.sn);
        // The text as printed: a PostScript printer's path keeps no text
        // (pdftotext reads Type 3 glyphs of its own), so the page is compared
        // with the label the program draws for this unit and for every
        // other: it must be this unit's, by far.
        const QImage page(work.filePath(u.key + ".png"));
        QVERIFY(!page.isNull());
        const QRect box = textBox(job.label, labelFields(u.row));
        QString why;
        const QImage mine = labelImage(job.label, labelFields(u.row), &why);
        const QPoint shift = bestShift(page, mine, box);
        for (const PassedUnit &other : units) {
            if (other.key == u.key)
                continue;
            const double share = agreement(
                page, shift, mine, labelImage(job.label, labelFields(other.row), &why), box);
            QVERIFY2(share > 0.75,
                     qPrintable(QStringLiteral("where the labels of %1 and %2 differ, %1's page "
                                               "is as %1's in only %3% of the pixels")
                                    .arg(u.sn, other.sn)
                                    .arg(share * 100, 0, 'f', 1)));
        }
    }
}

QTEST_MAIN(TestCliLabel)
#include "tst_clilabel.moc"
