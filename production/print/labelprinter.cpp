// The label printer's thread and its three outputs.
#include "production/print/labelprinter.h"

#include "production/print/labelimage.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QSaveFile>
#include <QTcpSocket>
#include <chrono>

namespace velquist {

namespace {

// What a ZPL printer's host status (~HS) says is wrong: its three strings,
// each between STX and ETX; empty when it can print.
QString zplStatusProblem(const QList<QByteArray> &strings) {
    // Only the first two strings are read: paper and pause from the first, head and ribbon from
    // the second. Too few strings or fields count as a problem, so a device that answers something
    // else gets no label.
    if (strings.size() < 2)
        return QStringLiteral("its status answer is not a ZPL printer's");
    const QList<QByteArray> one = strings[0].split(','), two = strings[1].split(',');
    if (one.size() < 3 || two.size() < 4)
        return QStringLiteral("its status answer is not a ZPL printer's");
    // Problems are gathered, not cut off at the first: a first string starting "030,1,1" gives
    // "paper out, paused".
    QStringList wrong;
    if (one[1].trimmed() == "1")
        wrong << QStringLiteral("paper out");
    if (one[2].trimmed() == "1")
        wrong << QStringLiteral("paused");
    if (two[2].trimmed() == "1")
        wrong << QStringLiteral("head open");
    if (two[3].trimmed() == "1")
        wrong << QStringLiteral("ribbon out");
    return wrong.join(QStringLiteral(", "));
}

}  // namespace

// An unset or non-numeric variable reads as 0 and leaves both times as they were.
LabelPrinter::LabelPrinter(const LabelJob &label) : label_(label) {
    // Tests: a printer that answers or fails sooner.
    if (const int ms = qEnvironmentVariableIntValue("VELQUIST_LABEL_TIMEOUT_MS")) {
        timeoutMs = ms;
        retryMs = ms;
    }
    // Started last, when the members exist and both times are set, since run() uses them from its
    // own thread.
    thread_ = std::thread([this] { run(); });
}

// A std::thread destroyed while still joinable ends the program, so the destructor has to go
// through stop().
LabelPrinter::~LabelPrinter() {
    stop();
}

// Returns at once; the outcome comes later through `done`. A new request does not shorten the
// pause after a failure, it queues behind the failed one.
void LabelPrinter::print(const LabelRequest &request) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_ << request;
    }
    wake_.notify_all();
}

// Includes the label being printed, which leaves the queue only once it has succeeded.
QList<LabelRequest> LabelPrinter::waiting() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return queue_;
}

// Waits for an attempt under way, which is not interrupted. Requests not printed stay in the
// queue, where waiting() still shows them. May be called twice, but not from `done`, which runs on
// the thread being joined.
void LabelPrinter::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// True only when the queue has emptied. It gives up early when the first label has failed, and
// that flag stays set until a retry succeeds, so calls made meanwhile return false without
// waiting.
bool LabelPrinter::settle(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms),
                   [&] { return queue_.isEmpty() || headFailed_ || stopping_; });
    return queue_.isEmpty();
}

void LabelPrinter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Stopping wins over a filled queue: no further label is begun after stop().
        wake_.wait(lock, [&] { return stopping_ || !queue_.isEmpty(); });
        if (stopping_)
            return;
        // A copy, because print() may append to the queue and move its elements while the mutex is
        // free.
        const LabelRequest head = queue_.first();
        // Printing can take seconds, so it runs unlocked and print() and waiting() are not held
        // up.
        lock.unlock();
        QString file;
        const QString why = printNow(head, &file);
        lock.lock();
        LabelOutcome outcome;
        outcome.request = head;
        outcome.file = file;
        // Must be worked out before headFailed_ changes below. A label that fails three times and
        // then prints is told twice: the first failure and the success.
        const bool tell = why.isEmpty() || !headFailed_;
        if (why.isEmpty()) {
            // Still the request just printed: print() only appends, and nothing but this thread
            // removes.
            queue_.removeFirst();
            headFailed_ = false;
            outcome.printed = true;
        } else {
            headFailed_ = true;
            outcome.reason = why;
        }
        // Counts the labels behind this one. With 3 queued, a success has already left 2, and a
        // failure gives 3 - 1 = 2.
        outcome.waiting = queue_.size() - (outcome.printed ? 0 : 1);
        if (tell && done) {
            // Unlocked, so `done` may itself call print() or waiting(). It runs on this thread,
            // and should be set before the first print().
            lock.unlock();
            done(outcome);
            lock.lock();
        }
        // Wakes settle(), which waits on the same condition as this thread.
        wake_.notify_all();
        if (!why.isEmpty())
            wake_.wait_for(lock, std::chrono::milliseconds(retryMs), [&] { return stopping_; });
    }
}

