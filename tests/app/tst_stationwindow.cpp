// The station's window on a simulated bench: a tile per port with PASS or
// FAIL, the counters, the results table, both languages, the engineer's
// lock, and a record that fails: all without a modal box.
#include "app/stationwindow.h"
#include "common/testfiles.h"
#include "common/zplprinter.h"
#include "production/engineerpassword.h"
#include "production/record.h"
#include "sim/simdevice.h"
#ifdef VELQUIST_HAVE_LEDGER
#include "production/ledgersql.h"
#endif

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

using namespace velquist;

namespace {

// Empty while the widget (a tile not made yet) is not there.
QString labelText(QWidget *w, const char *name) {
    QLabel *l = w ? w->findChild<QLabel *>(QString::fromLatin1(name)) : nullptr;
    return l ? l->text() : QString();
}

}  // namespace

class TestStationWindow : public QObject {
    Q_OBJECT

private slots:
    void init();
    void benchShowsEachUnit();
    void stopStartLeavesPassedUnitsAlone();
    void reopenedWindowKnowsProgrammedUnits();
    void cutUnitIsANewAttempt();
    void failureSaysWhatToDo_data();
    void failureSaysWhatToDo();
    void portsFitTheScreen_data();
    void portsFitTheScreen();
    void closingMidRunAsks_data();
    void closingMidRunAsks();
    void engineerLockAndLanguages();
    void badJobIsShownNotBoxed();
    void failingRecordStopsIntake();
    void slowLedgerNeverFreezesTheWindow();
    void scannedCodesGoToTheirUnits();
    void labelThatFailsWaitsOnItsTile();

private:
    std::unique_ptr<StationWindow> window(SimBackend &sim);
    // Runs the window's timer until `done` or a bound.
    bool until(const std::function<bool()> &done);
    std::unique_ptr<QTemporaryDir> dir_;
    QString job_;
    QString hash_;
};

void TestStationWindow::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    qputenv("XDG_DATA_HOME", dir_->filePath("data").toUtf8());
    qunsetenv("VELQUIST_DATABASE");
    if (hash_.isEmpty())
        hash_ = hashEngineerPassword(QStringLiteral("line3"));
    job_ = dir_->filePath("job.ini");
    QVERIFY(writeFileBytes(job_,
                           "[job]\nsteps = bt-mac, sn\nrecord = rec.csv\n"
                           "[bt-mac]\nstart = 11-22-33-44-55-00\n"
                           "[sn]\nstart = A00000000000\n"
                           "[station]\nengineer = " +
                               hash_.toLatin1() + "\n"));
}

std::unique_ptr<StationWindow> TestStationWindow::window(SimBackend &sim) {
    return std::make_unique<StationWindow>(
        sim, [] { return std::make_unique<RecordingPacer>(); }, QByteArray::fromHex("1FE00000"), 12,
        false);
}

bool TestStationWindow::until(const std::function<bool()> &done) {
    for (int i = 0; i < 3000 && !done(); ++i) {
        QApplication::processEvents();
        QTest::qWait(5);
    }
    return done();
}

