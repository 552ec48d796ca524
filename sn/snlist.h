// The SN list as the writes hand it out: locked while a program takes serials
// from it, each serial taken out of the file (and the file synced) before it
// goes to a device, put back first when the device refused it, and never
// handed out twice, also when a program is killed half-way.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

namespace velquist {

// How a list file is written; rewrites keep it, byte order mark included.
enum class TextEncoding { Utf8, Utf8Bom, Utf16Le, Utf16Be };

// Where the first line of a list's bytes lies.
struct FirstLine {
    TextEncoding encoding = TextEncoding::Utf8;
    int bomBytes = 0;
    int end = 0;         // offset just past its line feed (or the end of the file)
    QString text;        // without its line end
    bool empty = false;  // nothing after the byte order mark
};
FirstLine findFirstLine(const QByteArray &content);
// The content without its first line; the byte order mark stays.
QByteArray withoutFirstLineKeepingBom(const QByteArray &content);

// Replaces `path` with `content`: a fixed temporary file beside it, created
// exclusively, synced, given the original's mode and owner, renamed over it,
// and the folder synced. A list reached through a link of the running user's
// own changes its real file. False (and *error) when the file was left as it
// was.
bool replaceFileContent(const QString &path, const QByteArray &content, QString *error);
// The temporary file replaceFileContent uses for `path`.
QString listTempPath(const QString &path);

constexpr int kSnListLockWaitMs = 5000;

class SnList {
public:
    explicit SnList(const QString &path);
    ~SnList();
    SnList(const SnList &) = delete;
    SnList &operator=(const SnList &) = delete;

    QString path() const { return path_; }

    // Locks the list against every other program that writes from it (the
    // lock is a file beside the list), waiting up to `waitMs`. A list reached
    // through a link is locked, and from then on written, at its real path.
    bool lock(int waitMs, QString *error);
    bool locked() const;

    // With the lock: removes a temporary file that a killed run left, and
    // settles a serial that such a run had taken. Returns that serial when it
    // may have reached a device (it is not handed out again), else empty.
    QString recover();
    // True once a program has taken a serial from this list: it may then hold
    // fewer bytes than a list is loaded with.
    bool advancedBefore() const;

    // With the lock: whether the list can be rewritten at all (the file and
    // its folder writable, room for a copy, no link or FIFO at the names of
    // its side files), before any device is contacted.
    bool checkWritable(QString *error) const;

    // The next serial without taking it; empty when the list is empty.
    bool peek(QString *serial, QString *error) const;
    // Takes the first serial out of the file. False when the list is empty
    // (*error empty) or cannot be updated (*error says why).
    bool take(QString *serial, QString *error);
    // The taken serial did not reach the device: it is first in the list again.
    bool giveBack(QString *error);
    // The taken serial is in a device, or may be: it is gone for good.
    void consume();
    // Puts `serial` first in the list again, in the list's own encoding, for
    // callers that hold several serials taken at once (the station).
    bool putBack(const QString &serial, QString *error);
    QString taken() const { return taken_; }

private:
    bool readList(QByteArray *content, QString *error) const;
    bool writeJournal(const QString &serial, QString *error) const;
    QString journalPath() const;

    struct Lock;
    QString path_;
    std::unique_ptr<Lock> lock_;
    QString taken_;
    QByteArray takenLine_;  // the bytes of the taken line, line end included
};

}  // namespace velquist
