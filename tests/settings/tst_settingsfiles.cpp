/*
 * Checks how the settings files are read and written: the language line and window options in one,
 * the serial number's name, offset and length in the other, and the bounded file access tested at
 * the end. Text rules are checked first on plain strings, then through files written to a fresh
 * temporary folder, so no row depends on what another left. The unusual inputs are links to
 * devices, FIFOs, folders and files of 3 GiB, where the calls must return and report nothing found
 * instead of waiting or filling memory.
 */
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "settings/safefile.h"
#include "settings/settingsfiles.h"

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace velquist;

// Lets FileStatus be a column of a data table: addColumn and QFETCH carry values in a QVariant,
// which needs the type declared. It has to stand at global scope, before the first use.
Q_DECLARE_METATYPE(velquist::FileStatus)

namespace {

// WriteOnly empties a file that is already there, and the bytes reach the disk when `file` is
// destroyed on return. A failing check leaves only this helper: the test is marked failed but its
// next lines still run.
void writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// Puts something other than a regular file at `path`: "fifo", "folder", or "/dev/..." (a link).
bool makeUnusualFile(const QString &path, const QString &kind) {
#ifdef Q_OS_UNIX
    // Nobody opens the other end of this FIFO, so a plain blocking open for reading would wait
    // without end.
    if (kind == QLatin1String("fifo"))
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
#endif
    if (kind == QLatin1String("folder"))
        return QDir().mkdir(path);
    // The target comes first and the new link second: "/dev/zero" as `kind` makes `path` a link to
    // that device.
    return QFile::link(kind, path);
}

// `head`, then zero bytes up to `size` without using disk space (a sparse file).
bool writeSparse(const QString &path, const QByteArray &head, qint64 size) {
    // The order matters: opening empties the file, the head is written at its start, and resize
    // then extends it with zero bytes. A `size` below the head's length would cut the head
    // instead.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(head) == head.size() && file.resize(size);
}

// Beyond what a QByteArray or QString can hold: reading it whole fails.
constexpr qint64 kHugeFile = qint64(3) << 30;

}  // namespace

// Qt Test runs a slot ending in _data first and then the slot of the same name once for each row,
// so a new table needs both declared here.
class TestSettingsFiles : public QObject {
    Q_OBJECT

private slots:
    void languageFile_data();
    void languageFile();
    void windowOptionsKeepEachOther_data();
    void windowOptionsKeepEachOther();

    void offsetRule_data();
    void offsetRule();

    void hexBytePairs_data();
    void hexBytePairs();

    void lengthValue_data();
    void lengthValue();

    void defaultFileCreated();
    void existingFileKept();
    void defaultFileReadsBack();
    void defaultsWithoutAFile();
    void nameReadAsUtf8();
    void keysMatchedExactly();
    void missingFileReported();
    void missingGroupAppliesNothing();
    void unusableOffsetOrLength_data();
    void unusableOffsetOrLength();

    void onlyRegularFilesAreRead_data();
    void onlyRegularFilesAreRead();
    void languageFileReadOnlyAtItsStart_data();
    void languageFileReadOnlyAtItsStart();
    void snSettingsSizeBound_data();
    void snSettingsSizeBound();

    void safeFileOpen_data();
    void safeFileOpen();
    void safeFileReadIsBounded_data();
    void safeFileReadIsBounded();
};