void TestStationWindow::benchShowsEachUnit() {
    SimBackend sim;
    sim.addDevice("SDK_USB");
    SimDeviceModel &refusing = sim.addDevice("SDK_USB");
    refusing.faults << SimFault{SimReportKind::Write, 0, 0, false, false, false, {{13, 1}}};
    sim.addDevice("SDK_USB");
    auto w = window(sim);
    QString error;
    QVERIFY2(w->loadJob(job_, &error), qPrintable(error));
    QSignalSpy failedUnits(w.get(), &StationWindow::unitFailed);
    w->show();
    w->start();
    auto *table = w->findChild<QTableWidget *>("resultsTable");
    QVERIFY(until([&] { return table->rowCount() == 3; }));
    QCOMPARE(QApplication::activeModalWidget(), nullptr);

    QStringList verdicts;
    for (const char *tile : {"tile_P1", "tile_P2", "tile_P3"}) {
        QWidget *t = w->findChild<QWidget *>(tile);
        QVERIFY2(t, tile);
        verdicts << labelText(t, "verdict");
    }
    verdicts.sort();
    QCOMPARE(verdicts, (QStringList{"FAIL", "PASS", "PASS"}));
    // The failed unit's tile says why, and what it got.
    for (QWidget *t : w->findChildren<QWidget *>(QRegularExpression("^tile_"))) {
        if (labelText(t, "verdict") == "FAIL") {
            QVERIFY2(labelText(t, "reason").contains("refused"),
                     qPrintable(labelText(t, "reason")));
        } else {
            QVERIFY2(labelText(t, "values").contains("sn A0000000000"),
                     qPrintable(labelText(t, "values")));
        }
    }
    QCOMPARE(failedUnits.count(), 1);
    const QString counters = labelText(w.get(), "countersLabel");
    QVERIFY2(
        counters.contains("完成 3") && counters.contains("失败 1") && counters.contains("66.7%"),
        qPrintable(counters));
    QVERIFY2(labelText(w.get(), "jobLabel").contains("rec.csv"),
             qPrintable(labelText(w.get(), "jobLabel")));
    // A verdict is a word, a mark and a colour of its own.
    for (QWidget *t : w->findChildren<QWidget *>(QRegularExpression("^tile_"))) {
        const bool pass = labelText(t, "verdict") == "PASS";
        QCOMPARE(labelText(t, "mark"), pass ? QStringLiteral("\u2714") : QStringLiteral("\u2716"));
    }
    // Unplugged: a passed unit's tile waits for the next unit; a failed one's
    // FAIL stays until a unit is plugged into that port.
    QString failedTile;
    for (QWidget *t : w->findChildren<QWidget *>(QRegularExpression("^tile_"))) {
        if (labelText(t, "verdict") == "FAIL")
            failedTile = t->objectName();
    }
    for (int i = 0; i < 3; ++i)
        sim.device(i).setPresent(false);
    QVERIFY(until([&] {
        int empty = 0;
        for (QWidget *t : w->findChildren<QWidget *>(QRegularExpression("^tile_")))
            empty += labelText(t, "verdict").isEmpty() ? 1 : 0;
        return empty == 2;
    }));
    QWidget *failed = w->findChild<QWidget *>(failedTile);
    QCOMPARE(labelText(failed, "verdict"), QStringLiteral("FAIL"));
    QVERIFY2(labelText(failed, "reason").contains("refused"),
             qPrintable(labelText(failed, "reason")));
    QCOMPARE(labelText(failed, "step"), QStringLiteral("已取出"));
    // The next unit on that port clears it.
    sim.device(1).faults.clear();
    sim.device(1).setPresent(true);
    QVERIFY(until([&] { return labelText(failed, "verdict") == "PASS"; }));
    w->stopRun();
    QVERIFY(!w->running());
}

// Stop, then Start, with the units still in the fixture: the ones that passed
// are not programmed again (their tiles say so, with their values), a unit
// plugged in afterwards is; and no other program can write them meanwhile.
void TestStationWindow::stopStartLeavesPassedUnitsAlone() {
    SimBackend sim;
    for (int i = 0; i < 3; ++i)
        sim.addDevice("SDK_USB");
    auto w = window(sim);
    QString error;
    QVERIFY2(w->loadJob(job_, &error), qPrintable(error));
    w->show();
    w->start();
    auto *table = w->findChild<QTableWidget *>("resultsTable");
    QVERIFY(until([&] { return table->rowCount() == 3; }));
    QList<int> frames;
    for (int i = 0; i < 3; ++i)
        frames << sim.device(i).received.size();
    // Held while plugged in: another program's operation gets nothing.
    QString owner;
    QVERIFY(!sim.openOwned(sim.device(0).info, &owner));
    QVERIFY2(owner.contains("(process "), qPrintable(owner));

    for (int cycle = 0; cycle < 3; ++cycle) {
        w->stopRun();
        QVERIFY(!w->running());
        w->start();
        for (int i = 0; i < 20; ++i) {
            QApplication::processEvents();
            QTest::qWait(5);
        }
        for (int i = 0; i < 3; ++i)
            QCOMPARE(sim.device(i).received.size(), frames[i]);
        for (const char *tile : {"tile_P1", "tile_P2", "tile_P3"}) {
            QWidget *t = w->findChild<QWidget *>(tile);
            QVERIFY2(t, tile);
            QCOMPARE(labelText(t, "verdict"), QStringLiteral("PASS"));
            QVERIFY2(labelText(t, "reason").contains("已烧录过 (bt-mac 11-22-33-44-55-"),
                     qPrintable(labelText(t, "reason")));
        }
    }
    // Taken out, and a unit plugged into that port: programmed.
    sim.device(1).setPresent(false);
    QVERIFY(
        until([&] { return labelText(w->findChild<QWidget *>("tile_P2"), "verdict").isEmpty(); }));
    // Another unit: nothing programmed in it yet.
    sim.device(1).flash.clear();
    sim.device(1).btMac.clear();
    sim.device(1).setPresent(true);
    QVERIFY(until([&] { return sim.device(1).received.size() > frames[1]; }));
    QVERIFY(until([&] { return table->rowCount() == 4; }));
    for (int i : {0, 2})
        QCOMPARE(sim.device(i).received.size(), frames[i]);
    w->stopRun();
}

