#include "settingsfiles.h"

#include "settings/safefile.h"
#include "settings/safewrite.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTextCodec>
#include <QTextStream>

namespace velquist {

const char kLanguageFileName[] = "ZKAssistant.ini";
const char kSnSettingsFileName[] = "ZK_SN.ini";

namespace {

QString filePath(const QString &dir, const char *name) {
    return dir + QLatin1Char('/') + QLatin1String(name);
}

// More than any valid first line of the language file, whatever its encoding: a UTF-32 byte
// order mark, "1" and CR LF take 16 bytes.
constexpr qint64 kLanguageLineBytes = 64;
// The settings file holds a handful of short keys; anything this large is not one.
constexpr qint64 kMaxSnSettingsSize = 64 * 1024;

}  // namespace

QByteArray defaultSnSettingsBytes() {
    return QByteArrayLiteral("[SN1]\r\nname = SN\r\noffset = 0x1FE000\r\nlength=12");
}

void createSnSettingsFileIfMissing(const QString &dir) {
    const QString path = filePath(dir, kSnSettingsFileName);
#ifdef Q_OS_UNIX
    // Only where nothing is there at all: a link, a FIFO or a device in the file's
    // place would redirect, block or swallow the write, and is refused when it is read.
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) == 0)
        return;
    // Written and synced under a temporary name first, then linked to its own name (which
    // fails if anything appeared there meanwhile): a power cut leaves either no file or the
    // whole one, never an empty file that every later start would refuse. The temporary name
    // is this process's own: stations started together all find the folder empty, and with a
    // shared name one would remove the file another is writing and find no settings at all.
    const QString temp = temporaryPathFor(path) + QLatin1Char('.') + QString::number(::getpid());
    const QByteArray tempNative = QFile::encodeName(temp);
    const int fd = createTemporary(temp, nullptr, 0644);
    if (fd < 0)
        return;
    const bool written = writeAllToFd(fd, defaultSnSettingsBytes()) && ::fsync(fd) == 0;
    const bool linked =
        ::close(fd) == 0 && written && ::link(tempNative.constData(), native.constData()) == 0;
    ::unlink(tempNative.constData());
    if (linked)
        syncFolderOf(path);
#else
    QFile file;
    if (!openFileForWriting(file, path, WriteMode::CreateNew))
        return;
    file.write(defaultSnSettingsBytes());
    file.close();
#endif
}

bool readEnglishUi(const QString &dir) {
    QFile file;
    if (openRegularFile(file, filePath(dir, kLanguageFileName), QIODevice::ReadOnly, -1, nullptr,
                        FileTrust::Own) != FileStatus::Ok)
        return false;
    // Only the start of the first line decides; a file without line breaks is not read whole.
    QByteArray start;
    if (!readAtMost(file, kLanguageLineBytes, &start))
        return false;
    QTextStream stream(&start);
    stream.setCodec("utf-8");
    return stream.readLine() == QLatin1String("1");
}

namespace {

// The language file is a few bytes; anything past this is not ours to keep.
constexpr qint64 kLanguageFileBytes = 4096;

QStringList languageFileLines(const QString &dir) {
    QByteArray bytes;
    if (readRegularFile(filePath(dir, kLanguageFileName), kLanguageFileBytes, &bytes, nullptr,
                        FileTrust::Own) != FileStatus::Ok)
        return {};
    return QString::fromUtf8(bytes).split(QRegularExpression(QStringLiteral("\\r?\\n")));
}

const QString kVerifyOn = QStringLiteral("verify=1");

}  // namespace

bool readVerifyOption(const QString &dir) {
    return languageFileLines(dir).mid(1).contains(kVerifyOn);
}

QString readWindowOption(const QString &dir, const QString &key) {
    const QString prefix = key + QLatin1Char('=');
    for (const QString &line : languageFileLines(dir).mid(1)) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    }
    return QString();
}