// English is chosen only when the first line, without its byte order mark and line break, is
// exactly "1". Nothing is trimmed or read as a number, so "1 " and "01" both give false.
void TestSettingsFiles::languageFile_data() {
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("english");

    QTest::newRow("1") << true << QByteArray("1") << true;
    QTest::newRow("1 LF more") << true << QByteArray("1\nsomething else\n") << true;
    QTest::newRow("1 CRLF") << true << QByteArray("1\r\n") << true;
    QTest::newRow("1 trailing space") << true << QByteArray("1 ") << false;
    QTest::newRow("01") << true << QByteArray("01") << false;
    QTest::newRow("one") << true << QByteArray("one") << false;
    QTest::newRow("empty") << true << QByteArray() << false;
    QTest::newRow("1 on second line") << true << QByteArray("\n1\n") << false;
    // The literal is split because a hex escape takes every hex digit after it: written together,
    // \xBF and 1 would be read as the single escape \xBF1.
    QTest::newRow("UTF-8 byte order mark") << true
                                           << QByteArray(
                                                  "\xEF\xBB\xBF"
                                                  "1\r\n")
                                           << true;
    // The size 8 is given because the text holds zero bytes; without it QByteArray would stop at
    // the first one and keep only FF FE 31.
    QTest::newRow("UTF-16 byte order mark")
        << true << QByteArray("\xFF\xFE\x31\x00\x0D\x00\x0A\x00", 8) << true;
    QTest::newRow("1 then a long line") << true << "1" + QByteArray(200, ' ') + "\n" << false;
    QTest::newRow("missing") << false << QByteArray() << false;
}

// The first line belongs to the language and the options follow as key=value lines, each ended by
// CR LF. The whole file is compared, so a change in order, spacing or line ends fails a row.
void TestSettingsFiles::windowOptionsKeepEachOther_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("after");
    // The first option written to a new file puts a "0" line above itself. Without it the option
    // would stand on the line that readEnglishUi takes for the language.
    QTest::newRow("new file") << QByteArray() << "ledger"
                              << "/srv/l.db" << QByteArray("0\r\nledger=/srv/l.db\r\n");
    QTest::newRow("beside verify")
        << QByteArray("1\r\nverify=1\r\n") << "ledger"
        << "/srv/l.db" << QByteArray("1\r\nverify=1\r\nledger=/srv/l.db\r\n");
    // A key that is there keeps its place between the other lines; only a new key goes to the end.
    QTest::newRow("replaced in place")
        << QByteArray("1\r\nledger=/old.db\r\nverify=1\r\n") << "ledger"
        << "/srv/l.db" << QByteArray("1\r\nledger=/srv/l.db\r\nverify=1\r\n");
    QTest::newRow("verify keeps the ledger")
        << QByteArray("0\r\nledger=/srv/l.db\r\nverify=1\r\n") << "verify"
        << "0" << QByteArray("0\r\nledger=/srv/l.db\r\nverify=0\r\n");
    // An empty value takes the whole line out instead of leaving "ledger=" behind.
    QTest::newRow("removed") << QByteArray("1\r\nverify=1\r\nledger=/srv/l.db\r\n") << "ledger"
                             << "" << QByteArray("1\r\nverify=1\r\n");
    // A key that only starts like another is another key.
    QTest::newRow("prefix of another key") << QByteArray("1\r\nledgers=x\r\n") << "ledger"
                                           << "y" << QByteArray("1\r\nledgers=x\r\nledger=y\r\n");
}

// The window's choices share the language file: setting one keeps the others
// and the language line.
void TestSettingsFiles::windowOptionsKeepEachOther() {
    QFETCH(QByteArray, before);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QByteArray, after);
    QTemporaryDir dir;
    const QString file = dir.filePath(QString::fromLatin1(kLanguageFileName));
    // An empty `before` stands for no file at all, not for a file without content.
    if (!before.isEmpty())
        writeFile(file, before);
    QVERIFY(writeWindowOption(dir.path(), key, value));
    QFile read(file);
    QVERIFY(read.open(QIODevice::ReadOnly));
    QCOMPARE(read.readAll(), after);
    // Reading back also covers the removed key, which must give an empty value just as it was set.
    QCOMPARE(readWindowOption(dir.path(), key), value);
}

void TestSettingsFiles::languageFile() {
    QFETCH(bool, present);
    QFETCH(QByteArray, content);
    QFETCH(bool, english);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Keeps "missing" and "empty" apart: one makes no file, the other a file of no bytes, and both
    // must give false.
    if (present)
        writeFile(dir.filePath(QStringLiteral("ZKAssistant.ini")), content);
    QCOMPARE(readEnglishUi(dir.path()), english);
}

