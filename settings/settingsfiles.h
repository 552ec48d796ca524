// The two INI-style files read once at start from the settings folder
// (settingsdir.h): the language file (ZKAssistant.ini) and the SN settings
// file (ZK_SN.ini). Every function takes the directory so callers and tests
// choose where to look.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace velquist {

extern const char kLanguageFileName[];    // "ZKAssistant.ini"
extern const char kSnSettingsFileName[];  // "ZK_SN.ini"

// The 46 bytes written when ZK_SN.ini is missing (CR LF, no final line end).
QByteArray defaultSnSettingsBytes();

// Creates <dir>/ZK_SN.ini with the default bytes unless something (a file, a
// folder, a FIFO, a link) is already there. A failed open is left for
// readSnSettings to report.
void createSnSettingsFileIfMissing(const QString &dir);

// True only when the language file is a regular file whose first line is
// exactly "1"; only its first bytes are read.
bool readEnglishUi(const QString &dir);

// The window's "verify after writing" choice, kept as a "verify=1" line
// after the language line of the language file (which only its first line
// decides). Off when the file or the line is missing.
bool readVerifyOption(const QString &dir);
// Rewrites the language file with its first line unchanged ("0" when there
// was none, which keeps the Chinese captions) and the verify line. False when
// it could not be written.
bool writeVerifyOption(const QString &dir, bool on);

// Other window choices kept the same way, as "key=value" lines after the
// language line: the value, or an empty text when the line is missing.
QString readWindowOption(const QString &dir, const QString &key);
// Sets (or, with an empty value, removes) the key's line and keeps the others.
bool writeWindowOption(const QString &dir, const QString &key, const QString &value);

// Rewrites the language file's first line ("1" English, "0" Chinese) and
// keeps the lines after it (the verify line). False when it could not be
// written.
bool writeEnglishUi(const QString &dir, bool english);

// Cuts text into two-character pairs from the left and reads each as hex,
// keeping the low 8 bits; a pair that is not hex gives 0, a trailing single
// character is read as one digit. Returns `count` bytes (pairs past the end are 0).
QByteArray hexBytePairs(const QString &text, int count);

// Why `bytes`, a text file's content, is not text a setting may come from: a
// line that holds a NUL byte (Qt's text would end there, silently dropping
// the rest) or bytes that are not UTF-8 (they would become U+FFFD), named by
// line; empty when it is text.
QString textBytesProblem(const QByteArray &bytes);

// The 4-byte SN flash offset for the settings text, e.g. "0x1FE000" -> 1F E0 00 00.
QByteArray snOffsetFromText(const QString &value);

// The flash address the SN offset's bytes o0..o3 stand for (o3 o0 o1 o2),
// as the SN frames place it.
quint32 snFlashAddress(const QByteArray &snOffset);

// The SN length for the settings text: a decimal number, else 0. A negative
// number is treated as 0 too: it would be a length no field or frame can have.
int snLengthFromText(const QString &value);

struct SnSettings {
    QString path;            // the file read
    bool fileFound = false;  // false: show the read-failure warning (also for
                             // a FIFO, device, folder or a file over 64 KiB)
    QStringList keys;        // keys of group SN1 as QSettings lists them
    bool hasName = false;
    QString name;
    bool hasOffset = false;
    QByteArray offset = QByteArray(4, '\0');
    QString offsetText;  // as written in the file
    bool hasLength = false;
    int length = 0;
    QString lengthText;
    QStringList repeatedKeys;  // keys of [SN1] given more than once
    QString textProblem;       // textBytesProblem() of the file
    QString trustProblem;      // why the file is not used (FileTrust::Own); nothing is read
};

// Reads group SN1 of <dir>/ZK_SN.ini (UTF-8); keys match case-sensitively.
SnSettings readSnSettings(const QString &dir);

// ZK_SN.ini of `dir` as readSnSettings reads it, or, where nothing is at its
// name in an existing folder, what the default file gives; nothing is created, so that a command
// refused before any device leaves no file behind (it creates the file with
// createSnSettingsFileIfMissing once it goes on).
SnSettings readSnSettingsOrDefaults(const QString &dir);

// Whether `value` is an SN offset at all: hex digits (one to eight), "0x" in front or not.
// Anything else would become offset 0 by the pair rule and send a serial to the wrong place.
bool snOffsetTextValid(const QString &value);

// Why the settings cannot place a serial (no offset, an offset or a length that is not a
// number, an offset that the file's pair rule reads as another number than it says, a key
// given twice, a NUL or a byte that is not UTF-8), naming the file; empty when they can.
// Serials are written only when it is empty.
QString snSettingsProblem(const SnSettings &settings);

}  // namespace velquist
