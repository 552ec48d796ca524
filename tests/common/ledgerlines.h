// Every single command and station names the ledger it uses on stderr (and,
// with --json, in a line of type "ledger" on stdout). Tests of other things
// set those lines aside and look at the rest.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace velquist::test {

inline bool isLedgerLine(const QString &line) {
    return line.startsWith(QLatin1String("velquist-cli: ledger ")) ||
           line.startsWith(QLatin1String("velquist-cli: no ledger")) ||
           line.startsWith(QLatin1String("velquist-cli: the machine's ledger is not installed")) ||
           (line.startsWith(QLatin1Char('{')) &&
            line.contains(QLatin1String("\"type\":\"ledger\"")));
}

// `lines` without the ledger's lines, which go to *ledger when given.
inline QStringList withoutLedgerLines(const QStringList &lines, QStringList *ledger = nullptr) {
    QStringList rest;
    for (const QString &line : lines) {
        if (!isLedgerLine(line))
            rest << line;
        else if (ledger)
            *ledger << line;
    }
    return rest;
}

inline QByteArray withoutLedgerLines(const QByteArray &text, QStringList *ledger = nullptr) {
    QByteArray rest;
    for (const QByteArray &line : text.split('\n')) {
        if (isLedgerLine(QString::fromUtf8(line))) {
            if (ledger)
                *ledger << QString::fromUtf8(line);
            continue;
        }
        rest += line + '\n';
    }
    rest.chop(1);
    return rest;
}

}  // namespace velquist::test