// The result is four bytes, the address's high byte first and a spare byte last: 0x1FE000 gives 1F
// E0 00 00. The length and prefix of the text change where the digits land, so these rows pin
// exact spellings, and existing files depend on them.
void TestSettingsFiles::offsetRule_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("offset");

    QTest::newRow("0x1FE000") << "0x1FE000" << QByteArray::fromHex("1FE00000");
    QTest::newRow("0XFE000") << "0XFE000" << QByteArray::fromHex("0FE00000");
    QTest::newRow("0xFE000") << "0xFE000" << QByteArray::fromHex("0FE00000");
    QTest::newRow("0xfe000") << "0xfe000" << QByteArray::fromHex("0FE00000");
    // With six characters the result starts with a zero byte: 0x1FE0 gives 00 1F E0 00, which
    // still says 0x001FE0. 1FE000 without a prefix has six characters too and ends up with the
    // same bytes.
    QTest::newRow("0x1FE0 six chars") << "0x1FE0" << QByteArray::fromHex("001FE000");
    QTest::newRow("0x12345678") << "0x12345678" << QByteArray::fromHex("12345678");
    QTest::newRow("no prefix") << "1FE000" << QByteArray::fromHex("001FE000");
    // Odd digit counts are read pair by pair, not as a number.
    QTest::newRow("odd digits") << "0x1FE00" << QByteArray::fromHex("1FE00000");
    // The pairs are 12 and a lone 3, which becomes 03, so the bytes are 12 03 and not 01 23.
    QTest::newRow("odd digits 3") << "0x123" << QByteArray::fromHex("12030000");
    // The capital prefix is not dropped here: 0X counts as a pair that is not hex and gives 00,
    // which pushes 1F E0 00 one byte to the right.
    QTest::newRow("upper prefix") << "0X1FE000" << QByteArray::fromHex("001FE000");
    // A pair that is not hex gives a zero byte and keeps its place, so 12 and 34 stay second and
    // third.
    QTest::newRow("non-hex pair") << "0xZZ1234" << QByteArray::fromHex("00123400");
    QTest::newRow("non-hex all") << "hello" << QByteArray::fromHex("00000000");
    QTest::newRow("empty") << "" << QByteArray::fromHex("00000000");
    QTest::newRow("longer than four bytes") << "0x1122334455" << QByteArray::fromHex("11223344");
}

void TestSettingsFiles::offsetRule() {
    QFETCH(QString, value);
    QFETCH(QByteArray, offset);
    // Compared as hex text so that a failure prints readable digits.
    QCOMPARE(snOffsetFromText(value).toHex(), offset.toHex());
}

// The result has the asked number of bytes: short text is filled with zero bytes at the end. A
// lone last digit is the low half of its byte, so A1F gives A1 0F.
void TestSettingsFiles::hexBytePairs_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("pairs") << "A1b2" << QByteArray::fromHex("a1b20000");
    QTest::newRow("single trailing digit") << "A1F" << QByteArray::fromHex("a10f0000");
    QTest::newRow("bad pair in the middle") << "11G122" << QByteArray::fromHex("11002200");
    QTest::newRow("empty") << "" << QByteArray::fromHex("00000000");
}

void TestSettingsFiles::hexBytePairs() {
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    // The namespace is needed: inside the class, the plain name would find the test slot, which
    // takes no arguments.
    QCOMPARE(velquist::hexBytePairs(text, 4).toHex(), bytes.toHex());
}

// 0 doubles as "no usable length", so a caller cannot tell a written 0 from text that was refused.
void TestSettingsFiles::lengthValue_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("length");

    QTest::newRow("12") << "12" << 12;
    QTest::newRow("20") << "20" << 20;
    QTest::newRow("0") << "0" << 0;
    QTest::newRow("hex") << "0x14" << 0;
    QTest::newRow("word") << "twelve" << 0;
    QTest::newRow("trailing text") << "12a" << 0;
    QTest::newRow("empty") << "" << 0;
    // 99999999999 is above 2147483647, the most an int holds; it must give 0 and not a wrapped
    // number that looks valid.
    QTest::newRow("too big for 32 bits") << "99999999999" << 0;
    QTest::newRow("negative") << "-5" << 0;
}

