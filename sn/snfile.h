// The SN list file: one serial per line, the first line is the next one to
// write. Loading checks size and line lengths; after each successful write the
// used line is removed from the file on disk, which is the only record of
// which serials are still unused.
#pragma once

#include "hid/logpane.h"
#include "protocol/fields.h"
#include "protocol/operator.h"

#include <QByteArray>
#include <QString>
#include <functional>

namespace velquist {

constexpr qint64 kSnFileMinBytes = 16;
constexpr qint64 kSnFileMaxBytes = 0x100000;

// What the list file shows and edits on the window's parameter page.
struct SnListView {
    LogPane &pane;        // textEdit
    TextField &filePath;  // lineEdit_SNFile: empty = no list file in use
    TextField &serial;    // lineEdit_5
    // Replaces the pane's whole content with one line (cursor at the end).
    std::function<void(const QString &line)> replaceLog;
};

enum class SnLoadResult { Cancelled, OpenFailed, BadSize, BadLine, Loaded };

// Asks for a file ("Open File", "txt(*.txt)") and loads it.
SnLoadResult loadSnFile(Operator &op, SnListView &view, int snLength);
// Loads `path` without asking; `lineCount` gets the number of valid lines.
// `checkMinimum` off skips the lower size bound, for a list that Velquist has
// already shortened (its last serial may need fewer than 16 bytes).
SnLoadResult loadSnFileAt(const QString &path, Operator &op, SnListView &view, int snLength,
                          int *lineCount = nullptr, bool checkMinimum = true);

enum class SnAdvanceResult {
    OpenFailed,     // nothing changed
    Advanced,       // the next serial is shown, "Delete one line ok!" logged
    Emptied,        // the file held at most one line and is now empty
    RewriteFailed,  // the file is as it was; the serial field is cleared
};

// After a successful write: shows the file's second line in `serial` (cleared
// when there is none) and removes the first line from the file.
SnAdvanceResult advanceSnFile(const QString &path, Operator &op, LogPane &pane, TextField &serial);

// The bytes after the first line feed (UTF-16 lists by their code units), the
// byte order mark kept; empty when there is none.
QByteArray withoutFirstLine(const QByteArray &content);

// Rewrites `path` without its first line. The new content goes to a temporary
// file in the same folder that replaces the original only once it is on disk,
// so a crash or a full disk leaves either the old or the new list, never a
// truncated one. False (and *error) when the file was left as it was, which
// includes a file that cannot be read: it is not rewritten as empty.
bool deleteFirstLine(const QString &path, QString *error = nullptr);

}  // namespace velquist
