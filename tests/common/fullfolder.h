// A folder on a file system with no room left, for the write failures a full
// disk causes: a small tmpfs mounted over a temporary folder and filled. Needs
// the right to mount (root in CI); ok() says whether it is there.
#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#ifdef Q_OS_LINUX
#include <sys/mount.h>
#include <cerrno>
#include <cstring>
#endif

class FullFolder {
public:
    // `files` are created empty before the file system is filled, so that they
    // open but take no byte.
    explicit FullFolder(const QStringList &files = {}) {
#ifdef Q_OS_LINUX
        if (!dir_.isValid())
            return;
        const QByteArray path = QFile::encodeName(dir_.path());
        if (::mount("tmpfs", path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k") != 0) {
            why_ = QString::fromLocal8Bit(strerror(errno));
            return;
        }
        mounted_ = true;
        for (const QString &f : files) {
            QFile empty(filePath(f));
            if (!empty.open(QIODevice::WriteOnly))
                return;
        }
        QFile filler(filePath(QStringLiteral("filler")));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return;
        const QByteArray page(4096, '\0');
        while (filler.write(page) == page.size()) {
        }
        ok_ = true;
#else
        Q_UNUSED(files);
        why_ = QStringLiteral("needs Linux");
#endif
    }
    ~FullFolder() {
#ifdef Q_OS_LINUX
        if (mounted_)
            ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
#endif
    }
    FullFolder(const FullFolder &) = delete;
    FullFolder &operator=(const FullFolder &) = delete;

    bool ok() const {
        return ok_;
    }
    QString why() const {
        return QStringLiteral("cannot mount a full tmpfs here: ") + why_;
    }
    QString filePath(const QString &name) const {
        return dir_.filePath(name);
    }

private:
    QTemporaryDir dir_;
    QString why_;
    bool mounted_ = false;
    bool ok_ = false;
};
