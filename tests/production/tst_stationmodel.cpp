// The station's ports as a model: a row per port in the order the station
// first saw them, each showing its unit as the events tell it; Qt's own model
// tester checks every change.
#include "production/stationmodel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest>

using namespace velquist;

namespace {

StationEvent unitEvent(const QString &label, UnitState state, const QString &step = QString(),
                       const QString &written = QString(), int percent = -1) {
    StationEvent e;
    e.label = label;
    e.device = "/dev/hidraw-" + label;
    e.state = state;
    e.step = step;
    e.percent = percent;
    if (!written.isEmpty()) {
        e.last.step = step;
        e.last.outcome = "written";
        e.last.value = written;
    }
    if (StationModel::finished(state))
        e.reason = state == UnitState::Passed ? QString() : "sn refused";
    return e;
}

}  // namespace

class TestStationModel : public QObject {
    Q_OBJECT

private slots:
    void portsFollowTheirUnits();
};

void TestStationModel::portsFollowTheirUnits() {
    StationModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy changed(&model, &StationModel::dataChanged);

    // P2 is seen first: its row comes first.
    model.apply(unitEvent("P2", UnitState::Programming));
    model.apply(unitEvent("P1", UnitState::Programming));
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.index(0, StationModel::PortColumn).data().toString(), QStringLiteral("P2"));

    model.apply(unitEvent("P1", UnitState::Programming, "upgrade", QString(), 40));
    model.apply(unitEvent("P1", UnitState::Programming, "bt-mac", "11-22-33-44-55-66"));
    model.apply(unitEvent("P1", UnitState::Programming, "sn", "A00000000001"));
    const int p1 = model.rowOf("P1");
    QCOMPARE(changed.last().at(0).toModelIndex().row(), p1);
    QCOMPARE(model.port(p1).percent, 40);
    QCOMPARE(model.port(p1).values, (QStringList{"bt-mac 11-22-33-44-55-66", "sn A00000000001"}));
    QCOMPARE(model.index(p1, StationModel::StateColumn).data().toString(),
             QStringLiteral("programming"));

    model.apply(unitEvent("P1", UnitState::Passed));
    QCOMPARE(model.index(p1, 0).data(StationModel::StateRole).toInt(), int(UnitState::Passed));
    QCOMPARE(model.port(p1).percent, 100);
    QCOMPARE(model.port(p1).values.size(), 2);  // the verdict keeps what the unit got

    // The next unit on P1 starts clean; P2 fails and its unit is pulled.
    model.apply(unitEvent("P1", UnitState::Programming));
    QCOMPARE(model.port(p1).values, QStringList());
    QCOMPARE(model.port(p1).percent, 0);
    model.apply(unitEvent("P2", UnitState::Failed));
    QCOMPARE(model.port(model.rowOf("P2")).reason, QStringLiteral("sn refused"));
    model.apply(unitEvent("P2", UnitState::Gone));
    QCOMPARE(model.port(model.rowOf("P2")).reason, QString());
    QCOMPARE(model.rowCount(), 2);

    model.clear();
    QCOMPARE(model.rowCount(), 0);
}

QTEST_GUILESS_MAIN(TestStationModel)
#include "tst_stationmodel.moc"
