// The line's view over a ledger three stations wrote to: one running, one
// stopped, one killed; their units, the pools and the charts as the ledger
// holds them; and a ledger that does not answer shown as such while the
// window goes on drawing.
#include "app/linewindow.h"
#include "production/ledger.h"
#include "production/runowner.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSysInfo>
#include <QTableWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using namespace velquist;

// Each test points a LineWindow at a ledger location and reads what it shows from child widgets
// found by object name. The first test fills a ledger file through Ledger, closes it and compares
// tables, charts and reports with the rows it wrote; the second gives the window sockets in place
// of a database. A window's answer comes some time after it is built, so the checks on its content
// wait for refreshes() first.
class TestLineWindow : public QObject {
    Q_OBJECT

private slots:
    void showsWhatTheLedgerHolds();
    void ledgerThatDoesNotAnswerFreezesNothing();
};

namespace {

// Start and end are both the moment of the call, so each unit counts as recent work. A passed unit
// leaves the reason empty.
LedgerUnit unit(const QString &key, const QString &station, const QString &port,
                const QString &verdict, const QString &reason = QString()) {
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    LedgerUnit u;
    u.unit = key;
    u.port = port;
    u.station = station;
    u.job = QStringLiteral("job.ini");
    u.verdict = verdict;
    u.reason = reason;
    u.started = now;
    u.ended = now;
    return u;
}

// A cell without an item gives an empty string, so the list has one entry per row and its indexes
// match the row numbers.
QStringList column(QTableWidget *t, int c) {
    QStringList out;
    for (int r = 0; r < t->rowCount(); ++r)
        out << (t->item(r, c) ? t->item(r, c)->text() : QString());
    return out;
}

}  // namespace

