// The production record: one CSV line per device outcome of every write,
// upgrade and identity record, so that a line can prove afterwards what went
// into which device. Each line is appended, flushed and synced on its own
// under a file lock, so several programs can share one record and a crash
// loses at most the line being written.
#pragma once

#include "protocol/session.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace velquist {

// What ProductionRecord::check found.
enum class RecordStatus {
    Ok,
    Invalid,     // not a record: no header, a last line that is none of ours, or a
                 // link another user owns, a FIFO, a device or a folder at its name
    Unwritable,  // a record that cannot be opened or written (permissions, I/O)
};

// The record's program column: the program and the ledger its values were
// claimed in ("velquist-cli ledger=ID"), or "velquist-cli no-ledger" when it
// claimed them nowhere (--no-ledger), so that a row tells which ledger vouches
// for its value.
QString recordProgram(const QString &program, const QString &ledgerId);

class ProductionRecord {
public:
    // What a file of such lines is: its header, how many fields a line has
    // and what it is called in messages. The record's, and the units file's
    // (one line per unit a station handled, beside the record) share the
    // locking, the syncing and the settling of a cut-off last line.
    struct Layout {
        QString header;
        int fields = 0;
        QString what;      // "production record": in "the production record's header"
        QString lineName;  // "record": in "not a record line"
    };
    static Layout recordLayout();
    static Layout unitsLayout();

    ProductionRecord(const QString &path, const QString &program, const QString &version);
    ProductionRecord(const QString &path, const QString &program, const QString &version,
                     const Layout &layout);
    ~ProductionRecord();
    ProductionRecord(const ProductionRecord &) = delete;
    ProductionRecord &operator=(const ProductionRecord &) = delete;

    QString path() const { return path_; }
    // The program column of the lines to come (recordProgram()).
    void setProgram(const QString &program) { program_ = program; }

    // Opens the record as append() does, before any device is contacted, and
    // settles a line a killed writer left without its line end; no line is
    // added and nothing but such a cut-off line is removed. error() says why
    // when it is not Ok.
    RecordStatus check();

    // Appends the outcome's line (and the header first when the file is
    // new). False when it could not be written; error() says why.
    // `fields`: the line's fields as fields() gave them for `outcome` (one
    // time for the record and the ledger's row); made here when empty. Any
    // field after the record's ten (the ledger row's unit) is not written.
    bool append(const DeviceOutcome &outcome, const QStringList &fields = QStringList());
    // One line of the file's layout (its fields, unquoted; any beyond the
    // layout's count are not written), as append() writes it.
    bool appendLine(const QStringList &fields);
    QString error() const { return error_; }
    // Whether any line has failed so far.
    bool failed() const { return failed_; }

    // A line's fields for what is not a device's outcome (a label printed for
    // a unit): this record's time, host, program and version, no instance.
    QStringList otherFields(const QString &where, const QString &operation, const QString &value,
                            const QString &verification, const QString &outcome) const;

    // The header and one line, without the line end.
    static QString header();
    // A time as a line's first field has it: local, with its zone offset.
    static QString timeText(const QDateTime &at);
    QString line(const DeviceOutcome &outcome) const;
    // The line's fields as they are, before quoting (the ledger's record row).
    QStringList fields(const DeviceOutcome &outcome) const;
    // RFC 4180: quoted when it holds a comma, a quote or a line break.
    static QString csvField(const QString &text);
    // A record file's rows, as fields (quoted fields unquoted, line breaks in
    // them kept), without its header; false and *error when `bytes` does not
    // begin with the header. The units file's with unitsLayout().
    static bool parse(const QByteArray &bytes, QList<QStringList> *rows, QString *error,
                      const Layout &layout = recordLayout());
    // The rows within the file's last MiB whose program column contains
    // `program` and whose time is after `since` (every such row when `since`
    // is not valid), in the file's order.
    static QList<QStringList> rowsAfter(const QString &path, const QString &program,
                                        const QDateTime &since);

    // Whether an operation's outcomes go into the record (writes, upgrades
    // and identity records; not the readout).
    static bool isRecorded(const QString &operation);

private:
    int openSettled(RecordStatus *status);

    QString path_;
    QString program_;
    QString version_;
    QString host_;
    QString error_;
    Layout layout_;
    bool failed_ = false;
};

}  // namespace velquist