namespace {

int writesTo(const SimDeviceModel &d, int from = 0) {
    int n = 0;
    for (int i = from; i < d.received.size(); ++i)
        n += classifyReport(d.received[i]) == SimReportKind::Write ? 1 : 0;
    return n;
}

QStringList recordLines(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

}  // namespace

// A window closed and opened again while the units stay in the fixture: each
// unit's serial is read back, the ledger holds it as written, and nothing is
// written to it again. A rework is the engineer's, recorded with the account.
void TestStationWindow::reopenedWindowKnowsProgrammedUnits() {
    SimBackend sim;
    for (int i = 0; i < 3; ++i)
        sim.addDevice("SDK_USB");
    {
        auto first = window(sim);
        QString error;
        QVERIFY2(first->loadJob(job_, &error), qPrintable(error));
        first->start();
        auto *table = first->findChild<QTableWidget *>("resultsTable");
        QVERIFY(until([&] { return table->rowCount() == 3; }));
        first->stopRun();
    }
    const QStringList rows = recordLines(dir_->filePath("rec.csv"));
    QCOMPARE(rows.size(), 1 + 6);
    QList<int> seen;
    QList<QByteArray> macs;
    for (int i = 0; i < 3; ++i) {
        seen << sim.device(i).received.size();
        macs << sim.device(i).btMac;
    }

    auto w = window(sim);
    w->setEnglish(true);
    QString error;
    QVERIFY2(w->loadJob(job_, &error), qPrintable(error));
    w->start();
    QStringList serials;
    for (const char *tile : {"tile_P1", "tile_P2", "tile_P3"}) {
        QVERIFY(until([&] {
            return labelText(w->findChild<QWidget *>(tile), "verdict") == QLatin1String("PASS");
        }));
        const QString reason = labelText(w->findChild<QWidget *>(tile), "reason");
        QVERIFY2(reason.startsWith("already programmed (sn A0000000000"), qPrintable(reason));
        serials << reason.mid(reason.indexOf("A0"), 12);
    }
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(writesTo(sim.device(i), seen[i]), 0);
        QCOMPARE(sim.device(i).btMac, macs[i]);
    }
    QCOMPARE(recordLines(dir_->filePath("rec.csv")), rows);
    QCOMPARE(w->findChild<QTableWidget *>("resultsTable")->rowCount(), 0);
    // The shift's counters are the job's, from the ledger: the first window's
    // three units, none of them counted again.
    auto *counters = w->findChild<QLabel *>("countersLabel");
    QVERIFY2(until([&] { return counters->text().startsWith("Done 3   Failed 0   Yield 100.0%"); }),
             qPrintable(counters->text()));

    // Rework needs the engineer, and a stopped station.
    QVERIFY(!w->reworkUnit("P2"));
    w->stopRun();
    QVERIFY(!w->reworkUnit("P2"));
    QVERIFY(w->unlock("line3"));
    QVERIFY(until([&] {
        return labelText(w->findChild<QWidget *>("tile_P2"), "verdict") == QLatin1String("PASS");
    }));
    QVERIFY(!w->reworkUnit("P9"));
    QVERIFY(w->reworkUnit("P2"));
    const int before = sim.device(1).received.size();
    w->start();
    QVERIFY(until([&] { return w->findChild<QTableWidget *>("resultsTable")->rowCount() == 1; }));
    QVERIFY(writesTo(sim.device(1), before) >= 2);
    QVERIFY2(until([&] { return counters->text().startsWith("Done 4   Failed 0"); }),
             qPrintable(counters->text()));
    QVERIFY(sim.device(1).btMac != macs[1]);
    for (int i : {0, 2})
        QCOMPARE(writesTo(sim.device(i), seen[i]), 0);
    const QStringList after = recordLines(dir_->filePath("rec.csv"));
    QCOMPARE(after.size(), rows.size() + 3);
    const QString rework = after.at(rows.size());
    QVERIFY2(
        rework.contains(",rework,") && rework.contains("engineer ") && rework.contains("requested"),
        qPrintable(rework));
    w->stopRun();
}

