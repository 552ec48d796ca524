// check, upgrade, usb-identity: the package checks, the two-bank upgrade and
// the USB identity record, with the file and the fields given as arguments.
#include "cli/cli.h"
#include "cli/console.h"
#include "package/packagefile.h"
#include "package/upgrade.h"
#include "package/usbidentity.h"
#include "settings/settingsfiles.h"
#include "sn/snwrite.h"

#include <QDir>

namespace velquist {

namespace {

// Upper-casing also turns the prefix into 0X, so it is put back afterwards: 0x1a2b becomes 0X1A2B,
// then 0x1A2B. Hex digits contain no X, so the replacement can touch only the prefix.
QString crcText(quint16 crc) {
    return QStringLiteral("0x%1")
        .arg(crc, 4, 16, QLatin1Char('0'))
        .toUpper()
        .replace(QLatin1String("0X"), QLatin1String("0x"));
}

// Shared by the commands that open a device session, for the case where the scope did not begin.
int busy(CliEnv &env) {
    env.err << "velquist-cli: another device operation is running; try again when it has finished"
            << Qt::endl;
    return kExitDeviceFailed;
}

// Works on the file alone and opens no device session. Anything but Valid ends in kExitBadInput,
// in JSON and text mode alike.
int runCheck(CliEnv &env) {
    if (env.args.size() != 1)
        return cliUsageError(env.err, QStringLiteral("expected one package file (FILE)"));
    const QString path = env.args.first();
    const PackageCheck check = checkPackageFile(path);
    if (check.status != PackageStatus::Valid) {
        // The window's box, on stderr.
        env.op.critical(QStringLiteral("温馨提示"), packageFailureText(check.status));
        // The box above has already given the reason. JSON mode adds a record for every kind of
        // failure, while text mode adds a line only for a CRC mismatch.
        if (env.json) {
            QVariantMap record{{QStringLiteral("command"), env.command},
                               {QStringLiteral("file"), path},
                               {QStringLiteral("valid"), false},
                               {QStringLiteral("size"), check.fileSize}};
            // The two CRC values are reported only for a mismatch; with other failures the keys
            // are left out.
            if (check.status == PackageStatus::CrcMismatch) {
                record.insert(QStringLiteral("crc"), crcText(check.computedCrc));
                record.insert(QStringLiteral("storedCrc"), crcText(check.storedCrc));
            }
            env.printRecord(QStringLiteral("summary"), record, QString());
        } else if (check.status == PackageStatus::CrcMismatch) {
            env.out << QStringLiteral("%1: CRC %2 computed, %3 stored")
                           .arg(path, crcText(check.computedCrc), crcText(check.storedCrc))
                    << Qt::endl;
        }
        return kExitBadInput;
    }
    // The packet count rounds up: a file of exactly one packet size gives 1, one byte more gives
    // 2, and an empty size would give 0.
    env.printRecord(QStringLiteral("summary"),
                    {{QStringLiteral("command"), env.command},
                     {QStringLiteral("file"), path},
                     {QStringLiteral("valid"), true},
                     {QStringLiteral("size"), check.fileSize},
                     {QStringLiteral("crc"), crcText(check.computedCrc)},
                     {QStringLiteral("packets"),
                      (check.fileSize + kUpgradePacketSize - 1) / kUpgradePacketSize}},
                    QStringLiteral("%1: %2 bytes, CRC %3, valid")
                        .arg(path)
                        .arg(check.fileSize)
                        .arg(crcText(check.computedCrc)));
    return kExitOk;
}

// A one-line bar redrawn in place on stderr; log lines and boxes are printed
// above it.
class TerminalBar : public ProgressSink, public LogPane, public LiveLine {
public:
    // Registers itself as the live line for its whole life, so other output can have the bar
    // cleared first. Both references must outlive the bar.
    TerminalBar(QTextStream &out, LogPane &lines) : out_(out), lines_(lines) { setLiveLine(this); }
    // Unregisters first, so nothing calls back into a dying object. The newline then leaves a
    // drawn bar on screen and starts later output below it; with no bar drawn, no blank line
    // appears.
    ~TerminalBar() override {
        setLiveLine(nullptr);
        if (drawn_)
            out_ << Qt::endl;
    }
    // Clamping matters to draw, where a value outside 0 to 100 would give a negative count of
    // hashes or blanks.
    void setValue(int percent) override {
        percent_ = qBound(0, percent, 100);
        draw();
    }
    // Erase, print, redraw: the log line takes the bar's place and the bar returns beneath it.
    // Before the first setValue, percent_ is still -1 and no bar is drawn.
    void append(const QString &line) override {
        clearLine();
        lines_.append(line);
        if (percent_ >= 0)
            draw();
    }
    // Returns to column one and erases to the end of the line. Clearing drawn_ makes a second call
    // do nothing, while percent_ is kept so that append can redraw the same value.
    void clearLine() override {
        if (drawn_)
            out_ << "\r\033[K" << Qt::flush;
        drawn_ = false;
    }

private:
    void draw() {
        constexpr int kWidth = 40;
        // Integer division rounds down: 33 percent fills 13 of 40 cells and 99 percent fills 39,
        // so the bar is full only at 100.
        const int filled = percent_ * kWidth / 100;
        // The percentage is padded to three places, so each drawing is 47 columns wide and fully
        // covers the one before without an erase.
        out_ << "\r[" << QString(filled, QLatin1Char('#'))
             << QString(kWidth - filled, QLatin1Char(' ')) << "] "
             << QString::number(percent_).rightJustified(3) << '%';
        // The line has no newline, so without a flush it could sit in the stream's buffer and the
        // bar would lag.
        out_.flush();
        drawn_ = true;
    }

