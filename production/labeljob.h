// The label a job prints for every unit that passes: where it goes, its size,
// its symbol and its text lines, read from the job's [label] section. The
// label is made from the unit's row alone, so that a reprint made later from
// the ledger is the same label.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>

namespace velquist {

struct LedgerUnit;

struct LabelJob {
    // Where labels go: a printer of the system's (CUPS, or Windows' spooler)
    // through Qt's print support, a ZPL printer on the network (raw TCP,
    // port 9100 unless given), or a folder (one PDF or PNG per label).
    enum class Output { None, System, Zpl, File };
    Output output = Output::None;
    QString target;  // the printer's name (empty: the default one), host, or folder
    quint16 port = 9100;
    QString format = QStringLiteral("pdf");  // file: pdf or png
    double widthMm = 50, heightMm = 30;
    int dpi = 300;
    enum class Symbol { None, Qr, DataMatrix, Code128 };
    Symbol symbol = Symbol::Qr;
    QString data = QStringLiteral("{sn}");  // what the symbol holds
    QStringList lines;                      // the text beside or above it

    bool enabled() const { return output != Output::None; }
    // `mm` in the printer's dots; the label's width and height, and the
    // margin kept round what it holds, in dots (the ZPL and the drawn label
    // lay it out alike).
    int dots(double mm) const;
    int widthDots() const { return dots(widthMm); }
    int heightDots() const { return dots(heightMm); }
    int marginDots() const { return dots(1.5); }
    // "system:NAME", "zpl:HOST:PORT", "file:FOLDER": the record's interface
    // column of a label's row.
    QString printerText() const;
};

// [label]'s keys.
QStringList labelKeys();

// Reads [label] (`keys`: key -> value) for a job whose steps give the fields
// `fields` (labelFieldNames()). False, *key and *why when a key is wrong.
bool readLabelJob(const QMap<QString, QString> &keys, const QStringList &fields, LabelJob *label,
                  QString *key, QString *why);

// The fields a label can name ({sn}, {bt-mac}, …) for a job of `steps`
// (step names): the steps' values and what every unit has.
QStringList labelFieldNames(const QStringList &steps);

// A unit's fields, from its row: each step's value ("bt-mac" -> the address
// as written), and unit, port, code, operator, job, station, date, time.
QMap<QString, QString> labelFields(const LedgerUnit &unit);

// `text` with every {field} replaced by its value.
QString fillLabelText(const QString &text, const QMap<QString, QString> &fields);

// The label in ZPL II for a printer of `label.dpi`: every field's data
// written with ^FH escapes, so no value (a scanned code, a name) can hold a
// command of the printer's.
QByteArray zplLabel(const LabelJob &label, const QMap<QString, QString> &fields);

// The record's fields of what became of a label (its time, host, program and
// version columns from `record`'s): the printer as its interface, "label",
// the symbol's data as its value, who reprinted it and why it failed as its
// verification, "printed" or "failed"; the unit's key follows for the
// ledger's row.
struct LabelOutcome;
class ProductionRecord;
QStringList labelRecordRow(const ProductionRecord &record, const LabelJob &label,
                           const LabelOutcome &outcome);

// What a label printer is asked to print, and what became of it.
struct LabelRequest {
    QString unit;    // its key
    QString device;  // the interface it was programmed on (empty: a reprint)
    QString port;    // its port's label
    QMap<QString, QString> fields;
    QString reprintBy;  // empty: the label printed when the unit passed
};

struct LabelOutcome {
    LabelRequest request;
    bool printed = false;
    QString reason;   // why it was not printed
    QString file;     // a file's output: where it went
    int waiting = 0;  // labels still waiting behind it
};

// Whoever prints a station's labels: given each unit that passed, it tells
// `done` (from any thread) once each label is printed or has failed; a
// failed label is tried again, in order, before any label after it.
class LabelSink {
public:
    virtual ~LabelSink();
    virtual void print(const LabelRequest &request) = 0;
    // Labels not printed yet, in order.
    virtual QList<LabelRequest> waiting() const = 0;
    // Waits up to `ms` until every label is printed or the first one waiting
    // has failed once; true when none is left.
    virtual bool settle(int ms) = 0;
    // Stops trying; labels still waiting stay in the record's queue.
    virtual void stop() = 0;
    std::function<void(const LabelOutcome &)> done;
};

}  // namespace velquist
