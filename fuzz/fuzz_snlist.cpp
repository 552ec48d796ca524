// The SN list file: the load's size and line checks, then the advance after
// each write (the next serial shown, the used line removed on disk) until the
// list is used up.
//
// Input: the SN length byte, then the list file to the end.
#include "fuzzsupport.h"

#include "protocol/fields.h"
#include "protocol/operator.h"
#include "sn/snfile.h"

#include <QFile>

using namespace velquist;
using namespace velquist::fuzz;

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        fail("the list file disappeared");
    return f.readAll();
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

    // One advance per loaded line; each must leave a shorter file behind, or
    // the list would hand out the same serial again.
    QByteArray before = content;
    for (int i = 0; i < lines && i < 64; ++i) {
        const SnAdvanceResult r = advanceSnFile(path, op, pane, serial);
        if (r != SnAdvanceResult::Advanced && r != SnAdvanceResult::Emptied)
            fail("advancing a loaded list failed");
        const QByteArray after = readAll(path);
        if (after.size() >= before.size())
            fail("advancing did not shorten the list");
        if (r == SnAdvanceResult::Emptied)
            break;
        before = after;
    }
    return 0;
}
