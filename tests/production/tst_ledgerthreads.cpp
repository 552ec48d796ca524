// A ledger's threads end cleanly. Every thread that runs a ledger call keeps
// state of its own (the last statement error among it) until it ends, and a
// ledger's threads end with the ledger: opened, used from several callers at
// once so that each of its threads runs calls, and closed, round after
// round. Built for Windows too and run under wine, where state kept in C++
// thread_local storage once corrupted the heap as those threads ended (hangs
// in free(), page faults in the heap).
#include "production/ledger.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace velquist;

class TestLedgerThreads : public QObject {
    Q_OBJECT

private slots:
    void threadsEndWithTheLedger();
};

void TestLedgerThreads::threadsEndWithTheLedger() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("ledger.db"));
    constexpr int kRounds = 30, kCallers = 4, kCalls = 6;
    for (int round = 0; round < kRounds; ++round) {
        QString error;
        std::unique_ptr<Ledger> ledger = Ledger::open(path, &error);
        QVERIFY2(ledger, qPrintable(error));
        std::atomic<int> failed{0};
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c) {
            callers.emplace_back([&] {
                for (int i = 0; i < kCalls; ++i) {
                    QString why;
                    if (!ledger->ping(&why))
                        ++failed;
                    ledger->status(&why);
                    if (!why.isEmpty())
                        ++failed;
                }
            });
        }
        for (std::thread &t : callers)
            t.join();
        QCOMPARE(failed.load(), 0);
    }
}

QTEST_GUILESS_MAIN(TestLedgerThreads)
#include "tst_ledgerthreads.moc"
