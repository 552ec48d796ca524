// sn and read: the window's SN write (typed serial or the first line of a list
// file, consumed on success) and its data readout with the QR picture.
#include "cli/cli.h"
#include "package/usbidentity.h"
#include "settings/safewrite.h"
#include "settings/settingsdir.h"
#include "settings/settingsfiles.h"
#include "sn/readout.h"
#include "sn/snfile.h"
#include "sn/snlist.h"
#include "sn/snwrite.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <memory>

namespace velquist {

namespace {

const QString kList = QStringLiteral("list");
const QString kIncrement = QStringLiteral("increment");
const QString kQr = QStringLiteral("qr");
const QString kPng = QStringLiteral("png");

// ZK_SN.ini of the settings folder (its defaults when missing). The file is
// made, as the window makes it at start, once the command goes on to its
// devices (madeSettings): a refusal leaves nothing behind.
bool readSettings(CliEnv &env, SnSettings *settings) {
    const QString dir = cliSettingsDir(env);
    *settings = readSnSettingsOrDefaults(dir);
    if (!settings->fileFound) {
        env.op.warning(QStringLiteral("warning"),
                       QStringLiteral("ZK_SN File Read Failed__Unknown error!"));
        env.error(settingsFileProblem(dir, kSnSettingsFileName));
        return false;
    }
    // An offset that is missing or no number would put the serial at flash address 0.
    const QString problem = snSettingsProblem(*settings);
    if (!problem.isEmpty()) {
        env.error(problem + QStringLiteral("; no device was contacted"));
        return false;
    }
    return true;
}

void madeSettings(CliEnv &env) {
    createSnSettingsFileIfMissing(cliSettingsDir(env));
}

// The list for this run: locked until the run ends, so that two programs on
// one list never hand out the same serial; leftovers of a killed run
// settled; checked as the window loads it and for being rewritable, all
// before any device is contacted. Returns an exit status, or -1 to go on.
int openList(CliEnv &env, const SnSettings &settings, SnList &list, ValueField &serial,
             ValueField &filePath) {
    const QString path = list.path();
    SnListView view{env.pane, filePath, serial,
                    [&env](const QString &line) { env.pane.append(line); }};
    QString error;
    if (QFileInfo(path).isFile() && !list.lock(kSnListLockWaitMs, &error)) {
        env.err << "velquist-cli: " << error << Qt::endl;
        return kExitDeviceFailed;
    }
    if (list.locked()) {
        const QString skipped = list.recover();
        if (!skipped.isEmpty())
            env.err << "velquist-cli: the serial " << skipped
                    << " was taken from the list by a run that did not finish; it may already "
                       "be in a device and is not used again"
                    << Qt::endl;
    }
    int lines = 0;
    if (loadSnFileAt(path, env.op, view, settings.length, &lines, !list.advancedBefore()) !=
        SnLoadResult::Loaded)
        return kExitBadInput;
    if (lines == 0) {
        env.err << "velquist-cli: the SN list " << path << " is empty" << Qt::endl;
        return kExitBadInput;
    }
    if (!list.checkWritable(&error)) {
        env.err << "velquist-cli: " << error << Qt::endl;
        return kExitDeviceFailed;
    }
    return -1;
}

int runSn(CliEnv &env) {
    const bool fromList = env.parser.isSet(kList);
    if (fromList ? !env.args.isEmpty() : env.args.size() != 1)
        return cliUsageError(env.err, QStringLiteral("give either one SERIAL or --list FILE"));
    if (fromList && env.parser.value(kList).isEmpty())
        return cliUsageError(env.err, QStringLiteral("--list has no value; give a FILE"));
    if (!fromList && env.args.first().isEmpty())
        return cliUsageError(env.err, QStringLiteral("the serial is empty"));
    SnSettings settings;
    if (!readSettings(env, &settings))
        return kExitBadInput;
    // The same rule as every line of a list: nothing is sent for a serial the
    // settings cannot take.
    if (!fromList) {
        const QString problem = serialProblem(env.args.first(), settings.length);
        if (!problem.isEmpty())
            return cliUsageError(env.err, problem);
    }

    ValueField serial(fromList ? QString() : env.args.first());
    ValueField filePath;
    ValueToggle increment(env.parser.isSet(kIncrement));
    std::unique_ptr<SnList> list;
    if (fromList) {
        list = std::make_unique<SnList>(env.parser.value(kList));
        const int status = openList(env, settings, *list, serial, filePath);
        if (status >= 0)
            return status;
    }
    // The USB identity record goes to 1FE000 unless told otherwise, the
    // place a serial of ZK_SN.ini is often given too.
    const FlashRange serialRange{snFlashAddress(settings.offset), quint64(settings.length)};
    const FlashRange identityRange = defaultIdentityFlashRange();
    if (serialRange.overlaps(identityRange))
        env.op.warning(QStringLiteral("Warning"),
                       QStringLiteral("sn writes flash %1 (ZK_SN.ini), which overlaps %2, where "
                                      "usb-identity writes its record by default: whichever is "
                                      "written second overwrites the other")
                           .arg(serialRange.text(), identityRange.text()));
    madeSettings(env);
    env.probePresence();
    const OpStatus status = writeSn(
        env.devices.session(), env.pane,
        SnWriteInputs{settings.offset, settings.length, serial, increment, filePath, list.get()});

    const bool showNext =
        !env.devices.session().outcomes.devices().isEmpty() && (fromList || increment.value);
    QVariantMap summary;
    if (showNext)
        summary.insert(QStringLiteral("next"), serial.value);
    return finishOperation(env, status, summary,
                           showNext ? QStringLiteral("next: %1").arg(serial.value) : QString());
}

int runRead(CliEnv &env) {
    if (!env.args.isEmpty())
        return cliUsageError(env.err, QStringLiteral("read takes options only"));
    if (env.parser.isSet(kPng)) {
        // Refused before any device is read: a link another user placed there, a FIFO, a
        // device or a folder.
        const QString path = env.parser.value(kPng);
        QString reason;
        if (path.isEmpty())
            return cliUsageError(env.err, QStringLiteral("--png has no value; give a FILE"));
        if (!namedFileUsable(path, &reason)) {
            env.err << "velquist-cli: cannot write " << path << ": " << reason << Qt::endl;
            return kExitBadInput;
        }
    }
    SnSettings settings;
    if (!readSettings(env, &settings))
        return kExitBadInput;

    RecordingReadoutView view(QSize(431, 351));
    madeSettings(env);
    env.probePresence();
    const OpStatus status = readData(env.devices.session(), env.pane, env.pane,
                                     ReadoutInputs{settings.offset, settings.length}, view);
    const bool shown = view.texts > 0;
    QVariantMap summary;
    if (shown)
        summary.insert(QStringLiteral("text"), view.text);
    const int exitStatus = finishOperation(env, status, summary, shown ? view.text : QString());

    if (env.parser.isSet(kQr) && !view.picture.isNull()) {
        if (const std::optional<QrSymbol> symbol = encodeQr(view.text.toUtf8()))
            env.out << qrTerminalText(*symbol) << Qt::flush;
    }
    if (env.parser.isSet(kPng)) {
        // One picture per device that showed its data, each with its quiet
        // zone: FILE itself for one device, FILE-1, FILE-2, ... (in the order
        // they were read) for more.
        const QString path = env.parser.value(kPng);
        QList<DeviceOutcome> shownBy;
        for (const DeviceOutcome &d : env.devices.session().outcomes.devices()) {
            if (d.result == DeviceResult::Written)
                shownBy << d;
        }
        if (shownBy.isEmpty() || view.picture.isNull()) {
            env.err << "velquist-cli: no QR picture to save to " << path << Qt::endl;
            return status == OpStatus::Succeeded ? kExitDeviceFailed : exitStatus;
        }
        const QFileInfo named(path);
        for (int i = 0; i < shownBy.size(); ++i) {
            const std::optional<QrSymbol> symbol = encodeQr(shownBy[i].value.toUtf8());
            if (!symbol)
                continue;
            const QString file =
                shownBy.size() == 1
                    ? path
                    : named.dir().filePath(QStringLiteral("%1-%2%3").arg(
                          named.completeBaseName(), QString::number(i + 1),
                          named.suffix().isEmpty() ? QString()
                                                   : QLatin1Char('.') + named.suffix()));
            QByteArray png;
            QBuffer buffer(&png);
            QString reason;
            if (!namedFileUsable(file, &reason) || !buffer.open(QIODevice::WriteOnly) ||
                !qrPrintImage(*symbol).save(&buffer, "PNG") ||
                !writeNamedFile(file, png, &reason)) {
                env.err << "velquist-cli: cannot write " << file
                        << (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason)
                        << Qt::endl;
                return kExitBadInput;
            }
            if (shownBy.size() > 1 || env.json)
                env.printRecord(QStringLiteral("device"),
                                {{QStringLiteral("device"), shownBy[i].path},
                                 {QStringLiteral("instanceId"), shownBy[i].instanceId},
                                 {QStringLiteral("file"), file}},
                                QStringLiteral("%1: %2").arg(shownBy[i].path, file));
        }
    }
    return exitStatus;
}

}  // namespace

QList<CliCommand> snCommands() {
    return {
        {QStringLiteral("sn"),
         QStringLiteral("SERIAL"),
         QStringLiteral("Write a serial at the offset and length of ZK_SN.ini to every connected "
                        "device."),
         {{kList,
           QStringLiteral("Take the serial from the first line of FILE and remove that line "
                          "after each device that wrote it."),
           QStringLiteral("FILE")},
          {kIncrement,
           QStringLiteral("Without --list: after a successful write, print the next serial as "
                          "the window's auto-increment box would count it.")}},
         runSn},
        {QStringLiteral("read"),
         QString(),
         QStringLiteral("Read the data at the offset and length of ZK_SN.ini and show it as text."),
         {{kQr, QStringLiteral("Also draw the QR code in the terminal.")},
          {kPng,
           QStringLiteral("Save the QR code as a PNG with its quiet zone to FILE (FILE-1, "
                          "FILE-2, ... for each device when several show data)."),
           QStringLiteral("FILE")}},
         runRead},
    };
}

}  // namespace velquist
