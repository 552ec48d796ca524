#include "fuzzsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace velquist::fuzz {

namespace {

void dropMessage(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    // A fatal message still has to end the run, and say why.
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "qFatal: %s\n", qPrintable(text));
        std::abort();
    }
}

}  // namespace

void silenceQt() { qInstallMessageHandler(dropMessage); }

QByteArray ByteReader::bytes(size_t n)
{
    n = qMin(n, remaining());
    const QByteArray out(reinterpret_cast<const char *>(data_ + pos_), int(n));
    pos_ += n;
    return out;
}

ScratchDir::ScratchDir()
{
    // The same folder on every run of one process (the pid keeps parallel
    // jobs apart): QSettings keeps an object per file name it has seen, so a
    // new name per run would grow that cache, and libFuzzer would take every
    // run for a leak and check it, which costs more than the run.
    path_ = QDir::tempPath() + QStringLiteral("/velquist-fuzz-%1").arg(getpid());
    QDir(path_).removeRecursively();
    if (!QDir().mkpath(path_))
        fail("cannot create the scratch folder");
}

ScratchDir::~ScratchDir() { QDir(path_).removeRecursively(); }

QString ScratchDir::write(const QString &name, const QByteArray &content) const
{
    const QString path = file(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size()
        || !f.flush())
        fail("cannot write the input file");
    // QSettings skips reading a file again when its size and modification
    // time (in milliseconds) are what it saw last time, and runs are a few
    // milliseconds apart: every file written here gets a time of its own
    // (after the flush, which would set it to now again).
    static qint64 stamp = 1000000000000;
    stamp += 1000;
    if (!f.setFileTime(QDateTime::fromMSecsSinceEpoch(stamp), QFileDevice::FileModificationTime))
        fail("cannot set the input file's time");
    return path;
}

void fail(const char *what)
{
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

}  // namespace velquist::fuzz
