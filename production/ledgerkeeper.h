// The ledger behind a single command or the window: every MAC, counted name
// and serial is claimed before its frame goes out, and its fate (written with
// its record row, free again, or spoiled) is settled from the device's outcome.
#pragma once

#include "production/ledger.h"
#include "protocol/session.h"

#include <QMap>
#include <QPair>

namespace velquist {

class LedgerKeeper : public ValueKeeper {
public:
    // `program` and `version` fill the record rows, as in the CSV record.
    LedgerKeeper(Ledger &ledger, const QString &program, const QString &version);

    Claim claim(const QString &kind, const QString &value, const HidInterfaceInfo &info,
                QString *why) override;
    QString settle(const DeviceOutcome &outcome) override;
    bool failed() const override { return failed_; }
    // Why the ledger failed last.
    QString error() const { return error_; }
    // After a failure: true (and no longer failed) when the ledger answers again.
    bool recover(QString *why);

private:
    Ledger &ledger_;
    QString program_;
    QString version_;
    // Interface path -> the reservation claimed for it in this operation.
    QMap<QString, LedgerReservation> claimed_;
    bool failed_ = false;
    QString error_;
};

}  // namespace velquist
