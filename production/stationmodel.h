// The station's ports as a table for a view: one row per port, in the order
// the station first saw them, fed with the station's events on the view's
// own thread (queued there: the model never calls the station). The window's
// tiles are drawn from its rows; any item view can show it as it is.
#pragma once

#include "production/station.h"

#include <QAbstractTableModel>
#include <QStringList>
#include <QVector>

namespace velquist {

class StationModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { PortColumn, StateColumn, StepColumn, ProgressColumn, ValuesColumn, ReasonColumn };
    // data() of any column: the row's UnitState (as an int) and its values (a QStringList).
    enum Role { StateRole = Qt::UserRole + 1, ValuesRole };

    struct Port {
        QString label;
        QString device;
        UnitState state = UnitState::Gone;
        QString step;
        int percent = 0;
        QStringList values;  // "step value" of each value the unit got so far
        QString reason;
        // The unit carried the serial its last, cut attempt left unsettled:
        // its verdict says it was a new attempt on the same unit.
        bool again = false;
        QString code;            // scanned for the unit
        bool needsCode = false;  // waiting: for its code to be scanned
    };

    explicit StationModel(QObject *parent = nullptr) : QAbstractTableModel(parent) {}

    // One event of the station. Returns the row it changed.
    int apply(const StationEvent &e);
    // A new job: no ports.
    void clear();
    const Port &port(int row) const { return ports_.at(row); }
    int rowOf(const QString &label) const;
    // Whether a port shows a unit's verdict.
    static bool finished(UnitState state);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    QVector<Port> ports_;
};

}  // namespace velquist
