// What Qt sets up lazily, without a lock, the first time it is needed, done
// once on the main thread before any other thread starts: otherwise two
// threads that format or parse their first dates at once (a station's
// workers writing record rows, the ledger's threads stamping values) both
// register the calendars in Qt's registry and corrupt it (seen as a crash at
// exit, or in the next allocation, under wine with the static Qt). The same
// for libpq's password file on Windows.
#pragma once

#include <QCalendar>
#include <QDateTime>
#include <QDir>

namespace velquist {

inline void prepareQtForThreads() {
    QCalendar::availableCalendars();
    (void)QCalendar().name();
    (void)QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
#ifdef Q_OS_WIN
    // libpq looks for its password file, when no password is given, through
    // the shell's folder call on whichever ledger thread connects; under wine
    // that left the heap broken at exit (a crash in 1 of 2 refused logins).
    // Its default place, from the environment instead: the same file.
    const QString appData = qEnvironmentVariable("APPDATA");
    if (qEnvironmentVariableIsEmpty("PGPASSFILE") && !appData.isEmpty())
        qputenv("PGPASSFILE",
                QDir::toNativeSeparators(appData + QStringLiteral("/postgresql/pgpass.conf"))
                    .toLocal8Bit());
#endif
}

}  // namespace velquist
