/*
 * Folds the station's events into one row per port and serves those rows to Qt item views. apply()
 * finds the row by the event's label or appends one, updates it by the event's state and signals
 * the change; data() reads the same list. Rows are appended or all dropped at once, so a row
 * number holds until clear().
 */
#include "production/stationmodel.h"

namespace velquist {

bool StationModel::finished(UnitState state) {
    return state == UnitState::Passed || state == UnitState::Failed ||
           state == UnitState::Stopped || state == UnitState::NotStarted;
}

int StationModel::rowOf(const QString &label) const {
    for (int i = 0; i < ports_.size(); ++i) {
        if (ports_.at(i).label == label)
            return i;
    }
    return -1;
}

int StationModel::apply(const StationEvent &e) {
    int row = rowOf(e.label);
    if (row < 0) {
        // The new row goes last, so its number is the size before the append; Qt needs
        // beginInsertRows() called before the list grows.
        row = ports_.size();
        beginInsertRows(QModelIndex(), row, row);
        Port p;
        p.label = e.label;
        ports_.append(p);
        endInsertRows();
    }
    // Taken after the append, which may move the list's storage.
    Port &p = ports_[row];
    p.device = e.device;
    switch (e.state) {
        case UnitState::Programming:
            // A new unit on a port that showed a verdict, or a unit's first event.
            if (finished(p.state) || p.state == UnitState::Gone ||
                (e.step.isEmpty() && e.last.outcome.isEmpty())) {
                // p.state still holds the previous event's state here, so a verdict or an empty
                // port starts afresh while later steps of one unit keep their values.
                p.values.clear();
                p.reason.clear();
                p.percent = 0;
                p.again = false;
                p.code.clear();
            }
            // Once set, this stays through the unit's later events until the reset above.
            p.again = p.again || e.again;
            p.needsCode = false;
            if (!e.reason.isEmpty())
                p.reason = e.reason;
            if (e.last.outcome == QLatin1String("written") && !e.last.value.isEmpty())
                p.values << e.last.step + QLatin1Char(' ') + e.last.value;
            p.step = e.step;
            // A negative percent leaves the progress shown as it was.
            if (e.percent >= 0)
                p.percent = e.percent;
            break;
        case UnitState::Gone:
            p.step.clear();
            p.values.clear();
            p.reason.clear();
            p.code.clear();
            p.percent = 0;
            p.needsCode = false;
            break;
        case UnitState::Waiting:
            p.reason = e.reason;
            p.needsCode = e.needsCode;
            break;
        case UnitState::Passed:
        case UnitState::Failed:
        case UnitState::Stopped:
        case UnitState::NotStarted:
            p.reason = e.reason;
            // Other verdicts keep the percent reached, so a unit that failed at 40 still shows 40.
            if (e.state == UnitState::Passed)
                p.percent = 100;
            break;
    }
    // Done after the switch, so a code that comes with a unit's first event survives the clearing
    // there.
    if (!e.code.isEmpty())
        p.code = e.code;
    p.state = e.state;
    // No roles are named, so views refresh StateRole and ValuesRole as well.
    emit dataChanged(index(row, 0), index(row, ReasonColumn));
    return row;
}

void StationModel::clear() {
    beginResetModel();
    ports_.clear();
    endResetModel();
}

int StationModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : ports_.size();
}

int StationModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : ReasonColumn + 1;
}

QVariant StationModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= ports_.size())
        return QVariant();
    const Port &p = ports_.at(index.row());
    if (role == StateRole)
        return int(p.state);
    if (role == ValuesRole)
        return p.values;
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (index.column()) {
        case PortColumn:
            return p.label;
        case StateColumn:
            return unitStateName(p.state);
        case StepColumn:
            return p.step;
        case ProgressColumn:
            return p.percent;
        case ValuesColumn:
            return p.values.join(QStringLiteral("; "));
        case ReasonColumn:
            return p.reason;
        default:
            return QVariant();
    }
}

QVariant StationModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    // Indexed by section, so the order must match Column, with ReasonColumn (5) last.
    static const char *const names[] = {"port", "state", "step", "progress", "values", "reason"};
    return section >= 0 && section <= ReasonColumn ? QString::fromLatin1(names[section])
                                                   : QVariant();
}

}  // namespace velquist