void TestSettingsFiles::lengthValue() {
    QFETCH(QString, value);
    QFETCH(int, length);
    QCOMPARE(snLengthFromText(value), length);
}

void TestSettingsFiles::defaultFileCreated() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    createSnSettingsFileIfMissing(dir.path());

    QFile file(dir.filePath(QStringLiteral("ZK_SN.ini")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The four lines take 7, 11, 19 and 9 bytes, 46 in all; the last one has no line break.
    QCOMPARE(bytes.size(), 46);
    QCOMPARE(bytes, QByteArray("[SN1]\r\nname = SN\r\noffset = 0x1FE000\r\nlength=12"));
}

void TestSettingsFiles::existingFileKept() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // This file lacks a name and an offset and uses bare line feeds, so filling in defaults or
    // changing line ends would show as a difference.
    const QByteArray own("[SN1]\nlength=20\n");
    writeFile(dir.filePath(QStringLiteral("ZK_SN.ini")), own);
    createSnSettingsFileIfMissing(dir.path());

    QFile file(dir.filePath(QStringLiteral("ZK_SN.ini")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), own);
}

void TestSettingsFiles::defaultFileReadsBack() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    createSnSettingsFileIfMissing(dir.path());

    const SnSettings sn = readSnSettings(dir.path());
    QVERIFY(sn.fileFound);
    QVERIFY(sn.hasName);
    QCOMPARE(sn.name, QStringLiteral("SN"));
    QVERIFY(sn.hasOffset);
    // The default text 0x1FE000 after the offset rule, with its spare zero byte last.
    QCOMPARE(sn.offset.toHex(), QByteArray("1fe00000"));
    QVERIFY(sn.hasLength);
    QCOMPARE(sn.length, 12);
}

// Without a file, the defaults are what the default file would give, and
// nothing is made.
void TestSettingsFiles::defaultsWithoutAFile() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const SnSettings before = readSnSettingsOrDefaults(dir.path());
    // Checked before the next line makes the file; afterwards it could no longer show that asking
    // for the defaults creates nothing.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("ZK_SN.ini"))));
    createSnSettingsFileIfMissing(dir.path());
    const SnSettings read = readSnSettings(dir.path());
    QCOMPARE(before.path, read.path);
    // `read` comes from a real file, so fileFound is true in `before` as well although no file
    // existed then. It cannot be used to tell whether the defaults are in use.
    QCOMPARE(before.fileFound, read.fileFound);
    QCOMPARE(before.keys, read.keys);
    QCOMPARE(before.name, read.name);
    QCOMPARE(before.offset.toHex(), read.offset.toHex());
    QCOMPARE(before.offsetText, read.offsetText);
    QCOMPARE(before.length, read.length);
    QCOMPARE(before.lengthText, read.lengthText);
    QCOMPARE(snSettingsProblem(before), QString());
}

void TestSettingsFiles::nameReadAsUtf8() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    writeFile(dir.filePath(QStringLiteral("ZK_SN.ini")),
              QStringLiteral("[SN1]\r\nname = 序列号\r\nlength=20\r\n").toUtf8());

    const SnSettings sn = readSnSettings(dir.path());
    QVERIFY(sn.hasName);
    QCOMPARE(sn.name, QStringLiteral("序列号"));
    QCOMPARE(sn.length, 20);
    QVERIFY(!sn.hasOffset);
    // An absent offset still holds four zero bytes. Text such as "hello" gives the same bytes, so
    // hasOffset is what tells whether the key was there.
    QCOMPARE(sn.offset, QByteArray(4, '\0'));
}

