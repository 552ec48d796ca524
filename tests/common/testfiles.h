// Whole files for test fixtures: SN lists, job files, scenarios, records.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// Creates or truncates `path` and writes `bytes` to it; false if any of it failed.
inline bool writeFileBytes(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size() &&
           f.flush();
}

// The whole of `path`, or nothing when it cannot be read.
inline QByteArray readFileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
