// The firmware package check: size bounds, the one read, the stored CRC
// (low byte first, four bytes from the end), and the import into the store.
//
// Input: the package file itself.
#include "fuzzsupport.h"

#include "hid/logpane.h"
#include "package/packagefile.h"
#include "protocol/fields.h"
#include "protocol/operator.h"

#include <QBuffer>

using namespace velquist;
using namespace velquist::fuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray content(reinterpret_cast<const char *>(data), int(size));

    QBuffer buffer;
    buffer.setData(content);
    buffer.open(QIODevice::ReadOnly);
    const PackageCheck inMemory = checkPackage(buffer);
    if (inMemory.status == PackageStatus::Valid && inMemory.data != content)
        fail("a valid package was not kept whole");
    if (inMemory.status != PackageStatus::Valid && !inMemory.data.isEmpty())
        fail("a refused package kept its data");
    if (inMemory.status != PackageStatus::Valid && packageFailureText(inMemory.status).isEmpty())
        fail("a refused package has no box text");

    // The same bytes from a file, through the import the window and the CLI use.
    ScratchDir dir;
    const QString path = dir.write(QStringLiteral("package.ZKA"), content);
    PackageStore store;
    RecordingOperator op;
    RecordingLogPane pane;
    const PackageStatus imported = importPackageFile(store, op, pane, path);
    if (imported != inMemory.status)
        fail("the file and the in-memory check disagree");
    if ((imported == PackageStatus::Valid) != (store.image().data == content && !content.isEmpty()))
        fail("the store does not hold exactly the valid package");
    return 0;
}
