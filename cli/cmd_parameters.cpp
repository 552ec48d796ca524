// bt-mac, ble-mac, bt-name, ble-name: the window's address and name writes,
// with the address or name given as an argument in place of the line edit.
#include "cli/cli.h"
#include "protocol/parameters.h"

namespace velquist {

namespace {

// Each command checks its argument completely before it probes for devices, so a wrong count, a
// bad address or name, or an unusable counter ends in a usage error with nothing sent. The checked
// value then goes with the session and pane of env into writeMacAddress or writeName. The status
// and next value they return pass through finish, which makes the closing record and the exit
// status. The table at the end binds the two runners to the Bt and Ble kinds.
const QString kIncrement = QStringLiteral("increment");

// Built from a name and a description with no value name, so it is a plain switch and the runners
// need only isSet.
QCommandLineOption incrementOption(const QString &what) {
    return {kIncrement,
            QStringLiteral("After a successful write, print the next %1 (as the window's "
                           "auto-increment box would advance it).")
                .arg(what)};
}

// The outcome records; the next value (the first one no device took) once
// any device was tried.
int finish(CliEnv &env, OpStatus status, bool increment, const QString &next) {
    const bool showNext = increment && !env.devices.session().outcomes.devices().isEmpty();
    QVariantMap summary;
    if (showNext)
        summary.insert(QStringLiteral("next"), next);
    // An empty next with showNext set means that the counter has ended: the text then says none,
    // while the record still carries the key with an empty string. A reader of the record has to
    // tell that apart from a missing key, which means that no next value was asked for or no
    // device was tried.
    return finishOperation(env, status, summary,
                           !showNext        ? QString()
                           : next.isEmpty() ? QStringLiteral("next: none (the counter has ended)")
                                            : QStringLiteral("next: %1").arg(next));
}

int runMac(CliEnv &env, MacKind kind) {
    if (env.args.size() != 1)
        return cliUsageError(env.err, QStringLiteral("expected one address (ADDR)"));
    // The result is both the check and the value: empty means refused, so the error below quotes
    // the argument as typed.
    const QString address = normalisedMacAddress(env.args.first());
    if (address.isEmpty())
        return cliUsageError(env.err,
                             QStringLiteral("'%1' is not a MAC address; give 12 hexadecimal "
                                            "digits as 11-22-33-44-55-66, 11:22:33:44:55:66 "
                                            "or 112233445566")
                                 .arg(env.args.first()));
    const bool increment = env.parser.isSet(kIncrement);
    env.probePresence();
    const OperationResult result =
        writeMacAddress(env.devices.session(), env.pane, MacWriteRequest{kind, address, increment});
    return finish(env, result.status, increment, result.next);
}

int runName(CliEnv &env, NameKind kind) {
    if (env.args.size() != 1)
        return cliUsageError(env.err, QStringLiteral("expected one name (NAME)"));
    const QString name = env.args.first();
    const QString problem = nameProblem(kind, name);
    if (!problem.isEmpty())
        return cliUsageError(env.err, problem);
    const bool increment = env.parser.isSet(kIncrement);
    // Checked before any device: a counter cut off by the width would give
    // every device the same name.
    const QString counterProblem = increment ? nameCounterProblem(kind, name) : QString();
    if (!counterProblem.isEmpty())
        return cliUsageError(env.err, counterProblem);
    env.probePresence();
    const OperationResult result =
        writeName(env.devices.session(), env.pane, NameWriteRequest{kind, name, increment});
    return finish(env, result.status, increment, result.next);
}

}  // namespace

// The 40 and 22 in the descriptions are plain text that nothing in this table enforces; runName
// relies on nameProblem to refuse a name, so a changed limit needs both places.
QList<CliCommand> parameterCommands() {
    const QString addr = QStringLiteral("ADDR");
    const QString name = QStringLiteral("NAME");
    return {
        {QStringLiteral("bt-mac"),
         addr,
         QStringLiteral("Write the Bluetooth classic MAC address to every connected device."),
         {incrementOption(QStringLiteral("address"))},
         [](CliEnv &env) { return runMac(env, MacKind::Bt); }},
        {QStringLiteral("ble-mac"),
         addr,
         QStringLiteral("Write the Bluetooth Low Energy MAC address to every connected device."),
         {incrementOption(QStringLiteral("address"))},
         [](CliEnv &env) { return runMac(env, MacKind::Ble); }},
        {QStringLiteral("bt-name"),
         name,
         QStringLiteral("Write the Bluetooth classic name (at most 40 characters)."),
         {incrementOption(QStringLiteral("name"))},
         [](CliEnv &env) { return runName(env, NameKind::Bt); }},
        {QStringLiteral("ble-name"),
         name,
         QStringLiteral("Write the Bluetooth Low Energy name (at most 22 characters)."),
         {incrementOption(QStringLiteral("name"))},
         [](CliEnv &env) { return runName(env, NameKind::Ble); }},
    };
}

}  // namespace velquist
