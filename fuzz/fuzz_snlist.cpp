// The SN list file: the load's size and line checks; the list as the writes
// hand it out (lock, recover, take before a write, give back after a refusal,
// a run killed between take and settle); and the advance of the window's list
// field, until the list is used up.
//
// Input: the SN length byte, one byte of outcomes (bit i: the device refused
// the i-th serial taken, which ends the run; bit 7: a later run is killed
// between taking a serial and settling it), then
// the list file to the end.
#include "fuzzsupport.h"

#include "protocol/fields.h"
#include "protocol/operator.h"
#include "sn/snfile.h"
#include "sn/snlist.h"

#include <QFile>

using namespace velquist;
using namespace velquist::fuzz;

namespace {

constexpr int kMaxTakes = 7;

QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        fail("the list file disappeared");
    return f.readAll();
}

// Takes serials as the writes do; each must come out of the file before it
// could go to a device, and a refused one must be first again afterwards.
void takeAndSettle(const QString &path, int lines, quint8 outcomes)
{
    SnList list(path);
    QString error;
    if (!list.lock(0, &error))
        fail("a fresh list cannot be locked");
    if (!list.recover().isEmpty())
        fail("a list nobody took from reports a pending serial");
    if (!list.checkWritable(&error))
        fail("a list in a writable folder is reported unwritable");
    for (int i = 0; i < lines && i < kMaxTakes; ++i) {
        const QByteArray before = readAll(path);
        QString next;
        if (!list.peek(&next, &error))
            fail("peek failed on a loaded list");
        QString serial;
        if (!list.take(&serial, &error))
            fail("take failed on a list that still has lines");
        if (serial != next)
            fail("take handed out another serial than peek showed");
        if (readAll(path).size() >= before.size())
            fail("the taken serial is still in the file");
        if (outcomes & (1u << i)) {
            if (!list.giveBack(&error))
                fail("giving a refused serial back failed");
            // An empty line is no serial: nothing marks it taken.
            if (!serial.isEmpty() && readAll(path) != before)
                fail("the list after a refusal is not the list before the take");
            return;
        }
        list.consume();
    }
}

// A run that took a serial and died before settling it: the next run must
// hear of it, unless the same serial is first in the list again anyway.
void recoverAfterKill(const QString &path)
{
    QString serial;
    QString nowFirst;
    {
        SnList list(path);
        QString error;
        if (!list.lock(0, &error) || !list.take(&serial, &error))
            return;
        list.peek(&nowFirst, &error);
    }
    SnList next(path);
    QString error;
    if (!next.lock(0, &error))
        fail("the lock of a dead run is not released");
    const QString pending = next.recover();
    if (!serial.isEmpty() && nowFirst != serial && pending != serial)
        fail("the serial taken by a killed run is not reported");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteReader in(data, size);
    const int snLength = in.byte();
    const quint8 outcomes = in.byte();
    const QByteArray content = in.rest();

    ScratchDir dir;
    const QString path = dir.write(QStringLiteral("sn.txt"), content);

    RecordingOperator op;
    RecordingLogPane pane;
    ValueField filePath;
    ValueField serial;
    QString replaced;
    SnListView view{pane, filePath, serial, [&](const QString &line) { replaced = line; }};
    int lines = 0;
    if (loadSnFileAt(path, op, view, snLength, &lines) != SnLoadResult::Loaded)
        return 0;
    if (lines > 0 && serial.value.size() != snLength)
        fail("the serial shown after a load has another length than the setting");

    const QByteArray kept = withoutFirstLineKeepingBom(content);
    if (kept.size() > content.size())
        fail("removing the first line made the list longer");

    takeAndSettle(path, lines, outcomes);
    if (outcomes & 0x80)
        recoverAfterKill(path);

    // The window's advance, on the list as loaded: one per line, each leaving
    // a shorter file behind, or the same serial would be offered again.
    const QString fresh = dir.write(QStringLiteral("window.txt"), content);
    QByteArray before = content;
    for (int i = 0; i < lines && i < 64; ++i) {
        const SnAdvanceResult r = advanceSnFile(fresh, op, pane, serial);
        if (r != SnAdvanceResult::Advanced && r != SnAdvanceResult::Emptied)
            fail("advancing a loaded list failed");
        const QByteArray after = readAll(fresh);
        if (after.size() >= before.size())
            fail("advancing did not shorten the list");
        if (r == SnAdvanceResult::Emptied)
            break;
        before = after;
    }
    return 0;
}
