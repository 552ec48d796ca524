/*
 * Keeps one fixed table of steps and answers look-ups by kind or by name with a walk over it. The
 * table is a function's static, so the references and pointers handed out stay valid while the
 * program runs.
 */
#include "production/steps.h"

namespace velquist {

const QList<StepInfo> &stationSteps() {
    static const QList<StepInfo> steps{
        {StepKind::Upgrade, "upgrade", StepValue::Fixed},
        {StepKind::UsbIdentity, "usb-identity", StepValue::Fixed},
        {StepKind::BtMac, "bt-mac", StepValue::Counter},
        {StepKind::BleMac, "ble-mac", StepValue::Counter},
        {StepKind::BtName, "bt-name", StepValue::CounterOrFixed},
        {StepKind::BleName, "ble-name", StepValue::CounterOrFixed},
        {StepKind::Sn, "sn", StepValue::ListOrCounter},
    };
    return steps;
}

const StepInfo &stepInfo(StepKind kind) {
    for (const StepInfo &s : stationSteps()) {
        if (s.kind == kind)
            return s;
    }
    // Each StepKind needs a row in the table: a kind without one would end up here, where
    // behaviour is undefined.
    Q_UNREACHABLE();
}

QString stepName(StepKind kind) {
    return QString::fromLatin1(stepInfo(kind).name);
}

const StepInfo *findStep(const QString &name) {
    for (const StepInfo &s : stationSteps()) {
        if (name == QLatin1String(s.name))
            return &s;
    }
    return nullptr;
}

}  // namespace velquist
