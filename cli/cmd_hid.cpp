// list, status and raw: the bench as the link sees it, and unframed reports.
#include "assistant/rawreport.h"
#include "cli/cli.h"
#include "hid/access.h"
#include "hid/interfaces.h"

namespace velquist {

namespace {

// Zero-pads to at least four upper-case hex digits, with no 0x prefix: 0x1B gives 001B. Four is a
// minimum, not a limit, so a value above FFFF prints longer instead of being cut.
QString hex4(quint32 value) {
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper();
}

// Reads the backend's enumeration directly, without a presence probe or a device session. An empty
// bench or an interface that can't be opened still ends in kExitOk; access trouble shows only in
// that interface's row.
int runList(CliEnv &env) {
    if (!env.args.isEmpty())
        return cliUsageError(env.err, QStringLiteral("list takes no arguments"));
    for (const HidInterfaceInfo &info : env.devices.link().backend().enumerate()) {
        // The kind drives two separate choices: whether access is tried at all (everything but
        // Other) and whether the row counts as used. A kind can therefore be tried and still be
        // listed as not used. For Other, the row relies on a default HidAccess having ok set, or
        // it would read as no access.
        const InterfaceKind kind = classifyInterface(info);
        const VidPid ids = parseVidPid(info.instanceId);
        const bool used = isUsableKind(kind);
        // Only the interfaces an operation or the presence probe opens are tried.
        const HidAccess access = kind == InterfaceKind::Other
                                     ? HidAccess{}
                                     : env.devices.link().backend().checkAccess(info);
        QVariantMap record{
            {QStringLiteral("device"), info.path},
            {QStringLiteral("instanceId"), info.instanceId},
            {QStringLiteral("usagePage"), hex4(info.usagePage)},
            {QStringLiteral("usage"), hex4(info.usage)},
            {QStringLiteral("vid"), hex4(ids.vendorId)},
            {QStringLiteral("pid"), hex4(ids.productId)},
            {QStringLiteral("kind"), kindName(kind)},
            {QStringLiteral("used"), used},
        };
        // The key is present only on failure, so a reader of the record must take its absence as
        // no access error found.
        if (!access.ok)
            record.insert(QStringLiteral("accessError"), access.reason);
        // Failed access outranks use in the text. The record keeps the two apart: an interface
        // there can have used true and an accessError together.
        const QString use = !access.ok ? QStringLiteral("no access (%1)").arg(access.reason)
                            : used     ? QStringLiteral("used")
                                       : QStringLiteral("not used");
        // All eight strings go into one arg call, which substitutes in a single pass. Chained
        // calls would rescan text already inserted, so a percent sign and digit inside a path or
        // instance ID could be taken for a placeholder.
        env.printRecord(QStringLiteral("device"), record,
                        QStringLiteral("%1\t%2\tusage page %3\tusage %4\tVID %5\tPID %6"
                                       "\t%7\t%8")
                            .arg(info.path, info.instanceId, hex4(info.usagePage), hex4(info.usage),
                                 hex4(ids.vendorId), hex4(ids.productId), kindName(kind), use));
    }
    return kExitOk;
}

// The exit code favours a linked device: kExitOk if either kind is linked, even when some other
// interface is denied. Only with nothing linked does denied access decide between kExitNoAccess
// and kExitNoDevice.
int runStatus(CliEnv &env) {
    if (!env.args.isEmpty())
        return cliUsageError(env.err, QStringLiteral("status takes no arguments"));
    // Must come before the presence is read on the next line, since p is a copy and would not
    // follow a later probe.
    env.probePresence();
    const Presence p = env.devices.link().presence;
    const auto yesNo = [](bool b) { return b ? QStringLiteral("yes") : QStringLiteral("no"); };
    const QList<InaccessibleInterface> denied = findInaccessible(env.devices.link().backend());
    QVariantMap summary{{QStringLiteral("command"), env.command},
                        {QStringLiteral("sdkUsbLinked"), p.sdkUsbLinked},
                        {QStringLiteral("flashBootLinked"), p.flashBootLinked}};
    QString text = QStringLiteral("SDK_USB linked: %1\nFlashBoot linked: %2")
                       .arg(yesNo(p.sdkUsbLinked), yesNo(p.flashBootLinked));
    // The noAccess list and the extra text lines appear only when something was denied; otherwise
    // the summary has just the command and the two linked flags.
    if (!denied.isEmpty()) {
        QVariantList noAccess;
        for (const InaccessibleInterface &i : denied)
            noAccess << QVariantMap{{QStringLiteral("device"), i.info.path},
                                    {QStringLiteral("accessError"), i.reason}};
        summary.insert(QStringLiteral("noAccess"), noAccess);
        // The text so far has no trailing newline, so one is put in front of the problem lines and
        // none after the last.
        text += QLatin1Char('\n') + accessProblemLines(denied).join(QLatin1Char('\n'));
    }
    env.printRecord(QStringLiteral("summary"), summary, text);
    // The advice goes out through env.error after the summary, and also when a linked device makes
    // the command succeed.
    if (!denied.isEmpty())
        env.error(accessFixText());
    if (p.any())
        return kExitOk;
    return denied.isEmpty() ? kExitNoDevice : kExitNoAccess;
}

// Answers go to stdout as the reading area would show them; boxes to the operator.
class CliRawView : public RawReportView {
public:
    // Keeps a reference only, so env must outlive the view; runRaw satisfies this with a local
    // view used for one send.
    explicit CliRawView(CliEnv &env) : env_(env) {}
    void warning(const QString &text) override { env_.op.warning(QStringLiteral("Warning"), text); }
    // Only the record names the interface that answered. In plain text the paragraph stands alone.
    void showAnswer(const HidInterfaceInfo &from, const QString &paragraph) override {
        env_.printRecord(
            QStringLiteral("device"),
            {{QStringLiteral("device"), from.path}, {QStringLiteral("answer"), paragraph}},
            paragraph);
    }

private:
    CliEnv &env_;
};

// DATA is checked before any device is probed, so an overlong argument ends as a usage error with
// nothing sent. After that the send result alone sets the exit code.
int runRaw(CliEnv &env) {
    if (env.args.size() != 1)
        return cliUsageError(env.err, QStringLiteral("raw takes exactly one DATA argument"));
    RawSendOptions options;
    // Has to be set before the rawPayload call below, because it decides whether DATA is read as
    // hex or as text, and so how many bytes it makes.
    options.sendingHex = env.parser.isSet(QStringLiteral("hex"));
    // Used only as a test here; the converted bytes are dropped, and sendRawReport gets the
    // original argument with the same options.
    if (!rawPayload(env.args.first(), options.sendingHex))
        return cliUsageError(env.err, QStringLiteral("DATA is longer than the %1 bytes a report "
                                                     "holds")
                                          .arg(kMaxRawPayload));
    env.probePresence();
    options.readingHex = env.parser.isSet(QStringLiteral("show-hex"));
    CliRawView view(env);
    const RawSendResult result =
        sendRawReport(env.devices.link(), env.pane, env.args.first(), options, view);
    // Only Sent leaves the switch and goes on to the counts; the other two outcomes return at
    // once.
    switch (result.status) {
        case RawSendStatus::NoDevice:
            return kExitNoDevice;
        case RawSendStatus::EmptyText:
            return kExitUsage;
        case RawSendStatus::Sent:
            break;
    }
    // Only FlashBoot or foreign interfaces present: no usable device, as for
    // every other device command.
    if (result.failed == 0 && result.answered == 0)
        return kExitNoDevice;
    // One failure outweighs any number of answers: two answered and one failed gives
    // kExitDeviceFailed.
    return result.failed == 0 ? kExitOk : kExitDeviceFailed;
}

}  // namespace

// Each entry gives the name, argument, help text, options and handler. The handlers look options
// up by the same strings, so renaming hex or show-hex here means changing runRaw too.
QList<CliCommand> hidCommands() {
    return {
        {QStringLiteral("list"),
         QString(),
         QStringLiteral("List every present HID interface and whether the operations use it."),
         {},
         runList},
        {QStringLiteral("status"),
         QString(),
         QStringLiteral("Show whether an SDK_USB or a FlashBoot device is linked."),
         {},
         runStatus},
        {QStringLiteral("raw"),
         QStringLiteral("DATA"),
         QStringLiteral("Send DATA as one unframed report to every usable interface and show "
                        "each answer."),
         {{QStringLiteral("hex"),
           QStringLiteral("DATA is in the hex view (\"41 42 43\"), not text.")},
          {QStringLiteral("show-hex"), QStringLiteral("Show answers in the hex view.")}},
         runRaw},
    };
}

}  // namespace velquist
