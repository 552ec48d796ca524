// What every fuzz target shares: a quiet Qt message handler (the operations
// trace with qDebug, which would drown libFuzzer's own output and slow every
// run), a front-to-back reader over the input, and a scratch folder for targets
// that have to put the input into a file.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace velquist::fuzz {

// Drops Qt's debug and warning output; call from LLVMFuzzerInitialize.
void silenceQt();

// Reads the input from the front. Past the end every byte reads as 0, so a
// short input means "the usual": hand-written seeds stay short.
class ByteReader {
public:
    ByteReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool atEnd() const { return pos_ >= size_; }
    size_t remaining() const { return atEnd() ? 0 : size_ - pos_; }
    uint8_t byte() { return atEnd() ? 0 : data_[pos_++]; }
    quint16 word()  // high byte first
    {
        const quint16 high = byte();
        return quint16(high << 8 | byte());
    }
    // Up to `n` bytes, fewer at the end of the input.
    QByteArray bytes(size_t n);
    QByteArray rest() { return bytes(remaining()); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// An empty folder for one run, under QDir::tempPath() (the fuzz tests point
// TMPDIR at a RAM-backed folder where there is one), emptied again when the
// object goes away. One ScratchDir at a time.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const QString &path() const { return path_; }
    QString file(const QString &name) const { return path_ + QLatin1Char('/') + name; }
    // Creates or replaces <dir>/<name>; aborts when it cannot, since a harness
    // that silently tests nothing is worse than one that stops.
    QString write(const QString &name, const QByteArray &content) const;

private:
    QString path_;
};

// Reports a broken invariant the way a sanitizer would: message, then abort,
// so libFuzzer saves the input.
[[noreturn]] void fail(const char *what);

}  // namespace velquist::fuzz