// A unit whose serial's answer was lost (the value spoiled: it may be in the
// device) and which is plugged in again carries that serial: the tile says it
// is a new attempt on the same unit, and it is programmed.
void TestStationWindow::cutUnitIsANewAttempt() {
    SimBackend sim;
    SimDeviceModel &unit = sim.addDevice("SDK_USB");
    // Writes: bt-mac, then sn, whose answer never comes.
    unit.faults << SimFault{SimReportKind::Write, 2, 0, false, true, false, {}};
    auto w = window(sim);
    w->setEnglish(true);
    QString error;
    QVERIFY2(w->loadJob(job_, &error), qPrintable(error));
    w->start();
    auto *table = w->findChild<QTableWidget *>("resultsTable");
    QVERIFY(until([&] { return table->rowCount() == 1; }));
    QCOMPARE(labelText(w->findChild<QWidget *>("tile_P1"), "verdict"), QStringLiteral("FAIL"));
    unit.faults.clear();
    unit.setPresent(false);
    QVERIFY(until(
        [&] { return labelText(w->findChild<QWidget *>("tile_P1"), "step") == "Taken out"; }));
    unit.setPresent(true);
    QVERIFY(until([&] { return table->rowCount() == 2; }));
    // Said with its verdict, where it stays for the operator to see.
    QCOMPARE(labelText(w->findChild<QWidget *>("tile_P1"), "verdict"), QStringLiteral("PASS"));
    const QString reason = labelText(w->findChild<QWidget *>("tile_P1"), "reason");
    QVERIFY2(reason.contains("a new attempt on the same unit"), qPrintable(reason));
    w->stopRun();
}

// A failed unit's tile says in one sentence, in the window's language, what
// the operator does; the technical reason stays beside it for the engineer.
void TestStationWindow::failureSaysWhatToDo_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("advice");
    QTest::addColumn<QString>("detail");
    QTest::newRow("refused") << "refuse" << true << "The unit refused the value: set it aside"
                             << "refused";
    QTest::newRow("refused, Chinese") << "refuse" << false << "设备拒绝写入: 放到一边并叫工程师"
                                      << "refused";
    QTest::newRow("no answer") << "lose" << true << "The unit stopped answering: re-seat it."
                               << "lost: no answer";
    QTest::newRow("no answer, Chinese") << "lose" << false << "设备没有应答: 重新插好再试"
                                        << "lost: no answer";
    QTest::newRow("did not stay") << "corrupt" << true
                                  << "The value did not stay in the unit: set it aside"
                                  << "verify-failed";
    QTest::newRow("pulled out")
        << "unplug" << true << "The unit was pulled out while being programmed: plug it back in."
        << "sn";
}