// Case counts for the keys and for the group: Name, OFFSET and Length are not the known keys, and
// [sn1] is not [SN1]. The length is therefore 7, not 30, and no name is taken from the second
// group.
void TestSettingsFiles::keysMatchedExactly() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    writeFile(dir.filePath(QStringLiteral("ZK_SN.ini")),
              "[SN1]\r\nName = Big\r\nOFFSET = 0x12345678\r\nLength=30\r\nlength=7\r\n"
              "[sn1]\r\nname = other group\r\n");

    const SnSettings sn = readSnSettings(dir.path());
    QVERIFY(sn.fileFound);
    QVERIFY(!sn.hasName);
    QVERIFY(!sn.hasOffset);
    QCOMPARE(sn.offset, QByteArray(4, '\0'));
    QVERIFY(sn.hasLength);
    QCOMPARE(sn.length, 7);
    // The unknown keys are still listed, spelled as in the file.
    QVERIFY(sn.keys.contains(QStringLiteral("Name")));
}

void TestSettingsFiles::missingFileReported() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const SnSettings sn = readSnSettings(dir.path());
    QVERIFY(!sn.fileFound);
    QVERIFY(!sn.hasName && !sn.hasOffset && !sn.hasLength);

    // A folder in the file's place is not a settings file, and cannot be replaced by one.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("ZK_SN.ini")));
    // The call has to cope with a folder that it can neither open as a file nor replace, and leave
    // it there.
    createSnSettingsFileIfMissing(dir.path());
    QVERIFY(!readSnSettings(dir.path()).fileFound);
}

void TestSettingsFiles::missingGroupAppliesNothing() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    writeFile(dir.filePath(QStringLiteral("ZK_SN.ini")), "[SN2]\r\nname = X\r\nlength=5\r\n");
    const SnSettings sn = readSnSettings(dir.path());
    QVERIFY(sn.fileFound);
    // The keys are those of [SN1] alone, so a file with only another group counts as found but
    // lists nothing.
    QVERIFY(sn.keys.isEmpty());
    QVERIFY(!sn.hasName && !sn.hasOffset && !sn.hasLength);
    QCOMPARE(sn.length, 0);
}

// A usable offset needs its four bytes to mean the number that was written. The first three bytes
// are the address and the fourth lies above them: 0x12345678 gives 12 34 56 78, which is flash
// 0x78123456. 1FE000 gives 00 1F E0 00, which is flash 0x1FE0 and so is refused.
void TestSettingsFiles::unusableOffsetOrLength_data() {
    QTest::addColumn<QByteArray>("group");  // the lines after [SN1]
    QTest::addColumn<QString>("problem");   // part of the text; empty: usable

    QTest::newRow("default") << QByteArray("offset = 0x1FE000\nlength=12") << "";
    QTest::newRow("0XFE000") << QByteArray("offset = 0XFE000\nlength=12") << "";
    QTest::newRow("0xFE000") << QByteArray("offset = 0xFE000\nlength=12") << "";
    QTest::newRow("six characters") << QByteArray("offset = 0x1FE0\nlength=12") << "";
    // Spellings whose pair reading is not the number they say: refused, with both.
    QTest::newRow("no 0x") << QByteArray("offset = 1FE000\nlength=12")
                           << "the offset \"1FE000\" says flash 0x1FE000, but this file's rule "
                              "reads it as flash 0x1FE0; write it as 0x1FE000";
    QTest::newRow("eight digits") << QByteArray("offset = 0x001FE000\nlength=12")
                                  << "says flash 0x1FE000, but this file's rule reads it as flash "
                                     "0x1FE0; write it as 0x1FE000";
    QTest::newRow("upper-case 0X") << QByteArray("offset = 0X1FE000\nlength=12")
                                   << "reads it as flash 0x1FE0; write it as 0x1FE000";
    // The digits pair as 1F, E0 and 0, which gives 0x1FE000, sixteen times the number written. The
    // advice adds a leading zero so that the pairs become 01, FE and 00.
    QTest::newRow("odd digits") << QByteArray("offset = 0x1FE00\nlength=12")
                                << "says flash 0x1FE00, but this file's rule reads it as flash "
                                   "0x1FE000; write it as 0x01FE00";
    QTest::newRow("four digits") << QByteArray("offset = 1FE0\nlength=12")
                                 << "reads it as flash 0x1FE000";
    QTest::newRow("over 24 bits") << QByteArray("offset = 0x12345678\nlength=12")
                                  << "says flash 0x12345678, but this file's rule reads it as "
                                     "flash 0x78123456";
    // QSettings would take the last one, 0x0.
    QTest::newRow("offset twice") << QByteArray("offset = 0x1FE000\noffset = 0x0\nlength=12")
                                  << "[SN1] gives offset more than once";
    QTest::newRow("a NUL") << QByteArray("offset = 0x1FE000\nlen") + '\0' + "gth=12"
                           << "line 3 holds a NUL byte";
    QTest::newRow("a Latin-1 byte")
        << QByteArray("name = Caf\xe9\noffset = 0x1FE000\nlength=12") << "line 2 is not UTF-8 text";
    QTest::newRow("offset zzzz") << QByteArray("offset = zzzz\nlength=12")
                                 << "the offset \"zzzz\" is not a hex number";
    QTest::newRow("offset 0x alone") << QByteArray("offset = 0x\nlength=12") << "not a hex number";
    QTest::newRow("offset empty") << QByteArray("offset =\nlength=12") << "not a hex number";
    // Nine digits need 33 bits here, one more than the four bytes hold, so the text is refused
    // instead of being cut.
    QTest::newRow("offset of nine digits")
        << QByteArray("offset = 0x1FE000000\nlength=12") << "not a hex number";
    QTest::newRow("no offset") << QByteArray("name = SN\nlength=12") << "has no offset";
    QTest::newRow("no length") << QByteArray("offset = 0x1FE000") << "has no length";
    QTest::newRow("length twelve") << QByteArray("offset = 0x1FE000\nlength=twelve")
                                   << "the length \"twelve\" is not a positive number";
    QTest::newRow("length -3") << QByteArray("offset = 0x1FE000\nlength=-3")
                               << "not a positive number";
}

