// The two settings files read at start: ZKAssistant.ini (language) and
// ZK_SN.ini (SN offset and length through QSettings), and the text rules that
// turn their values into bytes.
//
// Input: one flags byte (bit 0: no ZKAssistant.ini, bit 1: no ZK_SN.ini, so
// that the default is created and read back), a length byte and that many
// bytes of ZKAssistant.ini, then ZK_SN.ini to the end.
#include "fuzzsupport.h"

#include "settings/settingsfiles.h"

using namespace velquist;
using namespace velquist::fuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteReader in(data, size);
    const quint8 flags = in.byte();
    const QByteArray language = in.bytes(in.byte());
    const QByteArray snSettings = in.rest();

    ScratchDir dir;
    if (!(flags & 0x01))
        dir.write(QString::fromLatin1(kLanguageFileName), language);
    if (!(flags & 0x02))
        dir.write(QString::fromLatin1(kSnSettingsFileName), snSettings);

    readEnglishUi(dir.path());
    createSnSettingsFileIfMissing(dir.path());
    const SnSettings s = readSnSettings(dir.path());

    if (!s.fileFound)
        fail("ZK_SN.ini exists but was not found");
    if (s.offset.size() != 4)
        fail("the SN offset is not four bytes");
    if (s.length < 0)
        fail("negative SN length");
    if ((flags & 0x02) && (!s.hasOffset || s.offset != QByteArray::fromHex("1FE00000")
                           || s.length != 12))
        fail("the created default does not read back as offset 1FE000, length 12");

    // The rules on their own, with text no INI parser would hand over.
    const QString text = QString::fromUtf8(language);
    for (int count : {0, 1, 4, 9}) {
        if (hexBytePairs(text, count).size() != count)
            fail("hexBytePairs returned another count of bytes");
    }
    if (snOffsetFromText(text).size() != 4)
        fail("snOffsetFromText did not return four bytes");
    if (snLengthFromText(text) < 0)
        fail("snLengthFromText returned a negative length");
    return 0;
}
