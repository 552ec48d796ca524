/*
 * Builds the sentences shown to the operator, each from a Chinese and an English literal chosen by
 * the english flag. The functions keep no state, so a language change means asking for the text
 * again. Most go through pick() and then fill numbered placeholders; the per-device lines share
 * one prefix so that results and readouts look alike. Both literals of a text have to use the same
 * placeholders, since the same arguments fill either one.
 */
#include "app/linetexts.h"

namespace velquist {

namespace linetext {

namespace {

QString pick(bool english, const char *chinese, const char *inEnglish) {
    return QString::fromUtf8(english ? inEnglish : chinese);
}

// The English word is the outcome's own name; the Chinese one is looked up from that name. A name
// not in the list falls to the general word for failure, so a renamed outcome would lose its exact
// wording here without an error.
QString outcomeWord(bool english, const DeviceOutcome &outcome) {
    const QString name = outcomeName(outcome);
    if (english)
        return name;
    if (name == QLatin1String("written"))
        return QStringLiteral("成功");
    if (name == QLatin1String("read"))
        return QStringLiteral("已读取");
    if (name == QLatin1String("refused"))
        return QStringLiteral("被拒绝");
    if (name == QLatin1String("verify-failed"))
        return QStringLiteral("校验失败");
    if (name == QLatin1String("lost"))
        return QStringLiteral("无应答");
    if (name == QLatin1String("not-reached"))
        return QStringLiteral("未执行");
    return QStringLiteral("失败");
}

QString deviceLabel(bool english, int number, const QString &path) {
    // The path is filled in last, so a percent sign in it cannot be taken for a placeholder.
    return pick(english, "设备%1 (%2)：", "Device %1 (%2): ").arg(number).arg(path);
}

}  // namespace

QString warningTitle(bool english) {
    return pick(english, "温馨提示", "Warning");
}

QString identityOverlapsSerial(bool english, const QString &identityRange,
                               const QString &serialRange) {
    // Both ranges go in with one arg() call, which replaces the two placeholders in a single pass.
    return pick(english,
                "USB身份信息将写入Flash %1，与ZK_SN.ini中滚码(SN)的地址 %2 重叠，"
                "写入后会覆盖已写入的SN。",
                "The USB identity record goes to flash %1, which overlaps the SN range %2 of "
                "ZK_SN.ini: writing it overwrites the serial.")
        .arg(identityRange, serialRange);
}

QString writeAnyway(bool english) {
    return pick(english, "仍然写入", "Write anyway");
}

QString cancel(bool english) {
    return pick(english, "取消", "Cancel");
}

QString nameCounterExhausted(bool english, const QString &name, int maxLength) {
    return pick(english,
                "名称 %1 的自增计数在 %2 个字符内无法继续递增，继续写入会出现重复名称。"
                "未写入任何设备，请修改名称。",
                "The counter of the name %1 cannot count up within %2 characters; the devices "
                "would get repeated names. Nothing was written; change the name.")
        .arg(name)
        .arg(maxLength);
}

QString noUsableDevice(bool english) {
    return pick(english, "未找到可用的设备：已连接的设备（如FlashBoot）不能执行此操作，或已拔出。",
                "No usable device was found: the connected devices (FlashBoot, say) cannot take "
                "this operation, or were unplugged.");
}

// Joins prefix, value, result word and reason, leaving out the parts that are empty. A refused
// device 2 with value "A1" and detail "busy" reads "Device 2 (path): A1 refused (busy)". The
// detail of a written device is not shown.
QString deviceLine(bool english, int number, const DeviceOutcome &outcome) {
    QString line = deviceLabel(english, number, outcome.path);
    if (!outcome.value.isEmpty())
        line += outcome.value + QLatin1Char(' ');
    line += outcomeWord(english, outcome);
    if (!outcome.detail.isEmpty() && outcome.result != DeviceResult::Written)
        line += QStringLiteral(" (%1)").arg(outcome.detail);
    return line;
}

// The failures are derived, not passed in: 3 devices with 2 succeeded gives 1 failed. The caller
// must not count more successes than devices.
QString totalLine(bool english, int devices, int succeeded) {
    return pick(english, "共 %1 台设备：成功 %2 台，失败 %3 台",
                "%1 devices: %2 succeeded, %3 failed")
        .arg(devices)
        .arg(succeeded)
        .arg(devices - succeeded);
}

// The text is appended as given, without a placeholder, so percent signs in it survive. Replacing
// an erased readout with emptyFlash() is left to the caller.
QString readoutLine(bool english, int number, const QString &path, const QString &text) {
    return deviceLabel(english, number, path) + text;
}

QString emptyFlash(bool english) {
    return pick(english, "(空)", "(empty)");
}

bool isErasedReadout(const QString &text) {
    // Without this test an empty text would pass the loop below and count as erased flash, though
    // nothing was read.
    if (text.isEmpty())
        return false;
    for (QChar c : text) {
        // One ordinary character is enough to make it a real readout, even among many replacement
        // characters.
        if (c != QChar(QChar::ReplacementCharacter))
            return false;
    }
    return true;
}

QString recordOk(bool english, const QString &path) {
    return pick(english, "生产记录：%1（正常）", "Production record: %1 (ok)").arg(path);
}

// The short form for a line of status; recordRefusesWrites() below says the same at length and
// tells the operator what to do. Path and error are filled in one pass, so a percent sign in the
// path cannot swallow the error text.
QString recordFailing(bool english, const QString &path, const QString &error) {
    return pick(english, "生产记录：%1（写入失败：%2）— 已停止烧写",
                "Production record: %1 (cannot be written: %2) - writes stopped")
        .arg(path, error);
}

QString recordRefusesWrites(bool english, const QString &path, const QString &error) {
    return pick(english,
                "生产记录 %1 无法写入：%2。记录恢复前不能烧写设备，请排除问题后点击“重试记录”。",
                "The production record %1 cannot be written: %2. No device is written until "
                "the record works again; fix the cause and choose Retry record.")
        .arg(path, error);
}

QString retryRecord(bool english) {
    return pick(english, "重试记录", "Retry record");
}

QString ledgerOk(bool english, const QString &name) {
    return pick(english, "数据库：%1（正常）", "Ledger: %1 (ok)").arg(name);
}

QString ledgerFailing(bool english, const QString &name, const QString &error) {
    return pick(english, "数据库：%1（写入失败：%2）— 已停止烧写",
                "Ledger: %1 (cannot be written: %2) - writes stopped")
        .arg(name, error);
}

QString ledgerMenu(bool english) {
    return pick(english, "数据库…", "Ledger…");
}

QString ledgerPrompt(bool english) {
    return pick(english,
                "数据库（SQLite 文件或 postgresql://…）。每个地址、序列号在写入前登记，"
                "不会写入两台设备。留空则使用本机数据库。",
                "The ledger (a SQLite file or postgresql://...). Every address and serial is "
                "entered there before it is written, so none reaches two devices. Leave it "
                "empty for the machine's ledger.");
}

// Covers a ledger that cannot be opened at all, unlike ledgerFailing(), whose text is about one
// that cannot be written.
QString ledgerCannotOpen(bool english, const QString &name, const QString &error) {
    return pick(english, "无法使用数据库 %1：%2", "The ledger %1 cannot be used: %2")
        .arg(name, error);
}

QString noLedgerMenu(bool english) {
    return pick(english, "不使用数据库", "No ledger");
}

QString noLedger(bool english) {
    return pick(english, "数据库：不使用 — 数值不与其他程序核对",
                "Ledger: none - values are not checked against other programs");
}

QString accountLedger(bool english) {
    return pick(english, "数据库：本账户自己的（本机数据库未安装）",
                "Ledger: this account's own (the machine's is not installed)");
}

}  // namespace linetext

}  // namespace velquist