bool writeWindowOption(const QString &dir, const QString &key, const QString &value) {
    const QStringList lines = languageFileLines(dir);
    QStringList out{lines.isEmpty() ? QStringLiteral("0") : lines.first()};
    const QString prefix = key + QLatin1Char('=');
    bool set = value.isEmpty();
    for (const QString &line : lines.mid(1)) {
        if (line.isEmpty())
            continue;
        if (!line.startsWith(prefix)) {
            out << line;
        } else if (!set) {
            out << prefix + value;
            set = true;
        }
    }
    if (!set)
        out << prefix + value;
    return replaceFileSafely(filePath(dir, kLanguageFileName),
                             (out.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8(),
                             nullptr);
}

bool writeVerifyOption(const QString &dir, bool on) {
    return writeWindowOption(dir, QStringLiteral("verify"),
                             on ? QStringLiteral("1") : QStringLiteral("0"));
}

bool writeEnglishUi(const QString &dir, bool english) {
    QStringList lines = languageFileLines(dir);
    if (lines.isEmpty())
        lines << QString() << QString();
    lines[0] = english ? QStringLiteral("1") : QStringLiteral("0");
    QSaveFile out(filePath(dir, kLanguageFileName));
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(lines.join(QStringLiteral("\r\n")).toUtf8());
    return out.commit();
}

QByteArray hexBytePairs(const QString &text, int count) {
    QByteArray bytes(count, '\0');
    for (int i = 0; i < count; ++i) {
        const QString pair = text.mid(i * 2, 2);
        if (pair.isEmpty())
            continue;
        bool ok = false;
        const uint value = pair.toUInt(&ok, 16);
        bytes[i] = ok ? char(value & 0xFF) : '\0';
    }
    return bytes;
}

QString textBytesProblem(const QByteArray &bytes) {
    QTextCodec *utf8 = QTextCodec::codecForName("UTF-8");
    const QList<QByteArray> lines = bytes.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        if (line.contains('\0'))
            return QStringLiteral("line %1 holds a NUL byte").arg(i + 1);
        QTextCodec::ConverterState state;
        utf8->toUnicode(line.constData(), line.size(), &state);
        if (state.invalidChars > 0 || state.remainingChars > 0)
            return QStringLiteral("line %1 is not UTF-8 text").arg(i + 1);
    }
    return QString();
}

QByteArray snOffsetFromText(const QString &value) {
    QString digits = value;
    digits.remove(QStringLiteral("0x"));
    // A six-character value is the short form that leaves out the low byte:
    // "0x1FE0" means 0x001FE000.
    if (value.size() == 6)
        return hexBytePairs(QStringLiteral("00") + digits, 4);
    QByteArray offset = hexBytePairs(digits, 4);
    // Settings files in the field spell this offset with five digits, which the
    // pair rule would misread; it is recognised by name.
    if (value.toUpper() == QLatin1String("0XFE000")) {
        offset = QByteArray::fromHex("0FE00000");
        qDebug() << "1";
    }
    return offset;
}

quint32 snFlashAddress(const QByteArray &snOffset) {
    const QByteArray o = snOffset.leftJustified(4, '\0');
    return quint32(quint8(o[3])) << 24 | quint32(quint8(o[0])) << 16 | quint32(quint8(o[1])) << 8 |
           quint8(o[2]);
}

int snLengthFromText(const QString &value) {
    bool ok = false;
    const int length = value.toInt(&ok, 10);
    return ok && length > 0 ? length : 0;
}

SnSettings readSnSettings(const QString &dir) {
    SnSettings result;
    const QString path = filePath(dir, kSnSettingsFileName);
    result.path = path;
    {
        // QSettings reads the file whole and by name, so it gets only a regular
        // file of a sensible size.
        QFile file;
        QString reason;
        const FileStatus status = openRegularFile(file, path, QIODevice::ReadOnly,
                                                  kMaxSnSettingsSize, &reason, FileTrust::Own);
        if (status == FileStatus::Untrusted)
            result.trustProblem = reason;
        if (status != FileStatus::Ok)
            return result;
        // What QSettings does not say: a key given twice (it keeps the last),
        // a NUL or a byte that is not UTF-8.
        const QByteArray bytes = file.readAll();
        result.textProblem = textBytesProblem(bytes);
        QString group;
        QStringList seen;
        for (const QByteArray &raw : bytes.split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            if (line.startsWith(QLatin1Char('['))) {
                group = line.mid(1, line.indexOf(QLatin1Char(']')) - 1).trimmed();
                continue;
            }
            const int eq = line.indexOf(QLatin1Char('='));
            if (group != QLatin1String("SN1") || eq <= 0 || line.startsWith(QLatin1Char(';')) ||
                line.startsWith(QLatin1Char('#')))
                continue;
            const QString key = line.left(eq).trimmed();
            if (seen.contains(key) && !result.repeatedKeys.contains(key))
                result.repeatedKeys << key;
            seen << key;
        }
    }
    result.fileFound = true;

    QSettings settings(path, QSettings::IniFormat);
    settings.setIniCodec("UTF8");
    settings.beginGroup(QStringLiteral("SN1"));
    result.keys = settings.childKeys();
    for (const QString &key : qAsConst(result.keys)) {
        const QString value = settings.value(key).toString();
        if (key == QLatin1String("name")) {
            result.hasName = true;
            result.name = value;
        } else if (key == QLatin1String("offset")) {
            result.hasOffset = true;
            result.offsetText = value;
            result.offset = snOffsetFromText(value);
        } else if (key == QLatin1String("length")) {
            result.hasLength = true;
            result.lengthText = value;
            result.length = snLengthFromText(value);
        }
    }
    settings.endGroup();
    return result;
}