// What would send a serial to address 0 is named, with the file, before any device.
void TestSettingsFiles::unusableOffsetOrLength() {
    QFETCH(QByteArray, group);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    writeFile(dir.filePath(QStringLiteral("ZK_SN.ini")), "[SN1]\n" + group + '\n');
    const QString text = snSettingsProblem(readSnSettings(dir.path()));
    // Every text contains an empty one, so the check further down would pass whatever was
    // reported; usable rows are settled here instead.
    if (problem.isEmpty()) {
        QVERIFY2(text.isEmpty(), qPrintable(text));
        return;
    }
    QVERIFY2(text.contains(problem), qPrintable(text));
    // The message shows the path with the platform's separators, so the expected path is converted
    // the same way.
    QVERIFY2(text.contains(QDir::toNativeSeparators(dir.filePath(QStringLiteral("ZK_SN.ini")))),
             qPrintable(text));
}

// The two devices fail differently when read: /dev/zero never ends, while /dev/null looks like an
// empty file and must still not count as one that was found.
void TestSettingsFiles::onlyRegularFilesAreRead_data() {
    QTest::addColumn<QString>("kind");
#ifdef Q_OS_UNIX
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("link to /dev/zero") << "/dev/zero";
    QTest::newRow("link to /dev/null") << "/dev/null";
#endif
    QTest::newRow("folder") << "folder";
}

// Each call returns (a FIFO once blocked the start for good) and finds no settings.
void TestSettingsFiles::onlyRegularFilesAreRead() {
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString language = dir.filePath(QStringLiteral("ZKAssistant.ini"));
    const QString sn = dir.filePath(QStringLiteral("ZK_SN.ini"));
    QVERIFY(makeUnusualFile(language, kind));
    QVERIFY(makeUnusualFile(sn, kind));

    QVERIFY(!readEnglishUi(dir.path()));
    createSnSettingsFileIfMissing(dir.path());
    // Creating the default file must not put a regular file in this place or write through the
    // link.
    QCOMPARE(QFileInfo(sn).isFile(), false);
    // The entry itself must still be there. exists() follows a link to its target, so isSymLink()
    // covers a link whose target is absent.
    QVERIFY(QFileInfo(sn).exists() || QFileInfo(sn).isSymLink());
    const SnSettings settings = readSnSettings(dir.path());
    QVERIFY(!settings.fileFound);
    QVERIFY(!settings.hasLength);
}