    QTextStream &out_;
    LogPane &lines_;
    int percent_ = -1;
    bool drawn_ = false;
};

class NoProgress : public ProgressSink {
public:
    void setValue(int) override {}
};

// With --json: one progress event per percent reached.
class JsonProgress : public ProgressSink {
public:
    explicit JsonProgress(CliEnv &env) : env_(env) {}
    void setValue(int percent) override {
        // Compares with the last value only: 5, 5, 6 gives two events. Starting from -1 lets an
        // initial 0 through.
        if (percent == last_)
            return;
        last_ = percent;
        env_.printRecord(QStringLiteral("event"),
                         {{QStringLiteral("event"), QStringLiteral("progress")},
                          {QStringLiteral("operation"), QStringLiteral("upgrade")},
                          {QStringLiteral("percent"), percent}},
                         QString());
    }

private:
    CliEnv &env_;
    int last_ = -1;
};

// The package is imported before any device is probed, so a bad file ends with kExitBadInput and
// the bench untouched.
int runUpgrade(CliEnv &env) {
    if (env.args.size() != 1)
        return cliUsageError(env.err, QStringLiteral("expected one package file (FILE)"));
    PackageStore store;
    if (importPackageFile(store, env.op, env.pane, env.args.first()) != PackageStatus::Valid)
        return kExitBadInput;
    env.probePresence();
    // Held until the function returns, so finishOperation also runs inside the session. The began
    // check must come before upgradeDevices uses that session.
    DeviceSession::Scope scope(env.devices.session());
    if (!scope.began())
        return busy(env);
    OpStatus status;
    // The bar needs text mode, no quiet option and a stderr that accepts escape sequences. JSON
    // mode gets events even with quiet set; all other cases run without progress but still log to
    // env.pane.
    if (!env.json && !env.parser.isSet(QStringLiteral("quiet")) && stderrTakesEscapes()) {
        // The bar stands in for both log panes as well as the progress sink, so log lines pass
        // through append and don't land on the drawn bar. The block ends its life before
        // finishOperation prints.
        TerminalBar bar(env.err, env.pane);
        status = upgradeDevices(env.devices.session(), store, bar, bar, bar);
    } else if (env.json) {
        JsonProgress progress(env);
        status = upgradeDevices(env.devices.session(), store, env.pane, env.pane, progress);
    } else {
        NoProgress none;
        status = upgradeDevices(env.devices.session(), store, env.pane, env.pane, none);
    }
    return finishOperation(env, status, {});
}

// These names serve both the option table in packageCommands and the lookups in runUsbIdentity.
// The keys from usbIdentityKeys are looked up in the same parser, so they have to match too.
const QString kPid = QStringLiteral("pid");
const QString kVid = QStringLiteral("vid");
const QString kSerial = QStringLiteral("serial");
const QString kProduct = QStringLiteral("product");
const QString kManufacturer = QStringLiteral("manufacturer");
const QString kOffset = QStringLiteral("offset");

int runUsbIdentity(CliEnv &env) {
    if (!env.args.isEmpty())
        return cliUsageError(env.err, QStringLiteral("usb-identity takes options only"));
    // Every field is checked before a device is touched, and the first problem ends the command.
    // The message gets two dashes in front, so the problem text is expected to open with the
    // option's name.
    for (const QString &key : usbIdentityKeys()) {
        const QString problem = usbIdentityProblem(key, env.parser.value(key));
        if (!problem.isEmpty())
            return cliUsageError(env.err, QStringLiteral("--") + problem);
    }
    const QString offsetText = env.parser.value(kOffset);
    // The fields are filled by position, and all are text, so a swapped pair would still compile
    // and write the wrong strings.
    const UsbIdentityRequest request{env.parser.value(kPid),          env.parser.value(kVid),
                                     env.parser.value(kSerial),       env.parser.value(kProduct),
                                     env.parser.value(kManufacturer), offsetText};
    // The serial of ZK_SN.ini (when there is one here) and the record must
    // not share flash: whichever goes second overwrites the other.
    const SnSettings sn = readSnSettings(QDir::currentPath());
    // The file is looked up in the current directory, so the check depends on where the command is
    // started. Without a file, or with a length of zero or less, there is no serial range to
    // compare.
    if (sn.fileFound && sn.length > 0) {
        const FlashRange identity =
            identityFlashRange(request.pid, request.vid, request.serial, request.product,
                               request.manufacturer, request.offset);
        // The SN offset is first turned into a flash address, so that both ranges are in the same
        // terms when compared. An overlap only warns; the write still goes ahead.
        const FlashRange serial{snFlashAddress(sn.offset), quint64(sn.length)};
        if (identity.overlaps(serial))
            env.op.warning(QStringLiteral("Warning"),
                           QStringLiteral("usb-identity writes flash %1, which overlaps the SN "
                                          "range %2 of ZK_SN.ini: the record overwrites the "
                                          "serial")
                               .arg(identity.text(), serial.text()));
    }
    env.probePresence();
    DeviceSession::Scope scope(env.devices.session());
    if (!scope.began())
        return busy(env);
    const OperationResult result =
        writeUsbIdentity(env.devices.session(), env.pane, env.pane, request);
    return finishOperation(env, result.status, {});
}

}  // namespace

// The offset is the only option with a default, so leaving it out gives 1FE000, and that text goes
// through the same check as a typed value.
QList<CliCommand> packageCommands() {
    return {
        {QStringLiteral("check"),
         QStringLiteral("FILE"),
         QStringLiteral("Check a .ZKA/.ZKAX package's size and CRC; no device is used."),
         {},
         runCheck},
        {QStringLiteral("upgrade"),
         QStringLiteral("FILE"),
         QStringLiteral("Import a package and upgrade every connected device with it."),
         {},
         runUpgrade},
        {QStringLiteral("usb-identity"),
         QString(),
         QStringLiteral("Write the USB identity record (PID, VID, strings) into the flash."),
         {
             {kPid, QStringLiteral("Product ID text, up to 4 characters."), QStringLiteral("PID")},
             {kVid, QStringLiteral("Vendor ID text, up to 4 characters."), QStringLiteral("VID")},
             {kSerial, QStringLiteral("Serial number string, up to 126 characters."),
              QStringLiteral("TEXT")},
             {kProduct, QStringLiteral("Product string, up to 126 characters."),
              QStringLiteral("TEXT")},
             {kManufacturer, QStringLiteral("Manufacturer string, up to 126 characters."),
              QStringLiteral("TEXT")},
             {kOffset, QStringLiteral("Flash offset in hexadecimal (default 1FE000)."),
              QStringLiteral("HEX"), QStringLiteral("1FE000")},
         },
         runUsbIdentity},
    };
}

}  // namespace velquist