SnSettings readSnSettingsOrDefaults(const QString &dir) {
    const QString path = filePath(dir, kSnSettingsFileName);
    // A file there, or no folder to make it in: as it reads (the folder is named).
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink() || !QFileInfo(dir).isDir())
        return readSnSettings(dir);
    // The default file's content (defaultSnSettingsBytes), as it would read.
    SnSettings d;
    d.path = path;
    d.fileFound = true;
    d.keys =
        QStringList{QStringLiteral("length"), QStringLiteral("name"), QStringLiteral("offset")};
    d.hasName = true;
    d.name = QStringLiteral("SN");
    d.hasOffset = true;
    d.offsetText = QStringLiteral("0x1FE000");
    d.offset = snOffsetFromText(d.offsetText);
    d.hasLength = true;
    d.lengthText = QStringLiteral("12");
    d.length = 12;
    return d;
}

bool snOffsetTextValid(const QString &value) {
    static const QRegularExpression kHex(QStringLiteral("^(0[xX])?[0-9A-Fa-f]{1,8}$"));
    return kHex.match(value).hasMatch();
}

QString snSettingsProblem(const SnSettings &settings) {
    const QString file = QDir::toNativeSeparators(settings.path);
    if (!settings.trustProblem.isEmpty())
        return QStringLiteral("%1 is not used: %2").arg(file, settings.trustProblem);
    if (!settings.fileFound) {
        const QString folder = QFileInfo(settings.path).absolutePath();
        if (!QFileInfo(folder).isDir())
            return QStringLiteral(
                       "%1 cannot be read: the folder %2 does not exist (an account "
                       "without a home folder, such as a service's, names its "
                       "settings folder with --config-dir or VELQUIST_CONFIG_DIR)")
                .arg(file, QDir::toNativeSeparators(folder));
        return QStringLiteral("%1 cannot be read").arg(file);
    }
    if (!settings.hasOffset)
        return QStringLiteral("%1 has no offset in [SN1]").arg(file);
    if (!settings.textProblem.isEmpty())
        return QStringLiteral("%1: %2").arg(file, settings.textProblem);
    if (!settings.repeatedKeys.isEmpty())
        return QStringLiteral("%1: [SN1] gives %2 more than once; give each key once")
            .arg(file, settings.repeatedKeys.join(QStringLiteral(", ")));
    if (!snOffsetTextValid(settings.offsetText))
        return QStringLiteral("%1: the offset \"%2\" is not a hex number")
            .arg(file, settings.offsetText);
    // The file's pair rule is kept for the spellings where it gives the
    // number written (0x1FE000, 0x1FE0, 0xFE000); any other spelling would
    // put the serial somewhere its text does not say.
    const QString digits = settings.offsetText.mid(
        settings.offsetText.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? 2 : 0);
    const quint32 number = digits.toUInt(nullptr, 16);
    const quint32 read = snFlashAddress(settings.offset);
    if (read != number)
        return QStringLiteral(
                   "%1: the offset \"%2\" says flash 0x%3, but this file's rule reads it as "
                   "flash 0x%4%5")
            .arg(file, settings.offsetText, QString::number(number, 16).toUpper(),
                 QString::number(read, 16).toUpper(),
                 number <= 0xFFFFFF
                     ? QStringLiteral("; write it as 0x%1")
                           .arg(QStringLiteral("%1").arg(number, 6, 16, QLatin1Char('0')).toUpper())
                     : QString());
    if (!settings.hasLength)
        return QStringLiteral("%1 has no length in [SN1]").arg(file);
    if (snLengthFromText(settings.lengthText) <= 0)
        return QStringLiteral("%1: the length \"%2\" is not a positive number")
            .arg(file, settings.lengthText);
    return QString();
}

}  // namespace velquist
