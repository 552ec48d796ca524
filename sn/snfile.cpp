#include "sn/snfile.h"

#include "sn/snlist.h"
#include "sn/snwrite.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

#include <cstring>

#ifdef Q_OS_UNIX
#include <unistd.h>
#include <cerrno>
#endif

namespace velquist {

namespace {

const QString kOpenTitle = QStringLiteral("Open SN File");

void showOpenError(Operator &op) {
    op.warning(kOpenTitle, QStringLiteral("An error when opening SN file!"));
}

void refuseSize(Operator &op, SnListView &view) {
    op.warning(kOpenTitle, QStringLiteral("File size is not right! [16bytes~1Mbytes]"));
    view.filePath.setText(QString());
    if (view.replaceLog)
        view.replaceLog(QStringLiteral("【Warning】User file format is error!"));
    view.pane.append(QStringLiteral("You can reference this format:"));
    view.pane.append(QStringLiteral("00112233445566778899AABBCCDDEEFF\n"));
    view.pane.append(QStringLiteral("Please Reload SN File!"));
}

bool replaceContent(const QString &path, const QByteArray &content, QString *error) {
    QString reason;
    if (replaceFileContent(path, content, &reason))
        return true;
    if (error)
        *error = reason;
    return false;
}

// Whether the list has a second line, and its text as the list is loaded
// (QTextStream: the byte order mark picks the encoding, "\r\n" and a final
// "\r" are line ends). Only the first two lines are decoded: in a list
// without a UTF-16 or UTF-32 mark a line feed byte ends a line and occurs
// nowhere else, so the stream gets just the bytes up to the second one.
bool readSecondLine(const QByteArray &content, QString *second) {
    const auto starts = [&](const char *mark, int n) {
        return content.size() >= n && memcmp(content.constData(), mark, size_t(n)) == 0;
    };
    const bool wide =
        starts("\xFE\xFF", 2) || starts("\xFF\xFE", 2) || starts("\x00\x00\xFE\xFF", 4);
    QByteArray head = content;
    if (!wide) {
        const int first = content.indexOf('\n');
        const int end = first < 0 ? -1 : content.indexOf('\n', first + 1);
        if (end >= 0)
            head = QByteArray::fromRawData(content.constData(), end + 1);
    }
    QTextStream stream(head);
    stream.setCodec("UTF-8");
    if (stream.atEnd())
        return false;
    stream.readLine();
    if (stream.atEnd())
        return false;
    *second = stream.readLine();
    return true;
}

// The list without its first line, byte order mark kept, as bytes that point
// into `content`: the mark is moved up to just before the second line, so a
// 1 MiB list is written out without first being copied twice.
QByteArray restInPlace(QByteArray &content) {
    const FirstLine first = findFirstLine(content);
    int start = first.end;
    if (first.bomBytes > 0) {
        start -= first.bomBytes;
        char *bytes = content.data();
        memmove(bytes + start, bytes, size_t(first.bomBytes));
    }
    return QByteArray::fromRawData(content.constData() + start, content.size() - start);
}

}  // namespace

SnLoadResult loadSnFile(Operator &op, SnListView &view, int snLength) {
    const QString path = op.openFileNameIn(QDir::currentPath(), QStringLiteral("Open File"),
                                           QStringLiteral("txt(*.txt)"));
    if (path.isEmpty())
        return SnLoadResult::Cancelled;
    return loadSnFileAt(path, op, view, snLength);
}

SnLoadResult loadSnFileAt(const QString &path, Operator &op, SnListView &view, int snLength,
                          int *lineCount, bool checkMinimum) {
    QFile file(path);
    // A FIFO or a device would block the open or never end.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        showOpenError(op);
        return SnLoadResult::OpenFailed;
    }
    view.filePath.setText(path);
    view.pane.append(path);

    const qint64 size = file.size();
    qDebug("SN filesize=%d", int(size));
    if ((checkMinimum && size < kSnFileMinBytes) || size > kSnFileMaxBytes) {
        refuseSize(op, view);
        return SnLoadResult::BadSize;
    }

    file.seek(0);
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    qDebug("%d", snLength);
    int lines = 0;
    while (!stream.atEnd()) {
        const QString line = stream.readLine();
        // A character beyond Latin-1 cannot go into the device's one byte per
        // character; it is refused here, not written as "?".
        if (line.size() != snLength || !unwritableSerialCharacters(line).isEmpty()) {
            view.pane.append(line);
            view.filePath.setText(QString());
            view.pane.append(QStringLiteral("[Warning] The data format is illegal."));
            return SnLoadResult::BadLine;
        }
        if (lines == 0)
            view.serial.setText(line);
        ++lines;
    }
    view.pane.append(QStringLiteral("Valid SN line number : %1").arg(lines));
    view.pane.append(QStringLiteral("Load SN File Success!"));
    qDebug("SN File OK");
    if (lineCount)
        *lineCount = lines;
    return SnLoadResult::Loaded;
}

SnAdvanceResult advanceSnFile(const QString &path, Operator &op, LogPane &pane, TextField &serial) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        showOpenError(op);
        return SnAdvanceResult::OpenFailed;
    }
    QByteArray content = file.readAll();
    file.close();

    QString second;
    const bool hasSecond = readSecondLine(content, &second);

    // The used serial is already in a device: if the file cannot lose it, the
    // field must not offer the next one either, or a later advance would skip
    // the wrong line. The operator has to sort out the file first.
    QString error;
    if (!replaceContent(path, restInPlace(content), &error)) {
        serial.setText(QString());
        const QString text = QStringLiteral(
                                 "Could not remove the used serial from the SN file (%1). "
                                 "The file is unchanged and its first line is already written.")
                                 .arg(error);
        pane.append(text);
        op.critical(kOpenTitle, text);
        return SnAdvanceResult::RewriteFailed;
    }

    if (!hasSecond) {
        serial.setText(QString());
        return SnAdvanceResult::Emptied;
    }
    serial.setText(second);
    pane.append(QStringLiteral("Delete one line ok!"));
    return SnAdvanceResult::Advanced;
}

QByteArray withoutFirstLine(const QByteArray &content) {
    // A blank first line is a line too: only it goes, not the whole list.
    return withoutFirstLineKeepingBom(content);
}

bool deleteFirstLine(const QString &path, QString *error) {
    // A file that cannot be read is left alone rather than rewritten empty.
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        if (error)
            *error = in.errorString();
        return false;
    }
    QByteArray content = in.readAll();
    in.close();
    return replaceContent(path, restInPlace(content), error);
}

}  // namespace velquist