// The size alone is no reason to refuse this file: a line break right after the 1 settles the
// language, whatever follows. Without one, the zero bytes belong to the first line, which is then
// not "1".
void TestSettingsFiles::languageFileReadOnlyAtItsStart_data() {
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("english");
    QTest::newRow("1 LF, then 3 GiB") << QByteArray("1\n") << true;
    QTest::newRow("1, then 3 GiB without a line break") << QByteArray("1") << false;
    QTest::newRow("3 GiB of zero bytes") << QByteArray() << false;
}

// A first line too long for any string once aborted the window at start.
void TestSettingsFiles::languageFileReadOnlyAtItsStart() {
    QFETCH(QByteArray, head);
    QFETCH(bool, english);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The file is sparse, so 3 GiB of length costs almost no disk space, but a reader that took it
    // whole would still need the memory.
    QVERIFY(writeSparse(dir.filePath(QStringLiteral("ZKAssistant.ini")), head, kHugeFile));
    QCOMPARE(readEnglishUi(dir.path()), english);
}

// The bound is inclusive: 65536 bytes are read and 65537 are refused.
void TestSettingsFiles::snSettingsSizeBound_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("found");
    QTest::newRow("64 KiB") << qint64(64 * 1024) << true;
    QTest::newRow("64 KiB + 1") << qint64(64 * 1024 + 1) << false;
    QTest::newRow("3 GiB") << kHugeFile << false;
}

void TestSettingsFiles::snSettingsSizeBound() {
    QFETCH(qint64, size);
    QFETCH(bool, found);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Valid keys, then a comment padded out to the size (zero bytes for the sparse file).
    QByteArray head("[SN1]\r\nlength=20\r\n;");
    // The head has 19 bytes, so the 64 KiB row adds 65517 and the resize changes nothing. The 3
    // GiB row skips this, as no QByteArray could hold the padding; its zero bytes come from the
    // resize.
    if (size <= 64 * 1024 + 1)
        head += QByteArray(int(size) - head.size(), 'x');
    QVERIFY(writeSparse(dir.filePath(QStringLiteral("ZK_SN.ini")), head, size));
    const SnSettings sn = readSnSettings(dir.path());
    QCOMPARE(sn.fileFound, found);
    // The length stands at the very start, so 0 shows that a file over the bound is refused whole
    // and not read up to the bound.
    QCOMPARE(sn.length, found ? 20 : 0);
}

// The file holds the five bytes of "hello", so a maximum of 5 passes and 4 does not. A maximum of
// -1 sets no limit.
void TestSettingsFiles::safeFileOpen_data() {
    QTest::addColumn<QString>("kind");  // "file", "missing", or as makeUnusualFile
    QTest::addColumn<qint64>("maxSize");
    QTest::addColumn<FileStatus>("status");
    QTest::addColumn<QString>("reason");

    QTest::newRow("regular") << "file" << qint64(-1) << FileStatus::Ok << "";
    QTest::newRow("at its maximum") << "file" << qint64(5) << FileStatus::Ok << "";
    QTest::newRow("over its maximum")
        << "file" << qint64(4) << FileStatus::TooLarge << "larger than 4 bytes";
    QTest::newRow("missing") << "missing" << qint64(-1) << FileStatus::Missing
                             << "No such file or directory";
    QTest::newRow("folder") << "folder" << qint64(-1) << FileStatus::NotRegular
                            << "not a regular file";
#ifdef Q_OS_UNIX
    QTest::newRow("FIFO") << "fifo" << qint64(-1) << FileStatus::NotRegular << "not a regular file";
    QTest::newRow("link to /dev/zero")
        << "/dev/zero" << qint64(-1) << FileStatus::NotRegular << "not a regular file";
#endif
}

