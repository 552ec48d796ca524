// SnList on disk: every take leaves exactly the remaining lines in the list's
// own encoding, a give-back restores the file byte for byte, a killed run's
// journal and temporary file are settled by the next one, and the lock keeps a
// second holder out.
#include "sn/snlist.h"

#include "common/testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace velquist;

namespace {

enum class Encoding { Utf8, Utf8Bom, Utf16Le, Utf16Be };

QByteArray encode(const QString &text, Encoding encoding) {
    switch (encoding) {
        case Encoding::Utf8:
            return text.toUtf8();
        case Encoding::Utf8Bom:
            return "\xEF\xBB\xBF" + text.toUtf8();
        case Encoding::Utf16Le:
        case Encoding::Utf16Be: {
            // Written out unit by unit, independent of any codec's habits.
            const bool le = encoding == Encoding::Utf16Le;
            QByteArray out = le ? QByteArray("\xFF\xFE") : QByteArray("\xFE\xFF");
            for (const QChar c : text) {
                const char lo = char(c.unicode() & 0xFF), hi = char(c.unicode() >> 8);
                out += le ? QByteArray(1, lo) + hi : QByteArray(1, hi) + lo;
            }
            return out;
        }
    }
    return {};
}

// The list file of `lines`, each ended by `eol` (the last one only when
// `finalEol`).
QByteArray listBytes(const QStringList &lines, Encoding encoding, const QString &eol,
                     bool finalEol) {
    QString text = lines.join(eol);
    if (finalEol && !lines.isEmpty())
        text += eol;
    return encode(text, encoding);
}

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

}  // namespace

class TestSnList : public QObject {
    Q_OBJECT

private slots:
    void init();
    void consumedToTheEnd_data();
    void consumedToTheEnd();
    void failedRewriteLeavesTheListAlone();
    void recover_data();
    void recover();
    void lockKeepsASecondHolderOut();
    void lockOfAGoneHolderIsTaken();
    void listReachedThroughALink();
    void plantedSideFilesAreRefused_data();
    void plantedSideFilesAreRefused();

private:
    QString journal() const { return path_ + QStringLiteral(".taken"); }

    std::unique_ptr<QTemporaryDir> dir_;
    QString path_;
};

void TestSnList::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    path_ = dir_->filePath(QStringLiteral("sn.txt"));
}

void TestSnList::consumedToTheEnd_data() {
    QTest::addColumn<int>("encoding");
    QTest::addColumn<QString>("eol");
    QTest::addColumn<bool>("finalEol");
    QTest::addColumn<QStringList>("lines");

    const QStringList plain{"A1B2C3D4E5F6", "A1B2C3D4E5F7", "A1B2C3D4E5F8"};
    // Latin-1 letters take two bytes in UTF-8; U+010A holds a line feed byte
    // in either UTF-16 order, which must not end a line.
    const QStringList wide{"A1B2C3D4E5F6", QStringLiteral("ÄÖÜ-\u010A\u0A0D-äöü-1"), "A1B2C3D4E5F8",
                           "A1B2C3D4E5F9"};
    const auto row = [&](const char *name, Encoding e, const char *eol, bool finalEol,
                         const QStringList &lines) {
        QTest::newRow(name) << int(e) << QString::fromLatin1(eol) << finalEol << lines;
    };
    row("UTF-8, LF", Encoding::Utf8, "\n", true, plain);
    row("UTF-8, CRLF", Encoding::Utf8, "\r\n", true, plain);
    row("UTF-8, no line end after the last line", Encoding::Utf8, "\n", false, plain);
    row("UTF-8, one line without line end", Encoding::Utf8, "\n", false, {"A1B2C3D4E5F6"});
    row("UTF-8 with BOM", Encoding::Utf8Bom, "\n", true, wide);
    row("UTF-8 with BOM, CRLF, no line end after the last line", Encoding::Utf8Bom, "\r\n", false,
        wide);
    row("UTF-16LE with BOM", Encoding::Utf16Le, "\n", true, wide);
    row("UTF-16LE with BOM, CRLF", Encoding::Utf16Le, "\r\n", true, wide);
    row("UTF-16BE with BOM", Encoding::Utf16Be, "\n", true, wide);
    row("UTF-16BE with BOM, CRLF, no line end after the last line", Encoding::Utf16Be, "\r\n",
        false, wide);
}