void TestLineWindow::showsWhatTheLedgerHolds() {
    QTemporaryDir dir;
    const QString path = dir.filePath("ledger.db");
    QString error;
    {
        // The handle lives only in this block, so it is gone before the window opens the same
        // path.
        std::unique_ptr<Ledger> ledger = Ledger::open(path, &error);
        QVERIFY2(ledger, qPrintable(error));
        const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        // One hour back makes the expected rate easy to work out: 40 units over one hour is 40.0.
        const QString started =
            QDateTime::currentDateTimeUtc().addSecs(-3600).toString(Qt::ISODateWithMs);
        RunOwner killed = RunOwner::here();
        killed.runId = QStringLiteral("killed");
        // Far above the highest pid Linux gives out (4194304), so no process there can have it.
        // The row s3 still says "running", and the window has to find out that its owner is gone.
        killed.pid = 999999999;
        // The last three numbers are units, passed and failed. They feed the station table alone
        // and are independent of the five units added below, which the charts and the report
        // count.
        const QList<LedgerStation> stations{
            {"s1", "line3-a", "velquist", RunOwner::here().tag(), "job.ini", "h1", "running",
             QString(), started, now, now, 40, 30, 10},
            {"s2", "line3-b", "velquist-cli", RunOwner::here().tag(), "job.ini", "h1", "stopped",
             QString(), started, now, now, 20, 20, 0},
            {"s3", "line3-c", "velquist-cli", killed.tag(), "job.ini", "h1", "running", QString(),
             started, now, QString(), 0, 0, 0}};
        for (const LedgerStation &s : stations)
            QVERIFY2(ledger->announceStation(s, &error), qPrintable(error));
        // Only P2 of line3-a occurs twice, so it must lead its chart. P1 occurs at both stations
        // and must not be added up across them.
        const QList<LedgerUnit> units{unit("u1", "line3-a", "P1", "passed"),
                                      unit("u2", "line3-a", "P2", "failed", "sn lost: no answer"),
                                      unit("u3", "line3-a", "P2", "failed", "sn lost: no answer"),
                                      unit("u4", "line3-b", "P7", "failed", "bt-mac refused"),
                                      unit("u5", "line3-b", "P1", "passed")};
        for (const LedgerUnit &u : units)
            QVERIFY2(ledger->addUnit(u, &error), qPrintable(error));
        QStringList repeats;
        int added = 0;
        QVERIFY(ledger->importList("serials", "sn", {"S1", "S2", "S3"}, &repeats, &added, &error));
    }
    LineWindow w(path, true);
    w.show();
    QTRY_VERIFY_WITH_TIMEOUT(w.refreshes() >= 1, 30000);
    // refreshes() also counts reads that failed, so the answer itself is checked before any table.
    QVERIFY2(w.snapshot().answered, qPrintable(w.snapshot().error));
    auto *stations = w.findChild<QTableWidget *>("lineStations");
    QCOMPARE(column(stations, 0), (QStringList{"line3-a", "line3-b", "line3-c"}));
    const QStringList states = column(stations, 2);
    QCOMPARE(states.value(0), QStringLiteral("running"));
    QCOMPARE(states.value(1), QStringLiteral("stopped"));
    QCOMPARE(states.value(2), QStringLiteral("gone (killed)"));
    QCOMPARE(column(stations, 4).value(0), QStringLiteral("75.0 %"));  // 30 of 40
    QCOMPARE(column(stations, 3).value(0), QStringLiteral("40.0"));    // 40 units in an hour
    auto *pools = w.findChild<QTableWidget *>("linePools");
    QCOMPARE(column(pools, 0), QStringList{"serials"});
    QCOMPARE(column(pools, 1), QStringList{"3"});
    // The bars are fetched anew on each call. With value(0) below, an empty chart fails the
    // comparison instead of indexing out of range.
    const auto bars = [&](const char *name) { return w.findChild<BarChart *>(name)->bars(); };
    QCOMPARE(bars("chartPerPort").value(0), qMakePair(QStringLiteral("line3-a P2"), 2));
    QCOMPARE(bars("chartReasons").value(0), qMakePair(QStringLiteral("sn lost"), 2));
    // Which hour a unit falls in depends on the clock, and the run may cross a full hour, so only
    // the sum over the bars is fixed.
    int hourly = 0;
    for (const auto &b : bars("chartPerHour"))
        hourly += b.second;
    QCOMPARE(hourly, 5);
    // The Report… button: the same eight hours as a page, or as CSV.
    for (const QString &name :
         {QStringLiteral("shift.html"), QStringLiteral("shift.pdf"), QStringLiteral("shift.csv")}) {
        // Stands in for the file dialog, which would block the test. The name's extension selects
        // the format, and the file must be complete when click() returns.
        w.askReportFile = [&] { return dir.filePath(name); };
        w.findChild<QPushButton *>("reportButton")->click();
        QFile saved(dir.filePath(name));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // The CSV total comes from the unit rows: 5 units, 2 passed, 3 failed, and 2 of 5 is 40.0
        // percent.
        const QByteArray bytes = saved.readAll();
        if (name.endsWith(".html"))
            QCOMPARE(bytes.count("<svg "), 3);
        else if (name.endsWith(".pdf"))
            QVERIFY(bytes.startsWith("%PDF") && bytes.trimmed().endsWith("%%EOF"));
        else
            QVERIFY2(bytes.contains("total,line,5,2,3,40.0"), bytes.constData());
    }
    // On a real X server (tst_linewindow_xcb): the window as the screen
    // shows it, its three stations' rows and its charts' bars there.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        w.resize(1280, 720);
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTest::qWait(200);
        const QImage shot = w.screen()->grabWindow(w.winId()).toImage();
        shot.save(QStringLiteral("linewindow-xcb.png"));  // beside the test, to look at
        // The grab is in device pixels and the widget's size in logical ones, hence the ratio.
        QCOMPARE(shot.size(), w.size() * w.devicePixelRatioF());
        int bars = 0, rows = 0;
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                // Adds one for each pixel near the bar colour; the margin of 20 allows for small
                // differences in rendering.
                bars += c.red() < 20 && std::abs(c.green() - 0x72) < 20 &&
                        std::abs(c.blue() - 0xB2) < 20;
            }
        }
        for (int r = 0; r < stations->rowCount(); ++r) {
            const QRect cell = stations->visualItemRect(stations->item(r, 0));
            // A row scrolled out of view has its centre outside the viewport and is not counted.
            rows += !cell.isEmpty() && stations->viewport()->rect().contains(cell.center());
        }
        QVERIFY2(bars > 300, qPrintable(QStringLiteral("%1 pixels of the charts' bars").arg(bars)));
        QCOMPARE(rows, 3);
    }
    // The other language, from the same answer.
    w.setEnglish(false);
    // Read without waiting, so setEnglish() must have relabelled the table by the time it returns.
    QCOMPARE(column(stations, 2).value(0), QStringLiteral("运行中"));
}

// A server that accepts the connection and never says a word: the window
// says it is reading, and draws on meanwhile.
void TestLineWindow::ledgerThatDoesNotAnswerFreezesNothing() {
    QTcpServer silent;
    // With no port given the system picks a free one. It also completes the TCP handshake for a
    // listening socket, so the client connects and then waits for a reply.
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    LineWindow w(QStringLiteral("postgresql://velquist@127.0.0.1:%1/line?connect_timeout=2")
                     .arg(silent.serverPort()),
                 true);
    w.show();
    int ticks = 0;
    QTimer tick;
    connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    QTest::qWait(1000);
    // A 10 ms timer fires about 100 times in the second. Half of that tolerates a busy machine,
    // while a blocked GUI thread would fall far below it. The wait is shorter than the two-second
    // connect timeout, so the window must still be reading afterwards.
    QVERIFY2(ticks >= 50, qPrintable(QString::number(ticks)));
    QCOMPARE(w.findChild<QLabel *>("lineState")->text(), QStringLiteral("Reading the ledger…"));
    // A server that refuses outright is said at once.
    LineWindow refused(QStringLiteral("postgresql://velquist@127.0.0.1:1/line"), true);
    // This window is never shown, so the wait relies on reading starting without show().
    QTRY_VERIFY_WITH_TIMEOUT(refused.refreshes() >= 1, 60000);
    QVERIFY2(refused.findChild<QLabel *>("lineState")->text().contains("not answering"),
             qPrintable(refused.findChild<QLabel *>("lineState")->text()));
}

// Supplies main() with the QApplication that widgets need. The moc file is included because the
// Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestLineWindow)
#include "tst_linewindow.moc"