// The outputs share one convention: an empty string means done, anything else is the reason. Only
// toFile() sets `file`.
QString LabelPrinter::printNow(const LabelRequest &request, QString *file) {
    switch (label_.output) {
        case LabelJob::Output::System:
            return toSystemPrinter(request);
        case LabelJob::Output::Zpl:
            return toZpl(request);
        case LabelJob::Output::File:
            return toFile(request, file);
        case LabelJob::Output::None:
            break;
    }
    return QStringLiteral("the job prints no labels");
}

QString LabelPrinter::toSystemPrinter(const LabelRequest &r) {
    const QPrinterInfo info = label_.target.isEmpty() ? QPrinterInfo::defaultPrinter()
                                                      : QPrinterInfo::printerInfo(label_.target);
    const QString name =
        label_.target.isEmpty() ? QStringLiteral("(the default printer)") : label_.target;
    if (info.isNull())
        return QStringLiteral("there is no printer %1").arg(name);
    if (info.state() == QPrinter::Error || info.state() == QPrinter::Aborted)
        return QStringLiteral("the printer %1 is stopped or reports an error").arg(name);
    QPrinter printer(info, QPrinter::HighResolution);
    printer.setDocName(QStringLiteral("velquist label %1").arg(r.unit));
    // An exact match keeps the label's own measures instead of taking a standard size that is
    // merely close.
    printer.setPageSize(QPageSize(QSizeF(label_.widthMm, label_.heightMm), QPageSize::Millimeter,
                                  QStringLiteral("Velquist label"), QPageSize::ExactMatch));
    printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
    // Puts the origin at the paper's corner, not at that of the printable area, to agree with the
    // window set below.
    printer.setFullPage(true);
    printer.setResolution(label_.dpi);
    QPainter p;
    if (!p.begin(&printer))
        return QStringLiteral("the printer %1 cannot be used").arg(name);
    // paintLabel() draws in label dots; window and viewport stretch these over the whole paper,
    // whatever resolution the device works at.
    p.setWindow(QRect(QPoint(0, 0), labelDots(label_)));
    p.setViewport(printer.paperRect(QPrinter::DevicePixel).toRect());
    const QString why = paintLabel(p, label_, r.fields);
    if (!why.isEmpty()) {
        // Aborted before the painter ends, since ending it would finish the job and send the
        // half-drawn page.
        printer.abort();
        p.end();
        return why;
    }
    if (!p.end())
        return QStringLiteral("the printer %1 did not take the label").arg(name);
    return QString();
}

