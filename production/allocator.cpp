/*
 * Hands out values from named pools, each either a counter or a serial list, and keeps their state
 * in one file. Pools are registered first with addCounter and addList; open() then merges in the
 * saved state, passing over names that have no pool. After that each value goes through reserve()
 * and then consume() or release(), and each of these rewrites the whole file through save(). A
 * single mutex guards the pools, held across the file access so that memory and file change in
 * step.
 */
#include "production/allocator.h"

#include "settings/safefile.h"
#include "sn/snlist.h"

namespace velquist {

namespace {

// The state holds a few lines per value pool; anything larger is not ours.
constexpr qint64 kMaxStateBytes = 1 << 20;

// One "name.field=value,value" line per field; values never hold commas
// (addresses, names and serials from the job or the list are checked).
QByteArray line(const QString &key, const QStringList &values) {
    return (key + QLatin1Char('=') + values.join(QLatin1Char(',')) + QLatin1Char('\n')).toUtf8();
}

}  // namespace

ValueAllocator::ValueAllocator(const QString &statePath) : statePath_(statePath) {}

ValueAllocator::~ValueAllocator() = default;

// Only the starting point and the counting function are set; open() later replaces the starting
// point when the file holds a next value.
void ValueAllocator::addCounter(const QString &name, const QString &start,
                                const std::function<QString(const QString &)> &next) {
    std::lock_guard<std::mutex> guard(mutex_);
    Pool &p = pools_[name];
    p.next = start;
    p.advance = next;
}

// The list is locked, recovered and checked before the pool is entered, so a failure leaves no
// pool behind. The mutex is taken only at the end, which keeps the wait for the list's lock from
// blocking other callers.
bool ValueAllocator::addList(const QString &name, const QString &path, QString *error) {
    auto list = std::make_shared<SnList>(path);
    if (!list->lock(kSnListLockWaitMs, error))
        return false;
    list->recover();
    if (!list->checkWritable(error))
        return false;
    std::lock_guard<std::mutex> guard(mutex_);
    pools_[name].list = list;
    return true;
}

// Lines without an equals sign or a dot before it are ignored, and a repeated field overwrites the
// earlier one.
QMap<QString, StateFileStep> parseStateFile(const QByteArray &bytes) {
    QMap<QString, StateFileStep> steps;
    for (const QByteArray &raw : bytes.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const int eq = line.indexOf(QLatin1Char('='));
        // Searching backwards from the equals sign allows dots in both name and value:
        // "a.b.next=1.2" gives name "a.b", field "next" and value "1.2".
        const int dot = line.lastIndexOf(QLatin1Char('.'), eq);
        if (eq < 0 || dot < 0)
            continue;
        StateFileStep &step = steps[line.left(dot)];
        const QString field = line.mid(dot + 1, eq - dot - 1);
        const QString value = line.mid(eq + 1);
        if (field == QLatin1String("next"))
            step.next = value;
        else if (field == QLatin1String("released"))
            step.released = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
        else if (field == QLatin1String("reserved"))
            step.reserved = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
    }
    return steps;
}

bool ValueAllocator::open(QStringList *skipped, QString *error) {
    std::lock_guard<std::mutex> guard(mutex_);
    // No state file yet: a first start.
    QByteArray state;
    QString reason;
    const FileStatus status =
        readRegularFile(statePath_, kMaxStateBytes, &state, &reason, FileTrust::Own);
    if (status != FileStatus::Ok && status != FileStatus::Missing) {
        *error = QStringLiteral("cannot read the station state %1: %2").arg(statePath_, reason);
        return false;
    }
    const QMap<QString, StateFileStep> kept = parseStateFile(state);
    for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
        if (!pools_.contains(it.key()))
            continue;
        Pool &p = pools_[it.key()];
        // A list pool takes no next value from the file, because the list itself says which serial
        // comes next.
        if (!it->next.isEmpty() && !p.list)
            p.next = it->next;
        p.released = it->released;
        p.reserved = it->reserved;
    }
    for (auto it = pools_.begin(); it != pools_.end(); ++it) {
        Pool &p = it.value();
        // A serial still first in the list never left it: the take was cut short.
        QString firstInList, ignored;
        // If the file has S1 reserved and the list still starts with S1, the serial is not
        // reported and goes out again from the list. If the list starts with S2, S1 has left it
        // and is reported as skipped.
        if (p.list && !p.reserved.isEmpty())
            p.list->peek(&firstInList, &ignored);
        for (const QString &v : p.reserved) {
            if (!p.list || firstInList != v)
                *skipped << it.key() + QLatin1Char(' ') + v;
        }
        p.reserved.clear();
    }
    // Makes the dropped reservations permanent and creates a missing file. It also shows that the
    // state can be written before any value goes out.
    return save(error);
}