// Each serial is given back once (the device refused it) and then taken for
// good, until the list holds nothing but its byte order mark.
void TestSnList::consumedToTheEnd() {
    QFETCH(int, encoding);
    QFETCH(QString, eol);
    QFETCH(bool, finalEol);
    QFETCH(QStringList, lines);
    const auto bytesOf = [&](const QStringList &l) {
        return listBytes(l, Encoding(encoding), eol, finalEol);
    };
    QVERIFY(writeFileBytes(path_, bytesOf(lines)));

    SnList list(path_);
    QString error;
    QVERIFY(list.lock(0, &error));
    QVERIFY(!list.advancedBefore());
    QString serial;
    while (!lines.isEmpty()) {
        const QByteArray before = readAll(path_);
        QVERIFY(list.peek(&serial, &error));
        QCOMPARE(serial, lines.first());

        QVERIFY2(list.take(&serial, &error), qPrintable(error));
        QCOMPARE(serial, lines.first());
        QCOMPARE(list.taken(), lines.first());
        QCOMPARE(readAll(path_), bytesOf(lines.mid(1)));
        QCOMPARE(readAll(journal()), lines.first().toUtf8() + '\n');
        QVERIFY(list.advancedBefore());

        QVERIFY2(list.giveBack(&error), qPrintable(error));
        QCOMPARE(readAll(path_), before);
        QCOMPARE(readAll(journal()), QByteArray());
        QVERIFY(list.taken().isEmpty());

        QVERIFY2(list.take(&serial, &error), qPrintable(error));
        QCOMPARE(serial, lines.takeFirst());
        list.consume();
        QVERIFY(list.taken().isEmpty());
        QCOMPARE(readAll(journal()), QByteArray());
        QCOMPARE(readAll(path_), bytesOf(lines));
    }
    QVERIFY(list.peek(&serial, &error));
    QVERIFY(serial.isEmpty());
    QVERIFY(!list.take(&serial, &error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(readAll(path_), bytesOf({}));  // the byte order mark alone
    QVERIFY(list.advancedBefore());
    QVERIFY(!QFileInfo::exists(listTempPath(path_)));
}

// A rewrite that cannot happen (here the temporary file's name is taken by a
// folder, which stops root as well) changes neither the list nor the journal.
void TestSnList::failedRewriteLeavesTheListAlone() {
    const QByteArray content = "A1B2C3D4E5F6\nA1B2C3D4E5F7\n";
    QVERIFY(writeFileBytes(path_, content));
    SnList list(path_);
    QString error, serial;
    QVERIFY(list.lock(0, &error));
    QVERIFY(list.checkWritable(&error));
    QVERIFY(!QFileInfo::exists(listTempPath(path_)));  // the trial copy is gone

    QVERIFY(QDir().mkdir(listTempPath(path_)));
    QVERIFY(!list.checkWritable(&error));
    QVERIFY2(error.contains(QDir::toNativeSeparators(path_)), qPrintable(error));
    QVERIFY(!list.take(&serial, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(list.taken().isEmpty());
    QCOMPARE(readAll(path_), content);
    QCOMPARE(readAll(journal()), QByteArray());
    // Nothing was taken, so the next run has nothing to settle.
    QVERIFY(list.recover().isEmpty());

    // Taken, then the give-back fails: the journal still names the serial.
    QVERIFY(QDir().rmdir(listTempPath(path_)));
    QVERIFY(list.take(&serial, &error));
    QVERIFY(QDir().mkdir(listTempPath(path_)));
    QVERIFY(!list.giveBack(&error));
    QCOMPARE(readAll(path_), QByteArray("A1B2C3D4E5F7\n"));
    QCOMPARE(list.taken(), QStringLiteral("A1B2C3D4E5F6"));
    QCOMPARE(readAll(journal()), QByteArray("A1B2C3D4E5F6\n"));
}

void TestSnList::recover_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("journal");  // "-": none
    QTest::addColumn<bool>("staleTemp");
    QTest::addColumn<QString>("skipped");
    QTest::addColumn<QString>("next");  // what the list hands out afterwards

    const QByteArray two = "A1B2C3D4E5F6\nA1B2C3D4E5F7\n";
    QTest::newRow("never taken from")
        << two << QByteArray("-") << false << QString() << "A1B2C3D4E5F6";
    QTest::newRow("settled") << two << QByteArray() << false << QString() << "A1B2C3D4E5F6";
    // Killed before the list was rewritten: the serial never left the list.
    QTest::newRow("journal names the first serial")
        << two << QByteArray("A1B2C3D4E5F6\n") << false << QString() << "A1B2C3D4E5F6";
    QTest::newRow("journal names the first serial, CRLF list")
        << QByteArray("A1B2C3D4E5F6\r\nA1B2C3D4E5F7\r\n") << QByteArray("A1B2C3D4E5F6\n") << false
        << QString() << "A1B2C3D4E5F6";
    QTest::newRow("journal names the first serial, UTF-16LE list")
        << encode("A1B2C3D4E5F6\nA1B2C3D4E5F7\n", Encoding::Utf16Le) << QByteArray("A1B2C3D4E5F6\n")
        << false << QString() << "A1B2C3D4E5F6";
    QTest::newRow("journal names the first serial, blanks at its ends")
        << QByteArray(" 1B2C3D4E5F \nA1B2C3D4E5F7\n") << QByteArray(" 1B2C3D4E5F \n") << false
        << QString() << " 1B2C3D4E5F ";
    // Killed after the rewrite: the serial may be in a device.
    QTest::newRow("journal names a serial gone from the list")
        << QByteArray("A1B2C3D4E5F7\n") << QByteArray("A1B2C3D4E5F6\n") << false << "A1B2C3D4E5F6"
        << "A1B2C3D4E5F7";
    QTest::newRow("journal names the list's last serial")
        << QByteArray() << QByteArray("A1B2C3D4E5F6\n") << false << "A1B2C3D4E5F6" << QString();
    QTest::newRow("stale temporary file, killed before the rename")
        << two << QByteArray("A1B2C3D4E5F6\n") << true << QString() << "A1B2C3D4E5F6";
    QTest::newRow("stale temporary file, no journal")
        << two << QByteArray("-") << true << QString() << "A1B2C3D4E5F6";
}

void TestSnList::recover() {
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, journal);
    QFETCH(bool, staleTemp);
    QFETCH(QString, skipped);
    QFETCH(QString, next);

    QVERIFY(writeFileBytes(path_, content));
    if (journal != "-")
        QVERIFY(writeFileBytes(this->journal(), journal));
    if (staleTemp)
        QVERIFY(writeFileBytes(listTempPath(path_), withoutFirstLineKeepingBom(content)));

    SnList list(path_);
    QString error;
    QVERIFY(list.lock(0, &error));
    QCOMPARE(list.advancedBefore(), journal != "-");
    QCOMPARE(list.recover(), skipped);
    QCOMPARE(readAll(path_), content);
    QVERIFY(!QFileInfo::exists(listTempPath(path_)));
    if (journal != "-")
        QCOMPARE(readAll(this->journal()), QByteArray());
    // Settled once: a second start reports nothing.
    QCOMPARE(list.recover(), QString());

    QString serial;
    QCOMPARE(list.take(&serial, &error), !next.isEmpty());
    QCOMPARE(serial, next);
}

void TestSnList::lockKeepsASecondHolderOut() {
    QVERIFY(writeFileBytes(path_, "A1B2C3D4E5F6\n"));
    auto first = std::make_unique<SnList>(path_);
    QString error;
    QVERIFY(first->lock(0, &error));
    QVERIFY(first->locked());

    SnList second(path_);
    QVERIFY(!second.lock(200, &error));
    QVERIFY(!second.locked());
    QVERIFY2(error.contains(QDir::toNativeSeparators(path_)), qPrintable(error));
    QVERIFY2(error.contains(QString::number(QCoreApplication::applicationPid())),
             qPrintable(error));

    first.reset();
    QVERIFY2(second.lock(200, &error), qPrintable(error));
    QVERIFY(second.locked());
}

// A holder killed with the lock: the list is not blocked for good.
void TestSnList::lockOfAGoneHolderIsTaken() {
    QVERIFY(writeFileBytes(path_, "A1B2C3D4E5F6\n"));
    // A process id above any the kernel hands out: that holder is not running.
    const QByteArray holder = "1073741823\n" + QCoreApplication::applicationName().toUtf8() + '\n' +
                              QSysInfo::machineHostName().toUtf8() + '\n';
    QVERIFY(writeFileBytes(path_ + QStringLiteral(".lock"), holder));

    SnList list(path_);
    QString error;
    QVERIFY2(list.lock(200, &error), qPrintable(error));
}

// The lock, the journal and the rewrite all belong to the real file: a
// station that names the real path is locked out, and the serial taken is
// gone from the real list, the link staying a link.
void TestSnList::listReachedThroughALink() {
    QVERIFY(QDir(dir_->path()).mkpath("real"));
    const QString real = dir_->filePath("real/serials.txt");
    const QString link = dir_->filePath("serials-link.txt");
    QVERIFY(writeFileBytes(real, "A1B2C3D4E5F6\nA1B2C3D4E5F7\n"));
    QVERIFY(QFile::link(real, link));

    SnList viaLink(link);
    QString error, serial;
    QVERIFY2(viaLink.lock(0, &error), qPrintable(error));
    QVERIFY(QFileInfo::exists(real + ".lock"));
    QVERIFY(!QFileInfo::exists(link + ".lock"));
    SnList direct(real);
    QVERIFY(!direct.lock(0, &error));

    QVERIFY(viaLink.checkWritable(&error));
    QVERIFY(viaLink.take(&serial, &error));
    QCOMPARE(serial, QStringLiteral("A1B2C3D4E5F6"));
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(readAll(real), QByteArray("A1B2C3D4E5F7\n"));
    QCOMPARE(readAll(real + ".taken"), QByteArray("A1B2C3D4E5F6\n"));
    viaLink.consume();
    QVERIFY(viaLink.giveBack(&error));  // nothing taken any more
    QCOMPARE(readAll(link), QByteArray("A1B2C3D4E5F7\n"));
}

void TestSnList::plantedSideFilesAreRefused_data() {
    QTest::addColumn<QString>("side");  // suffix of the list's name
    QTest::addColumn<bool>("fifo");     // else a link to a file outside
    for (const char *side : {".taken", ".lock", ".velquist-new"}) {
        QTest::addRow("%s link", side) << side << false;
        QTest::addRow("%s FIFO", side) << side << true;
    }
}

// A link or FIFO another program left at a side file's name: refused with its
// name before any serial is taken (or, for the temporary copy, which a killed
// run may leave, removed), never followed or waited on.
void TestSnList::plantedSideFilesAreRefused() {
    QFETCH(QString, side);
    QFETCH(bool, fifo);
    QTemporaryDir outside;
    const QString secret = outside.filePath("secret");
    QVERIFY(writeFileBytes(secret, "private\n"));
    const QByteArray content = "A1B2C3D4E5F6\nA1B2C3D4E5F7\n";
    QVERIFY(writeFileBytes(path_, content));
    const QString planted = path_ + side;
    QVERIFY(fifo ? ::mkfifo(QFile::encodeName(planted).constData(), 0666) == 0
                 : QFile::link(secret, planted));

    SnList list(path_);
    QString error;
    const bool usable = list.lock(0, &error) && (list.recover(), list.checkWritable(&error));
    if (side == QLatin1String(".velquist-new")) {
        QVERIFY2(usable, qPrintable(error));
    } else {
        QVERIFY(!usable);
        QVERIFY2(error.contains(planted), qPrintable(error));
    }
    QCOMPARE(readAll(secret), QByteArray("private\n"));
    QCOMPARE(readAll(path_), content);
}

QTEST_GUILESS_MAIN(TestSnList)
#include "tst_snlist.moc"
