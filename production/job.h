// A station job: the steps every device goes through and their values, read
// from an INI file like the program's other settings.
//
//   [job]
//   steps=bt-mac,bt-name,sn,upgrade,usb-identity   (in this order)
//   verify=true          read serials and identity records back (default true)
//   record=record.csv    production record (relative to the job file)
//   state=station.state  counters (default: the job file's name + ".state")
//   [bt-mac]   start=11-22-33-44-55-66       (also [ble-mac])
//   [bt-name]  name=Dev00001  count=true      (also [ble-name]; count=false: fixed)
//   [sn]       list=serials.txt  or  start=A1B2C3D4E5F6
//   [upgrade]  package=firmware.ZKA
//   [usb-identity] pid= vid= serial= product= manufacturer= offset=1FE000
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace velquist {

struct StationJob {
    QStringList steps;
    bool verify = true;
    QString recordPath;
    QString statePath;
    QMap<QString, QString> macStart;  // "bt-mac" / "ble-mac" -> 12 hex digits
    QMap<QString, QString> name;      // "bt-name" / "ble-name" -> first name
    QMap<QString, bool> nameCounted;
    QString snList;   // path, or
    QString snStart;  // the first serial of a counter
    QString packagePath;
    QMap<QString, QString> identity;  // pid, vid, serial, product, manufacturer, offset
};

// Every step a job may name, in the order they run.
QStringList stationStepNames();

// Reads and checks `path`; false and *error (naming the key) when it is not a
// usable job.
bool readStationJob(const QString &path, StationJob *job, QString *error);

}  // namespace velquist
