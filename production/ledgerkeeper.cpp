/*
 * Claims a value in the ledger for one device interface and later settles it from that device's
 * outcome. The two halves meet in a map keyed by interface path: a successful claim puts its
 * reservation there, and settling takes it out again. A ledger error in either half sets a shared
 * failed state, which refuses further claims until the ledger answers a ping in recover().
 */
#include "production/ledgerkeeper.h"

#include "production/record.h"
#include "production/stationvalues.h"

namespace velquist {

LedgerKeeper::LedgerKeeper(Ledger &ledger, const QString &program, const QString &version)
    : ledger_(ledger), program_(recordProgram(program, ledger.id())), version_(version) {}

ValueKeeper::Claim LedgerKeeper::claim(const QString &kind, const QString &value,
                                       const HidInterfaceInfo &info, QString *why) {
    if (failed_) {
        *why = QStringLiteral("the ledger %1 cannot be written").arg(ledger_.name());
        return Claim::Failed;
    }
    // Device and instance id are stored with the claim, so the ledger row shows which interface
    // took the value.
    LedgerClaim claim = ledgerClaimHere();
    claim.device = info.path;
    claim.instanceId = info.instanceId;
    QString holder, error;
    LedgerReservation taken;
    switch (ledger_.claimValue(kind, value, claim, &taken, &holder, &error)) {
        case Ledger::Hold::Claimed:
            claimed_.insert(info.path, taken);
            return Claim::Claimed;
        // A value held elsewhere is an answer, not a ledger failure: the keeper stays usable and
        // the caller gets the holder as the reason.
        case Ledger::Hold::Held:
            *why = holder;
            return Claim::Held;
        case Ledger::Hold::Failed:
            break;
    }
    failed_ = true;
    error_ = error;
    *why = QStringLiteral("the ledger %1 cannot be written: %2").arg(ledger_.name(), error);
    return Claim::Failed;
}

bool LedgerKeeper::recover(QString *why) {
    if (!failed_)
        return true;
    if (!ledger_.ping(why)) {
        error_ = *why;
        return false;
    }
    failed_ = false;
    error_.clear();
    return true;
}

QString LedgerKeeper::settle(const DeviceOutcome &outcome) {
    const auto it = claimed_.constFind(outcome.path);
    // The outcome's value is brought to the ledger's spelling first, so a serial reported as 1a2b
    // still matches a reservation for 1A2B.
    const bool claimedHere =
        it != claimed_.cend() && it->value == ledgerValue(it->kind, outcome.value);
    QString error;
    bool ok = true;
    const ProductionRecord rows(QString(), program_, version_);
    if (claimedHere) {
        // Copied before the removal, which invalidates the iterator.
        const LedgerReservation r = *it;
        claimed_.remove(outcome.path);
        // The outcome's row carries the reservation's token: it goes in once.
        LedgerRecordRow row{rows.fields(outcome)};
        row.token = r.token;
        switch (fateOf(&outcome)) {
            case StationValues::Fate::Written:
                ok = ledger_.written(r, row, &error);
                break;
            case StationValues::Fate::Spoiled:
                // The record row follows only when the value's new state went in; a failed first
                // call skips the second and leaves its error to be reported.
                ok = ledger_.spoil(r,
                                   outcome.detail.isEmpty() ? QStringLiteral("its answer was lost")
                                                            : outcome.detail,
                                   &error) &&
                     ledger_.addRecord(row, &error);
                break;
            case StationValues::Fate::Released:
                ok = ledger_.release(r, &error) && ledger_.addRecord(row, &error);
                break;
        }
    } else if (ProductionRecord::isRecorded(outcome.operation)) {
        // Outcomes without a value of their own (an upgrade, an identity
        // record, a device that failed before its value) have their row as in
        // the CSV record.
        ok = ledger_.addRecord(LedgerRecordRow{rows.fields(outcome)}, &error);
    }
    if (ok)
        return QString();
    failed_ = true;
    error_ = error;
    return QStringLiteral("the ledger %1 cannot be written: %2").arg(ledger_.name(), error);
}

}  // namespace velquist