// The helper the list, package and scenario readers share, in every open mode.
void TestSettingsFiles::safeFileOpen() {
    QFETCH(QString, kind);
    QFETCH(qint64, maxSize);
    QFETCH(FileStatus, status);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("f"));
    if (kind == QLatin1String("file"))
        writeFile(path, "hello");
    else if (kind != QLatin1String("missing"))
        QVERIFY(makeUnusualFile(path, kind));

    // The two casts give all three entries one type, which a braced list in a loop needs; the
    // third is already an OpenMode because | makes one.
    for (QIODevice::OpenMode mode :
         {QIODevice::OpenMode(QIODevice::ReadOnly), QIODevice::OpenMode(QIODevice::ReadWrite),
          QIODevice::WriteOnly | QIODevice::Append}) {
        QFile file;
        QString got;
        QCOMPARE(openRegularFile(file, path, mode, maxSize, &got), status);
        // A refused file must not stay open, or a caller that overlooked the status could still
        // read from it.
        QCOMPARE(file.isOpen(), status == FileStatus::Ok);
        if (status != FileStatus::Ok) {
            QCOMPARE(got, reason);
            continue;
        }
        if (mode & QIODevice::Append) {
            QCOMPARE(file.write("!"), qint64(1));
            // Closing writes out what is buffered; without it the second QFile could still find
            // "hello".
            file.close();
            QFile check(path);
            QVERIFY(check.open(QIODevice::ReadOnly));
            QCOMPARE(check.readAll(), QByteArray("hello!"));
            // Puts the five bytes back, so the table's sizes hold for a mode added after this one.
            writeFile(path, "hello");
        } else {
            QCOMPARE(file.readAll(), QByteArray("hello"));
        }
    }
    // Two of the modes would create a missing file with a plain open, so this shows that none of
    // the three calls did.
    QCOMPARE(QFileInfo::exists(path), kind != QLatin1String("missing"));
}

// A bound of 0 is a real bound and not "no limit": an empty file is complete under it, one byte is
// not.
void TestSettingsFiles::safeFileReadIsBounded_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("maxSize");
    QTest::addColumn<bool>("complete");
    QTest::newRow("empty") << qint64(0) << qint64(0) << true;
    QTest::newRow("one over a bound of 0") << qint64(1) << qint64(0) << false;
    QTest::newRow("at the bound") << qint64(100000) << qint64(100000) << true;
    QTest::newRow("one over") << qint64(100001) << qint64(100000) << false;
    QTest::newRow("3 GiB, 10 bytes wanted") << kHugeFile << qint64(10) << false;
}

void TestSettingsFiles::safeFileReadIsBounded() {
    QFETCH(qint64, size);
    QFETCH(qint64, maxSize);
    QFETCH(bool, complete);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("f"));
    QByteArray head;
    // A repeating a to z shows bytes that were skipped or read twice, which equal bytes would
    // hide. 200000 is enough because the largest bound is 100000.
    for (int i = 0; i < qMin<qint64>(size, 200000); ++i)
        head += char('a' + i % 26);
    QVERIFY(writeSparse(path, head, size));

    QFile file;
    QCOMPARE(openRegularFile(file, path), FileStatus::Ok);
    QByteArray bytes;
    // Starts as the wrong answer, so a call that never sets it fails the comparison.
    bool gotComplete = !complete;
    // Reaching the bound is not an error: the call still returns true, hands over the first
    // maxSize bytes and reports the rest through gotComplete.
    QVERIFY(readAtMost(file, maxSize, &bytes, &gotComplete));
    QCOMPARE(gotComplete, complete);
    QCOMPARE(bytes, head.left(int(qMin(size, maxSize))));

    QString reason;
    QCOMPARE(readRegularFile(path, maxSize, &bytes, &reason),
             complete ? FileStatus::Ok : FileStatus::TooLarge);
    // Unlike readAtMost, this gives no part of a file that is too large, even though `bytes` may
    // still hold the start from the earlier call. The cast to int is reached only for complete
    // files, whose sizes fit.
    QCOMPARE(bytes.size(), complete ? int(size) : 0);
}

QTEST_GUILESS_MAIN(TestSettingsFiles)
#include "tst_settingsfiles.moc"
