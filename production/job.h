// A station job: the steps every device goes through and their values, in an
// INI-style file. docs/job-file.md describes every key; in short:
//
//   [job]
//   steps = bt-mac, bt-name, sn, upgrade, usb-identity   (any order; see steps.h)
//   verify = true          read serials and identity records back (default true)
//   record = record.csv    production record (relative to the job file)
//   state = station.state  counters (default: the job file's name + ".state")
//   [bt-mac]   start = 11-22-33-44-55-66       (also [ble-mac])
//   [bt-name]  name = Dev00001  count = true   (also [ble-name]; count = false: fixed)
//   [sn]       list = serials.txt  or  start = A1B2C3D4E5F6  or  pool = NAME (ledger)
//   [pool]     database = ledger.db | sqlite:PATH | postgresql://…  (the ledger)
//   [station]  engineer = pbkdf2-sha256$…  (velquist-cli engineer-password)
//   [upgrade]  package = firmware.ZKA
//   [usb-identity] pid = vid = serial = product = manufacturer = offset = 1FE000
//   [label]    printer = system:NAME | zpl:HOST[:PORT] | file:FOLDER
//              symbol = qr  data = {sn}  line1 = SN {sn}  width = 50  height = 30 (mm)
//
// The file is read strictly: an unknown section or key, a section given twice,
// a step's section without the step, or a value holding ';' (which INI files
// take for a comment) is an error, never silently dropped.
#pragma once

#include "production/allocator.h"
#include "production/labeljob.h"

#include "production/steps.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTime>

namespace velquist {

// The units file beside a record: "line3.csv" -> "line3-units.csv".
QString unitsFileFor(const QString &recordPath);

struct StationJob {
    QList<StepKind> steps;  // in the order they run
    bool verify = true;
    QString recordPath;
    QString unitsPath;  // [job] units; empty: beside the record (unitsFile())
    QString statePath;
    QMap<StepKind, QString> macStart;  // BtMac / BleMac -> 12 hex digits
    QMap<StepKind, QString> name;      // BtName / BleName -> first name
    QMap<StepKind, bool> nameCounted;
    QString snList;        // path, or
    QString snStart;       // the first serial of a counter, or
    QString snPool;        // a list pool imported into the ledger
    QString database;      // [pool] database: the ledger (empty: the default one)
    QString engineerHash;  // [station] engineer: unlocks the job in the window
    QString packagePath;
    QMap<QString, QString> identity;  // pid, vid, serial, product, manufacturer, offset
    QMap<QString, QString> ports;     // [ports]: label -> location (HidInterfaceInfo)
    // Which job this is, for the units it programs: the file's name, and its
    // content's SHA-256 (the first 16 hexadecimal digits), so that an edited
    // job is another job.
    QString jobName;
    QString contentHash;
    // [station] shifts: when each shift starts (local time, sorted); none:
    // one shift a day from midnight.
    QList<QTime> shifts;
    // [unit] scan: whether a code scanned from the unit (its board's, its
    // box's) is bound to it: off, optional (taken when one was scanned), or
    // required (a unit waits for its code before it is programmed).
    enum class Scan { Off, Optional, Required };
    Scan scan = Scan::Off;
    QString scanPattern;  // [unit] pattern: the whole code must match it
    // [label]: the label printed for every unit that passes (none: no label).
    LabelJob label;

    bool has(StepKind step) const { return steps.contains(step); }
    // The units file: [job] units, else beside the record; empty without either.
    QString unitsFile() const { return unitsPath.isEmpty() ? unitsFileFor(recordPath) : unitsPath; }
    // Whether the step takes a value of its own from a pool (a counter or the
    // SN list) for every device.
    bool takesValue(StepKind step) const;
};

// The keys each section of a job file may hold ([ports]: none named, any
// label goes).
QMap<QString, QStringList> jobFileKeys();

// Reads and checks `path`; false and *error (naming the line, section and key)
// when it is not a usable job.
bool readStationJob(const QString &path, StationJob *job, QString *error);

// The checks that need more than the job file, made before a station contacts
// its first device and before it creates any file: the serials against the SN
// settings (every line of a list, the counter's start), flash ranges that two
// steps would both write, the record, state and list files writable, and the
// package readable with a valid CRC. False and *error naming the key or file.
// A station on a ledger only reads the state file (what a run before the
// ledger handed out), so `onLedger` leaves out whether it can be written.
bool checkStationJob(const StationJob &job, const QByteArray &snOffset, int snLength,
                     QString *error, bool onLedger = false);

// When the shift that `now` falls in started.
QDateTime shiftStart(const QList<QTime> &shifts, const QDateTime &now);

// The job's state file (of a run on the state file, before the ledger) at
// `path`, by step name ("bt-mac", ...); empty when there is none.
QMap<QString, StateFileStep> readStateFile(const QString &path, QString *problem = nullptr);
// Why `value`, a counter's next value that a state file keeps, cannot go on
// for `step`: the job's own checks of that step's start (an address, a
// counted name's length and digits, a serial's form and length). Empty when
// it can.
QString counterValueProblem(StepKind step, const QString &value, int snLength);

}  // namespace velquist
