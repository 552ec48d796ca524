// sn and read: the window's SN write (typed serial or the first line of a list
// file, consumed on success) and its data readout with the QR picture.
#include "cli/cli.h"
#include "settings/settingsfiles.h"
#include "sn/readout.h"
#include "sn/snfile.h"
#include "sn/snwrite.h"

#include <QDir>

namespace velquist {

namespace {

const QString kList = QStringLiteral("list");
const QString kIncrement = QStringLiteral("increment");
const QString kQr = QStringLiteral("qr");
const QString kPng = QStringLiteral("png");

// ZK_SN.ini of the current folder, created with its defaults when missing and
// then read, as the window does at start.
bool readSettings(CliEnv &env, SnSettings *settings) {
    createSnSettingsFileIfMissing(QDir::currentPath());
    *settings = readSnSettings(QDir::currentPath());
    if (settings->fileFound)
        return true;
    env.op.warning(QStringLiteral("warning"),
                   QStringLiteral("ZK_SN File Read Failed__Unknown error!"));
    return false;
}

int runSn(CliEnv &env) {
    const bool fromList = env.parser.isSet(kList);
    if (fromList ? !env.args.isEmpty() : env.args.size() != 1)
        return cliUsageError(env.err, QStringLiteral("give either one SERIAL or --list FILE"));
    SnSettings settings;
    if (!readSettings(env, &settings))
        return kExitBadInput;

    ValueField serial(fromList ? QString() : env.args.first());
    ValueField filePath;
    ValueToggle increment(env.parser.isSet(kIncrement));
    if (fromList) {
        SnListView view{env.pane, filePath, serial,
                        [&env](const QString &line) { env.pane.append(line); }};
        if (loadSnFileAt(env.parser.value(kList), env.op, view, settings.length) !=
            SnLoadResult::Loaded)
            return kExitBadInput;
    }
    const QString written = serial.value;
    env.probePresence();
    const OpStatus status =
        writeSn(env.devices.session(), env.pane,
                SnWriteInputs{settings.offset, settings.length, serial, increment, filePath});

    QVariantMap record{{QStringLiteral("result"), opStatusName(status)},
                       {QStringLiteral("serial"), written}};
    const bool showNext = status == OpStatus::Succeeded && (fromList || increment.value);
    if (showNext)
        record.insert(QStringLiteral("next"), serial.value);
    if (env.json || showNext)
        env.printRecord(record, QStringLiteral("next: %1").arg(serial.value));
    return exitStatusFor(status);
}

int runRead(CliEnv &env) {
    if (!env.args.isEmpty())
        return cliUsageError(env.err, QStringLiteral("read takes options only"));
    SnSettings settings;
    if (!readSettings(env, &settings))
        return kExitBadInput;

    RecordingReadoutView view(QSize(431, 351));
    env.probePresence();
    const OpStatus status = readData(env.devices.session(), env.pane, env.pane,
                                     ReadoutInputs{settings.offset, settings.length}, view);
    const bool shown = view.texts > 0;
    QVariantMap record{{QStringLiteral("result"), opStatusName(status)}};
    if (shown)
        record.insert(QStringLiteral("text"), view.text);
    if (env.json || shown)
        env.printRecord(record, view.text);

    if (env.parser.isSet(kQr) && !view.picture.isNull()) {
        if (const std::optional<QrSymbol> symbol = encodeQr(view.text.toUtf8()))
            env.out << qrTerminalText(*symbol) << Qt::flush;
    }
    if (env.parser.isSet(kPng)) {
        const QString path = env.parser.value(kPng);
        if (view.picture.isNull()) {
            env.err << "velquist-cli: no QR picture to save to " << path << Qt::endl;
            return status == OpStatus::Succeeded ? kExitDeviceFailed : exitStatusFor(status);
        }
        if (!view.picture.save(path, "PNG")) {
            env.err << "velquist-cli: cannot write " << path << Qt::endl;
            return kExitBadInput;
        }
    }
    return exitStatusFor(status);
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
          {kPng, QStringLiteral("Save the window's QR picture (431x351) to FILE."),
           QStringLiteral("FILE")}},
         runRead},
    };
}

}  // namespace velquist