// The caller must hold mutex_; locking it here again would deadlock, as std::mutex is not
// recursive.
bool ValueAllocator::save(QString *error) {
    QByteArray content;
    for (auto it = pools_.cbegin(); it != pools_.cend(); ++it) {
        const Pool &p = it.value();
        if (!p.list)
            content += line(it.key() + QStringLiteral(".next"), {p.next});
        content += line(it.key() + QStringLiteral(".released"), p.released);
        content += line(it.key() + QStringLiteral(".reserved"), p.reserved);
    }
    QString reason;
    if (replaceFileContent(statePath_, content, &reason))
        return true;
    *error = QStringLiteral("cannot write the station state %1: %2").arg(statePath_, reason);
    return false;
}

// Values given back go first, then the list or the counter. Each branch changes the pool, saves,
// and undoes the change when the save fails, so a value is returned only once its reservation is
// on disk. *usedUp is set only for an empty list, not for read or save errors.
QString ValueAllocator::reserve(const QString &name, QString *error, bool *usedUp) {
    std::lock_guard<std::mutex> guard(mutex_);
    error->clear();
    if (!pools_.contains(name)) {
        *error = QStringLiteral("no values for %1").arg(name);
        return QString();
    }
    Pool &p = pools_[name];
    QString value;
    if (!p.released.isEmpty()) {
        value = p.released.first();
        p.released.removeFirst();
        p.reserved << value;
        if (!save(error)) {
            // The value was appended under this same lock, so the last entry is certain to be the
            // one to undo.
            p.reserved.removeLast();
            p.released.prepend(value);
            return QString();
        }
        return value;
    }
    if (p.list) {
        if (!p.list->peek(&value, error))
            return QString();
        if (value.isEmpty()) {
            *error = QStringLiteral("the SN list is empty");
            if (usedUp)
                *usedUp = true;
            return QString();
        }
        // The reservation is on disk before the list loses the serial.
        p.reserved << value;
        if (!save(error)) {
            p.reserved.removeLast();
            return QString();
        }
        QString taken;
        if (!p.list->take(&taken, error)) {
            p.reserved.removeLast();
            // The call fails whatever this save does. *error keeps the reason from take() unless
            // the save fails too and puts its own there.
            save(error);
            return QString();
        }
        p.list->consume();
        return taken;
    }
    value = p.next;
    // The successor is worked out before the value goes out. With next at 100 and a successor of
    // 101, 100 is reserved and 101 stored; a value without a different successor is not handed out
    // at all.
    const QString next = p.advance ? p.advance(value) : value;
    if (next.isEmpty() || next == value) {
        *error = QStringLiteral("%1 cannot count on from %2").arg(name, value);
        return QString();
    }
    p.next = next;
    p.reserved << value;
    if (!save(error)) {
        p.reserved.removeLast();
        p.next = value;
        return QString();
    }
    return value;
}

// When the save fails, the file still lists the value as reserved, so a restart skips it rather
// than handing it out again. The name must be a registered one, since pools_[name] would create an
// empty pool.
bool ValueAllocator::consume(const QString &name, const QString &value, QString *error) {
    std::lock_guard<std::mutex> guard(mutex_);
    Pool &p = pools_[name];
    p.reserved.removeOne(value);
    return save(error);
}

bool ValueAllocator::release(const QString &name, const QString &value, QString *error) {
    std::lock_guard<std::mutex> guard(mutex_);
    Pool &p = pools_[name];
    if (p.list) {
        // Back first in the list before the reservation goes, so a crash in
        // between skips nothing: the next start finds it first in the list.
        if (!p.list->putBack(value, error))
            return false;
        p.reserved.removeOne(value);
        return save(error);
    }
    p.reserved.removeOne(value);
    // The counter itself never moves back. The value given back last goes out first: releasing B
    // when A is waiting gives B, A.
    p.released.prepend(value);
    return save(error);
}

QStringList ValueAllocator::reserved(const QString &name) const {
    std::lock_guard<std::mutex> guard(mutex_);
    // value() returns an empty pool for an unknown name, where the index operator would insert
    // one.
    return pools_.value(name).reserved;
}

// Follows the same order as reserve() but reserves nothing, so another caller may get the value
// first. The result is empty for an unknown name.
QString ValueAllocator::nextValue(const QString &name) const {
    std::lock_guard<std::mutex> guard(mutex_);
    const Pool p = pools_.value(name);
    if (!p.released.isEmpty())
        return p.released.first();
    if (p.list) {
        QString first, ignored;
        p.list->peek(&first, &ignored);
        return first;
    }
    return p.next;
}

}  // namespace velquist
