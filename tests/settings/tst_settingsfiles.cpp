#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "settings/settingsfiles.h"

using namespace velquist;

namespace {

void writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

}  // namespace

class TestSettingsFiles : public QObject {
    Q_OBJECT

private slots:
    void languageFile_data();
    void languageFile();

    void offsetRule_data();
    void offsetRule();

    void hexBytePairs_data();
    void hexBytePairs();

    void lengthValue_data();
    void lengthValue();

    void defaultFileCreated();
    void existingFileKept();
    void defaultFileReadsBack();
    void nameReadAsUtf8();
    void keysMatchedExactly();
    void missingFileReported();
    void missingGroupAppliesNothing();
};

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
    QTest::newRow("missing") << false << QByteArray() << false;
}

void TestSettingsFiles::languageFile() {
    QFETCH(bool, present);
    QFETCH(QByteArray, content);
    QFETCH(bool, english);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (present)
        writeFile(dir.filePath(QStringLiteral("ZKAssistant.ini")), content);
    QCOMPARE(readEnglishUi(dir.path()), english);
}

void TestSettingsFiles::offsetRule_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("offset");

    QTest::newRow("0x1FE000") << "0x1FE000" << QByteArray::fromHex("1FE00000");
    QTest::newRow("0XFE000") << "0XFE000" << QByteArray::fromHex("0FE00000");
    QTest::newRow("0xFE000") << "0xFE000" << QByteArray::fromHex("0FE00000");
    QTest::newRow("0xfe000") << "0xfe000" << QByteArray::fromHex("0FE00000");
    QTest::newRow("0x1FE0 six chars") << "0x1FE0" << QByteArray::fromHex("001FE000");
    QTest::newRow("0x12345678") << "0x12345678" << QByteArray::fromHex("12345678");
    QTest::newRow("no prefix") << "1FE000" << QByteArray::fromHex("001FE000");
    // Odd digit counts are read pair by pair, not as a number.
    QTest::newRow("odd digits") << "0x1FE00" << QByteArray::fromHex("1FE00000");
    QTest::newRow("odd digits 3") << "0x123" << QByteArray::fromHex("12030000");
    QTest::newRow("upper prefix") << "0X1FE000" << QByteArray::fromHex("001FE000");
    QTest::newRow("non-hex pair") << "0xZZ1234" << QByteArray::fromHex("00123400");
    QTest::newRow("non-hex all") << "hello" << QByteArray::fromHex("00000000");
    QTest::newRow("empty") << "" << QByteArray::fromHex("00000000");
    QTest::newRow("longer than four bytes") << "0x1122334455" << QByteArray::fromHex("11223344");
}

void TestSettingsFiles::offsetRule() {
    QFETCH(QString, value);
    QFETCH(QByteArray, offset);
    QCOMPARE(snOffsetFromText(value).toHex(), offset.toHex());
}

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
    QCOMPARE(velquist::hexBytePairs(text, 4).toHex(), bytes.toHex());
}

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
    QCOMPARE(bytes.size(), 46);
    QCOMPARE(bytes, QByteArray("[SN1]\r\nname = SN\r\noffset = 0x1FE000\r\nlength=12"));
}

void TestSettingsFiles::existingFileKept() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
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
    QCOMPARE(sn.offset.toHex(), QByteArray("1fe00000"));
    QVERIFY(sn.hasLength);
    QCOMPARE(sn.length, 12);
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
    QCOMPARE(sn.offset, QByteArray(4, '\0'));
}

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
    createSnSettingsFileIfMissing(dir.path());
    QVERIFY(!readSnSettings(dir.path()).fileFound);
}

void TestSettingsFiles::missingGroupAppliesNothing() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    writeFile(dir.filePath(QStringLiteral("ZK_SN.ini")), "[SN2]\r\nname = X\r\nlength=5\r\n");
    const SnSettings sn = readSnSettings(dir.path());
    QVERIFY(sn.fileFound);
    QVERIFY(sn.keys.isEmpty());
    QVERIFY(!sn.hasName && !sn.hasOffset && !sn.hasLength);
    QCOMPARE(sn.length, 0);
}

QTEST_GUILESS_MAIN(TestSettingsFiles)
#include "tst_settingsfiles.moc"