// Uses the socket's blocking calls, which need no event loop and hold up only the printing thread.
// Each wait has its own limit, so an attempt can last several times timeoutMs.
QString LabelPrinter::toZpl(const LabelRequest &r) {
    const QString where = QStringLiteral("%1:%2").arg(label_.target).arg(label_.port);
    QTcpSocket socket;
    socket.connectToHost(label_.target, label_.port);
    if (!socket.waitForConnected(timeoutMs))
        return QStringLiteral("the label printer %1 cannot be reached: %2")
            .arg(where, socket.errorString());
    // The printer's own word before the label: one that is paused, out of
    // paper or stalled takes the label into its buffer and prints nothing.
    socket.write("~HS\r\n");
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    // The answer may come in pieces, so it is collected until three end marks are in or the time
    // is up. The wait is kept at 1 ms or more because a negative one would mean no limit.
    while (answer.count('\x03') < 3 && clock.elapsed() < timeoutMs) {
        if (!socket.waitForReadyRead(int(std::max<qint64>(1, timeoutMs - clock.elapsed()))))
            break;
        answer += socket.readAll();
    }
    // Two strings are enough to go on, as zplStatusProblem() looks at no more.
    if (answer.count('\x03') < 2)
        return QStringLiteral("the label printer %1 did not answer its status within %2 s")
            .arg(where)
            .arg(timeoutMs / 1000.0);
    // Cut at each ETX, then only what follows the STX is kept. This drops line ends between the
    // strings, and a last piece without an STX.
    QList<QByteArray> strings;
    for (const QByteArray &part : answer.split('\x03')) {
        const int stx = part.indexOf('\x02');
        if (stx >= 0)
            strings << part.mid(stx + 1);
    }
    const QString problem = zplStatusProblem(strings);
    if (!problem.isEmpty())
        return QStringLiteral("the label printer %1 cannot print: %2").arg(where, problem);
    const QByteArray zpl = zplLabel(label_, r.fields);
    socket.write(zpl);
    // write() only fills the socket's buffer; the loop sends it out before the connection is
    // closed.
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(timeoutMs))
            return QStringLiteral("the label printer %1 did not take the label: %2")
                .arg(where, socket.errorString());
    }
    socket.disconnectFromHost();
    // The connection may already have closed at once, and then there is nothing to wait for.
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.waitForDisconnected(timeoutMs);
    return QString();
}

QString LabelPrinter::toFile(const LabelRequest &r, QString *file) {
    QDir folder(label_.target);
    if (!folder.exists() && !QDir().mkpath(label_.target))
        return QStringLiteral("the label folder %1 cannot be made").arg(label_.target);
    // A reprint is a file of its own beside the first.
    const QString suffix = QLatin1Char('.') + label_.format;
    QString path = folder.filePath(r.unit + suffix);
    // Unit A17 gives A17.png, then A17-2.png, then A17-3.png; the first free name is taken.
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = folder.filePath(QStringLiteral("%1-%2%3").arg(r.unit).arg(n).arg(suffix));
    // Writes to a temporary file that gets its name at commit(). Each return before that leaves
    // nothing under `path`.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return QStringLiteral("the label %1 cannot be written: %2").arg(path, out.errorString());
    QString why;
    if (label_.format == QLatin1String("png")) {
        const QImage image = labelImage(label_, r.fields, &why);
        if (!why.isEmpty())
            return why;
        if (!image.save(&out, "PNG"))
            return QStringLiteral("the label %1 cannot be written").arg(path);
    } else {
        QPdfWriter pdf(&out);
        pdf.setTitle(QStringLiteral("velquist label %1").arg(r.unit));
        pdf.setCreator(QStringLiteral("velquist"));
        pdf.setPageSize(QPageSize(QSizeF(label_.widthMm, label_.heightMm), QPageSize::Millimeter,
                                  QStringLiteral("Velquist label"), QPageSize::ExactMatch));
        pdf.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
        // Set before the painter starts, as the viewport below is taken from the page's size at
        // this resolution.
        pdf.setResolution(label_.dpi);
        QPainter p(&pdf);
        p.setWindow(QRect(QPoint(0, 0), labelDots(label_)));
        p.setViewport(QRect(QPoint(0, 0), QSize(pdf.width(), pdf.height())));
        why = paintLabel(p, label_, r.fields);
        // Ending the painter completes the PDF in `out`, which has to happen before commit().
        p.end();
        if (!why.isEmpty())
            return why;
    }
    // A write that failed earlier also shows here, so the PDF branch needs no check of its own.
    // `file` is set only after this.
    if (!out.commit())
        return QStringLiteral("the label %1 cannot be written: %2").arg(path, out.errorString());
    *file = path;
    return QString();
}

}  // namespace velquist
