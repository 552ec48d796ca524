// The Windows backend and entry point on a real Windows API (wine in CI):
// the HID class GUID the path rule writes out, an enumeration of the present
// devices, and the command line reaching main() as UTF-8.
#include "hid/interfaces.h"
#include "hid/windows/windowsbackend.h"
#include "hid/windows/winentry.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

#include <cstdio>

// clang-format off
#include <windows.h>
extern "C" {
#include <hidsdi.h>
}
// clang-format on

using namespace velquist;

namespace {

int seenArgc = -1;
std::vector<std::string> seenArgv;
bool seenNullAfterLast = false;

int recordArguments(int argc, char **argv) {
    seenArgc = argc;
    seenArgv.assign(argv, argv + argc);
    seenNullAfterLast = argv[argc] == nullptr;
    return 42;
}

}  // namespace

class TestWindowsBackend : public QObject {
    Q_OBJECT

private slots:
    void pathCarriesTheHidClassGuid();
    void enumeratesPresentDevices();
    void commandLineAsUtf8_data();
    void commandLineAsUtf8();
    void entryCallsMainWithTheProcessArguments();
    void interfaceLockHasOneHolderOnTheMachine();
};

namespace {

const QString kLockedPath = QStringLiteral(
    "\\\\?\\HID#VID_8888&PID_1234&MI_00#7&51D0C0DE&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");

// The second program of the test: this executable again, holding the lock
// of the path it is given until it is killed.
int holdLock(const QString &path) {
    QString holder;
    if (!takeInterfaceLock(path, &holder))
        return 1;
    std::printf("held\n");
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}

}  // namespace

void TestWindowsBackend::pathCarriesTheHidClassGuid() {
    GUID guid;
    HidD_GetHidGuid(&guid);
    wchar_t text[64] = {};
    QVERIFY(StringFromGUID2(guid, text, 64) > 0);
    const QString braced = QString::fromWCharArray(text).toLower();
    QCOMPARE(braced, QStringLiteral("{4d1e55b2-f16f-11cf-88cb-001111000030}"));
    QVERIFY(interfacePathFromInstanceId(QStringLiteral("HID\\X\\1")).endsWith(braced));
}

// What the system lists depends on the machine (wine shows what its bus
// drivers found); each entry must be complete and openable as it was listed.
void TestWindowsBackend::enumeratesPresentDevices() {
    std::unique_ptr<HidBackend> backend = createWindowsBackend();
    const QList<HidInterfaceInfo> first = backend->enumerate();
    qInfo("%d HID interface(s) present", int(first.size()));
    for (const HidInterfaceInfo &info : first) {
        qInfo("%s usage page %04x usage %04x %s", qPrintable(info.instanceId), info.usagePage,
              info.usage, qPrintable(kindName(classifyInterface(info))));
        QVERIFY(!info.instanceId.isEmpty());
        QCOMPARE(info.path, interfacePathFromInstanceId(info.instanceId));
        std::unique_ptr<HidHandle> handle = backend->open(info);
        QVERIFY2(handle, qPrintable(info.path));
    }
    // A second scan finds the same devices afresh, in the same order.
    const QList<HidInterfaceInfo> second = backend->enumerate();
    QCOMPARE(second.size(), first.size());
    for (int i = 0; i < first.size(); ++i)
        QCOMPARE(second.at(i).path, first.at(i).path);

    HidInterfaceInfo missing;
    missing.instanceId = QStringLiteral("HID\\VID_8888&PID_1234\\0&NOT&PRESENT");
    missing.path = interfacePathFromInstanceId(missing.instanceId);
    QVERIFY(!backend->open(missing));
}

void TestWindowsBackend::commandLineAsUtf8_data() {
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("plain") << "velquist-cli.exe status"
                           << QStringList{"velquist-cli.exe", "status"};
    QTest::newRow("quoted, with blanks")
        << R"("C:\Program Files\velquist-cli.exe" bt-name "a b")"
        << QStringList{"C:\\Program Files\\velquist-cli.exe", "bt-name", "a b"};
    QTest::newRow("Chinese name") << QString::fromUtf8("velquist-cli.exe bt-name 蓝牙耳机")
                                  << QStringList{"velquist-cli.exe", "bt-name",
                                                 QString::fromUtf8("蓝牙耳机")};
    QTest::newRow("outside the BMP and Latin-1")
        << QString::fromUtf8("p.exe \"é ü\" \U0001F600")
        << QStringList{"p.exe", QString::fromUtf8("é ü"), QString::fromUtf8("\U0001F600")};
    QTest::newRow("escaped quote") << R"(p.exe a\"b "")" << QStringList{"p.exe", "a\"b", ""};
}

void TestWindowsBackend::commandLineAsUtf8() {
    QFETCH(QString, commandLine);
    QFETCH(QStringList, arguments);

    std::vector<std::string> got;
    QVERIFY(utf8Arguments(reinterpret_cast<const wchar_t *>(commandLine.utf16()), &got));
    QStringList decoded;
    for (const std::string &argument : got)
        decoded << QString::fromUtf8(argument.data(), int(argument.size()));
    QCOMPARE(decoded, arguments);
}

void TestWindowsBackend::entryCallsMainWithTheProcessArguments() {
    QCOMPARE(runWithUtf8Arguments(recordArguments), 42);
    QVERIFY(seenNullAfterLast);
    QCOMPARE(seenArgc, QCoreApplication::arguments().size());
    for (int i = 1; i < seenArgc; ++i)
        QCOMPARE(QString::fromStdString(seenArgv.at(size_t(i))),
                 QCoreApplication::arguments().at(i));
    QVERIFY(QString::fromStdString(seenArgv.at(0))
                .endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive));
}

// An interface taken by another process (this test's second program) is
// refused with its name and process; when that process is killed, the
// system lets go of it. Within one process a second take is refused too, and
// a released lock leaves no file behind.
void TestWindowsBackend::interfaceLockHasOneHolderOnTheMachine() {
    QProcess other;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELQUIST_HOLD_LOCK"), kLockedPath);
    other.setProcessEnvironment(env);
    other.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(other.waitForReadyRead(60000));
    QCOMPARE(other.readLine().trimmed(), QByteArray("held"));
    QString holder;
    QVERIFY(!takeInterfaceLock(kLockedPath, &holder));
    QCOMPARE(holder, QStringLiteral("tst_windowsbackend (process %1)").arg(other.processId()));
    // The path in other letters is the same interface.
    QVERIFY(!takeInterfaceLock(kLockedPath.toLower(), &holder));
    other.kill();
    QVERIFY(other.waitForFinished(60000));
    void *mine = takeInterfaceLock(kLockedPath, &holder);
    QVERIFY(mine);

    QVERIFY(!takeInterfaceLock(kLockedPath, &holder));
    QCOMPARE(holder, QStringLiteral("tst_windowsbackend (process %1)").arg(GetCurrentProcessId()));
    releaseInterfaceLock(mine);
    mine = takeInterfaceLock(kLockedPath, &holder);
    QVERIFY(mine);
    releaseInterfaceLock(mine);
    QCOMPARE(QDir(interfaceLockFolder()).entryList(QDir::Files), QStringList());
}

int main(int argc, char **argv) {
    const QString held = qEnvironmentVariable("VELQUIST_HOLD_LOCK");
    if (!held.isEmpty())
        return holdLock(held);
    QCoreApplication app(argc, argv);
    TestWindowsBackend test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_windowsbackend.moc"