void TestStationWindow::failureSaysWhatToDo() {
    QFETCH(QString, fault);
    QFETCH(bool, english);
    QFETCH(QString, advice);
    QFETCH(QString, detail);
    SimBackend sim;
    SimDeviceModel &unit = sim.addDevice("SDK_USB");
    // The second write is the serial's.
    if (fault == "refuse")
        unit.faults << SimFault{SimReportKind::Write, 2, 0, false, false, false, {{13, 1}}};
    else if (fault == "lose")
        unit.faults << SimFault{SimReportKind::Write, 2, 0, false, true, false, {}};
    else if (fault == "corrupt")
        unit.faults << SimFault{SimReportKind::Write, 2, 0, false, false, true, {}};
    else
        unit.unplugAfterReports = 6;
    auto w = window(sim);
    w->setEnglish(english);
    QString error;
    QVERIFY2(w->loadJob(job_, &error), qPrintable(error));
    w->start();
    QWidget *tile = nullptr;
    QVERIFY(until([&] {
        tile = w->findChild<QWidget *>("tile_P1");
        return labelText(tile, "verdict") == QLatin1String("FAIL");
    }));
    const QStringList lines = labelText(tile, "reason").split('\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].startsWith(advice), qPrintable(lines.join(" / ")));
    QVERIFY2(lines[1].contains(detail), qPrintable(lines[1]));
    auto *table = w->findChild<QTableWidget *>("resultsTable");
    QVERIFY(until([&] { return table->rowCount() == 1; }));
    QVERIFY2(table->item(0, 4)->text().startsWith(advice), qPrintable(table->item(0, 4)->text()));
    w->stopRun();
}

void TestStationWindow::portsFitTheScreen_data() {
    QTest::addColumn<int>("ports");
    QTest::newRow("32 ports") << 32;
    QTest::newRow("64 ports") << 64;
}

// Every port on a 1366x768 screen: each tile inside the visible part of the
// tile area, no scrolling, with its verdict and mark; every sixth unit fails.
// Under a real X server (tst_stationwindow_xcb, Xvfb at 1366x768) the screen
// itself is grabbed and each tile's verdict colour is checked in it.
void TestStationWindow::portsFitTheScreen() {
    QFETCH(int, ports);
    SimBackend sim;
    for (int i = 0; i < ports; ++i) {
        SimDeviceModel &d = sim.addDevice("SDK_USB");
        d.info.location = QStringLiteral("1-%1").arg(i + 1);
        if (i % 6 == 5)
            d.faults << SimFault{SimReportKind::Write, 1, 0, false, false, false, {{13, 1}}};
    }
    auto w = window(sim);
    QVERIFY(w->loadJob(job_));
    w->resize(1366, 768 - 40);  // the screen less a panel
    w->move(0, 0);
    w->show();
    w->start();
    auto *table = w->findChild<QTableWidget *>("resultsTable");
    QVERIFY(until([&] { return table->rowCount() == ports; }));
    QApplication::processEvents();
    auto *scroll = w->findChild<QScrollArea *>();
    QVERIFY(scroll);
    const QRect visible = scroll->viewport()->rect();
    const bool realScreen = QGuiApplication::platformName() == QLatin1String("xcb");
    QImage screen;
    if (realScreen) {
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QTest::qWait(300);
        screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        QCOMPARE(screen.size(), QSize(1366, 768));
        const QString keep = qEnvironmentVariable("VELQUIST_SCREENSHOT_DIR");
        if (!keep.isEmpty())
            screen.save(QStringLiteral("%1/station-%2-ports.png").arg(keep).arg(ports));
    }
    for (int i = 1; i <= ports; ++i) {
        const bool pass = (i - 1) % 6 != 5;
        QWidget *t = w->findChild<QWidget *>(QStringLiteral("tile_P%1").arg(i));
        QVERIFY2(t && t->isVisible(), qPrintable(QString::number(i)));
        const QRect at(t->mapTo(scroll->viewport(), QPoint(0, 0)), t->size());
        QVERIFY2(visible.contains(at),
                 qPrintable(QStringLiteral("P%1 at %2,%3 %4x%5, the area %6x%7")
                                .arg(i)
                                .arg(at.x())
                                .arg(at.y())
                                .arg(at.width())
                                .arg(at.height())
                                .arg(visible.width())
                                .arg(visible.height())));
        QCOMPARE(labelText(t, "verdict"), pass ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
        QCOMPARE(labelText(t, "mark"), pass ? QStringLiteral("\u2714") : QStringLiteral("\u2716"));
        // The label is large enough to read from afar.
        QVERIFY(t->findChild<QLabel *>("port")->fontInfo().pixelSize() >= 18);
        if (realScreen) {
            // The verdict's background at its label's corners, as the screen
            // shows it (a letter may touch one of them).
            auto *verdict = t->findChild<QLabel *>("verdict");
            const QColor want = pass ? QColor(0x9b, 0xe5, 0x9b) : QColor(0x8e, 0x00, 0x00);
            const QRect r(verdict->mapToGlobal(QPoint(1, 1)), verdict->size() - QSize(3, 3));
            QStringList seen;
            int right = 0;
            for (const QPoint &p : {r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight()}) {
                const QColor c = screen.rect().contains(p) ? screen.pixelColor(p) : QColor();
                right += c == want ? 1 : 0;
                seen << c.name();
            }
            QVERIFY2(
                right >= 3,
                qPrintable(
                    QStringLiteral("P%1: %2, not %3").arg(i).arg(seen.join(' '), want.name())));
        }
    }
    // (Once the layout has settled: on a loaded machine a tile's last change
    // may still be waiting for its relayout.)
    QTRY_COMPARE(scroll->verticalScrollBar()->maximum(), 0);
    // Tiles in port order: P1, P2, … along the first row.
    QWidget *first = w->findChild<QWidget *>("tile_P1");
    QWidget *second = w->findChild<QWidget *>("tile_P2");
    QVERIFY(second->x() > first->x());
    w->stopRun();
}

void TestStationWindow::closingMidRunAsks_data() {
    QTest::addColumn<int>("choice");  // StationWindow::CloseChoice
    QTest::addColumn<bool>("closed");
    QTest::addColumn<bool>("serialWritten");  // the unit's last step
    QTest::newRow("finish them") << int(StationWindow::CloseChoice::Finish) << true << true;
    QTest::newRow("stop them") << int(StationWindow::CloseChoice::Stop) << true << false;
    QTest::newRow("stay open") << int(StationWindow::CloseChoice::StayOpen) << false << true;
}

// Closing the window while a unit is being programmed asks; the unit is
// finished, stopped before its next report, or left to go on.
void TestStationWindow::closingMidRunAsks() {
    QFETCH(int, choice);
    QFETCH(bool, closed);
    QFETCH(bool, serialWritten);
    SimBackend sim;
    sim.addDevice("SDK_USB");
    // The protocol's real waits: the unit takes a while.
    auto w = std::make_unique<StationWindow>(
        sim, [] { return std::make_unique<SleepingPacer>(); }, QByteArray::fromHex("1FE00000"), 12,
        false);
    QVERIFY(w->loadJob(job_));
    int asked = 0;
    w->askClose = [&] {
        ++asked;
        return StationWindow::CloseChoice(choice);
    };
    w->show();
    w->start();
    QVERIFY(until([&] { return !sim.device(0).received.isEmpty(); }));
    QCOMPARE(w->close(), closed);
    QCOMPARE(asked, 1);
    if (!closed)
        QVERIFY(until([&] { return !sim.device(0).flash.empty(); }));
    QCOMPARE(!sim.device(0).flash.empty(), serialWritten);
    if (serialWritten)
        QCOMPARE(sim.device(0).btMac.size(), 6);
    w->stopRun();
}

void TestStationWindow::engineerLockAndLanguages() {
    SimBackend sim;
    auto w = window(sim);
    QVERIFY(w->loadJob(job_));
    auto *job = w->findChild<QPushButton *>("jobButton");
    QCOMPARE(job->text(), QStringLiteral("工程师模式…"));
    QVERIFY(!w->unlock("wrong"));
    QVERIFY(!w->engineerMode());
    QVERIFY(w->unlock("line3"));
    QCOMPARE(job->text(), QStringLiteral("更换工单…"));
    w->setEnglish(true);
    QCOMPARE(job->text(), QStringLiteral("Change job…"));
    QCOMPARE(w->findChild<QPushButton *>("startButton")->text(), QStringLiteral("Start"));
    QVERIFY(labelText(w.get(), "jobLabel").startsWith("Job: "));
    // Loading the job again locks it again.
    QVERIFY(w->loadJob(job_));
    QVERIFY(!w->engineerMode());
    // The job file holds no password, only its hash.
    QVERIFY(!readFileBytes(job_).contains("line3"));

    // Edited on disk (its password line gone, another address): while locked,
    // Stop/Start goes on with the job as it was loaded.
    const QByteArray pinned = readFileBytes(job_);
    QVERIFY(writeFileBytes(job_, "[job]\nsteps = bt-mac\n[bt-mac]\nstart = 66-66-66-66-66-66\n"));
    w->start();
    w->stopRun();
    QVERIFY2(labelText(w.get(), "stateLabel").contains("changed on disk"),
             qPrintable(labelText(w.get(), "stateLabel")));
    QVERIFY(!w->unlock("wrong"));
    QVERIFY(w->unlock("line3"));  // still the loaded job's password
    // Another job, or a failed one, is not loaded without the password either.
    w->start();  // engineer mode ends at Start
    QVERIFY(!w->engineerMode());
    w->stopRun();
    const QString other = dir_->filePath("other.ini");
    QVERIFY(writeFileBytes(other, "[job]\nsteps = bt-mac\n[bt-mac]\nstart = 11-11-11-11-11-11\n"));
    QString error;
    QVERIFY(!w->loadJob(other, &error));
    QVERIFY2(error.contains("locked"), qPrintable(error));
    QVERIFY(w->unlock("line3"));
    QVERIFY(writeFileBytes(other, "[job]\nsteps = sn\n"));  // fails to load
    QVERIFY(!w->loadJob(other, &error));
    QVERIFY(!w->unlock("wrong"));
    QVERIFY(writeFileBytes(job_, pinned));
    // Engineer mode ends by itself too.
    w->engineerTimeoutMs = 50;
    QVERIFY(w->unlock("line3"));
    QVERIFY(until([&] { return !w->engineerMode(); }));
}

void TestStationWindow::badJobIsShownNotBoxed() {
    SimBackend sim;
    auto w = window(sim);
    QVERIFY(writeFileBytes(job_, "[job]\nsteps = bt-mac; sn\n"));
    QString error;
    QVERIFY(!w->loadJob(job_, &error));
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QVERIFY2(labelText(w.get(), "stateLabel").contains("[job] steps"),
             qPrintable(labelText(w.get(), "stateLabel")));
    QVERIFY(!w->findChild<QPushButton *>("startButton")->isEnabled());
}

void TestStationWindow::failingRecordStopsIntake() {
    SimBackend sim;
    sim.addDevice("SDK_USB");
    sim.addDevice("SDK_USB");
    auto w = window(sim);
    QVERIFY(w->loadJob(job_));
    // The record's place is taken by a folder once the job is loaded.
    QFile::remove(dir_->filePath("rec.csv"));
    QVERIFY(QDir().mkpath(dir_->filePath("rec.csv")));
    w->start();
    QVERIFY(until([&] { return labelText(w.get(), "stateLabel").contains("已停止接收新设备"); }));
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QVERIFY(labelText(w.get(), "stateLabel").contains("rec.csv"));
    QVERIFY(!w->findChild<QPushButton *>("startButton")->isEnabled());
}

// A ledger whose every statement takes a while (a server far away, or one
// that stops answering): loading the job and stopping the run go on off the
// window's thread, which keeps drawing and ticking meanwhile.
void TestStationWindow::slowLedgerNeverFreezesTheWindow() {
#ifndef VELQUIST_HAVE_LEDGER
    QSKIP("a build without the ledger");
#else
    SimBackend sim;
    sim.addDevice("SDK_USB");
    auto w = window(sim);
    w->show();
    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(5);
    connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start();
    ledgersql::setFaultHook([](const QString &) {
        QThread::msleep(20);
        return QSqlError();
    });
    QString error;
    const bool loaded = w->loadJob(job_, &error);
    const int whileLoading = ticks;
    w->start();
    auto *table = w->findChild<QTableWidget *>("resultsTable");
    QVERIFY(until([&] { return table->rowCount() == 1; }));
    QCOMPARE(table->item(0, 3)->text(), QStringLiteral("PASS"));
    ticks = 0;
    w->stopRun();
    const int whileStopping = ticks;
    ledgersql::setFaultHook(nullptr);
    QVERIFY2(loaded, qPrintable(error));
    QVERIFY2(whileLoading > 0, "the window's thread waited for the ledger while loading");
    QVERIFY2(whileStopping > 0, "the window's thread waited for the ledger while stopping");
#endif
}

// Codes typed into the scan field as a scanner types them (the code, then
// Enter): with scan = required each unit waits, untouched, until its code
// comes; a code goes to the unit waiting longest or to the port picked; one
// scanned twice is refused in red; each tile shows its unit's code, and the
// units file keeps it with the name entered as the operator.
void TestStationWindow::scannedCodesGoToTheirUnits() {
    QVERIFY(writeFileBytes(job_,
                           "[job]\nsteps = bt-mac, sn\nrecord = rec.csv\n"
                           "[bt-mac]\nstart = 11-22-33-44-55-00\n"
                           "[sn]\nstart = A00000000000\n"
                           "[unit]\nscan = required\npattern = BRD-[0-9]{4}\n"));
    SimBackend sim;
    sim.addDevice("SDK_USB");
    sim.addDevice("SDK_USB");
    auto w = window(sim);
    w->setEnglish(true);
    QString error;
    QVERIFY2(w->loadJob(job_, &error), qPrintable(error));
    w->show();
    auto *field = w->findChild<QLineEdit *>("scanField");
    auto *port = w->findChild<QComboBox *>("scanPort");
    QVERIFY(field && port && field->isVisible());
    QTest::keyClicks(w->findChild<QLineEdit *>("operatorField"), "Ana Li");
    w->start();
    const auto tile = [&](const QString &label) {
        return w->findChild<QWidget *>("tile_" + label);
    };
    const auto waiting = [&](const QString &label) {
        return labelText(tile(label), "step") == QLatin1String("Scan the unit's code");
    };
    QVERIFY(until([&] { return waiting("P1") && waiting("P2"); }));
    QCOMPARE(writesTo(sim.device(0)) + writesTo(sim.device(1)), 0);

    const auto type = [&](const QString &text) {
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
    };
    type("BRD-0001");
    QString first;
    QVERIFY(until([&] {
        for (const QString &l : {"P1", "P2"}) {
            if (labelText(tile(l), "verdict") == QLatin1String("PASS"))
                first = l;
        }
        return !first.isEmpty();
    }));
    const QString second = first == "P1" ? "P2" : "P1";
    QCOMPARE(labelText(tile(first), "code"), QStringLiteral("BRD-0001"));
    QVERIFY(waiting(second));

    // The same code again, and one off the pattern: refused, the unit still waits.
    for (const char *refused : {"BRD-0001", "BRD-12"}) {
        type(refused);
        QVERIFY(until([&] { return !field->styleSheet().isEmpty(); }));
        QVERIFY2(
            w->statusBar()->currentMessage().contains(QStringLiteral("Code refused: ") + refused),
            qPrintable(w->statusBar()->currentMessage()));
        field->setStyleSheet(QString());
    }
    QVERIFY(waiting(second));
    QCOMPARE(writesTo(sim.device(second == "P1" ? 0 : 1)), 0);

    // For the port picked.
    port->setCurrentIndex(port->findText(second));
    QVERIFY(port->currentIndex() > 0);
    type("BRD-0002");
    QVERIFY(until([&] { return labelText(tile(second), "verdict") == QLatin1String("PASS"); }));
    QCOMPARE(labelText(tile(second), "code"), QStringLiteral("BRD-0002"));
    w->stopRun();

    QList<QStringList> lines;
    const QByteArray units = readFileBytes(dir_->filePath("rec-units.csv"));
    QVERIFY(ProductionRecord::parse(units, &lines, &error, ProductionRecord::unitsLayout()));
    QCOMPARE(lines.size(), 2);
    QMap<QString, QString> codeOf;
    for (const QStringList &l : lines) {
        QCOMPARE(l.value(8), QStringLiteral("Ana Li"));
        QCOMPARE(l.value(11), QStringLiteral("passed"));
        codeOf.insert(l.value(2), l.value(9));
    }
    QCOMPARE(codeOf.value(first), QStringLiteral("BRD-0001"));
    QCOMPARE(codeOf.value(second), QStringLiteral("BRD-0002"));
}

// A label printer that refuses: the units stay PASS, each tile says its
// label waits and the status bar why; once the printer is back the labels
// print, in order, and the tiles say so.
void TestStationWindow::labelThatFailsWaitsOnItsTile() {
    FakeZplPrinter zebra(FakeZplPrinter::Mode::Refuse);
    qputenv("VELQUIST_LABEL_TIMEOUT_MS", "100");
    QVERIFY(writeFileBytes(job_,
                           "[job]\nsteps = bt-mac, sn\nrecord = rec.csv\n"
                           "[bt-mac]\nstart = 11-22-33-44-55-00\n[sn]\nstart = A00000000000\n"
                           "[label]\nprinter = zpl:127.0.0.1:" +
                               QByteArray::number(zebra.port()) + "\nline1 = SN {sn}\n"));
    SimBackend sim;
    sim.addDevice("SDK_USB");
    sim.addDevice("SDK_USB");
    auto w = window(sim);
    QString error;
    QVERIFY2(w->loadJob(job_, &error), qPrintable(error));
    w->start();
    auto *table = w->findChild<QTableWidget *>("resultsTable");
    QVERIFY(until([&] { return table->rowCount() == 2; }));
    QVERIFY(until(
        [&] { return w->statusBar()->currentMessage().contains(QStringLiteral("标签未打印")); }));
    QVERIFY2(w->statusBar()->currentMessage().contains(QStringLiteral("cannot be reached")),
             qPrintable(w->statusBar()->currentMessage()));
    QWidget *first = nullptr;
    for (QWidget *t : w->findChildren<QWidget *>(QRegularExpression("^tile_"))) {
        QCOMPARE(labelText(t, "verdict"), QStringLiteral("PASS"));
        if (labelText(t, "reason").contains(QStringLiteral("标签未打印")))
            first = t;
    }
    QVERIFY(first);
    QVERIFY(zebra.labels().isEmpty());
    zebra.setMode(FakeZplPrinter::Mode::Ready);
    QVERIFY(until([&] { return zebra.labels().size() == 2; }));
    QVERIFY(until([&] { return labelText(first, "reason") == QStringLiteral("标签已打印"); }));
    w->stopRun();
    qunsetenv("VELQUIST_LABEL_TIMEOUT_MS");
    // Each label a record row, printed once.
    QCOMPARE(readFileBytes(dir_->filePath("rec.csv")).count(",label,"), 3);  // failed, 2 printed
}

QTEST_MAIN(TestStationWindow)
#include "tst_stationwindow.moc"
