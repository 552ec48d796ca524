// A ZPL label printer on the loopback, as a thermal printer on port 9100 is
// seen from the network: it answers the host status query (~HS) with its
// three status strings and keeps every label (^XA … ^XZ) it is sent. It can
// be out of paper, refuse connections (not listening) or stall (take the
// connection and never answer).
#pragma once

#include "common/zplfields.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QRegularExpression>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velquist {

// Runs a blocking Qt socket server on a thread of its own, so a test can talk to it without an
// event loop. The thread accepts one connection at a time, stays with it until the client leaves,
// and cuts complete labels out of the byte stream. The test's side steers it through atomics and
// reads results under a mutex; one condition variable reports a new port, listening state or
// label. Field extraction is separate and needs no running printer.
class FakeZplPrinter {
public:
    enum class Mode { Ready, PaperOut, Stall, Refuse };

    explicit FakeZplPrinter(Mode mode = Mode::Ready) : mode_(mode) {
        // Held until the wait releases it, so the thread cannot publish the port before this
        // constructor is waiting for it.
        std::unique_lock<std::mutex> lock(mutex_);
        thread_ = std::thread([this] { run(); });
        changed_.wait(lock, [this] { return port_ != 0; });
    }
    ~FakeZplPrinter() {
        // The thread polls this flag, with idle waits of 20 ms, so the join needs no other
        // wake-up.
        stop_ = true;
        thread_.join();
    }
    FakeZplPrinter(const FakeZplPrinter &) = delete;
    FakeZplPrinter &operator=(const FakeZplPrinter &) = delete;

    // Needs no lock: the port is written once, before the constructor returns, and survives a
    // spell of Refuse.
    quint16 port() const { return port_; }
    // Returns once the printer listens (or no longer does) as the mode says.
    void setMode(Mode mode) {
        std::unique_lock<std::mutex> lock(mutex_);
        mode_ = mode;
        // Ready, PaperOut and Stall all listen, so a change among them returns at once. To or from
        // Refuse the thread must get back to its accept loop, which it does only after a connected
        // client has gone.
        changed_.wait(lock, [&] { return listening_ == (mode != Mode::Refuse); });
    }

    QList<QByteArray> labels() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return labels_;
    }
    int statusQueries() const { return queries_.load(); }
    // `n` counts from construction, since labels are never cleared; false means the time ran out
    // first.
    bool waitForLabels(int n, int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                                 [&] { return labels_.size() >= n; });
    }

    // The data of a label's fields (^FD … ^FS, its ^FH escapes undone), in
    // the order they stand; a QR code's without its "QA," mode prefix.
    static QStringList fieldData(const QByteArray &label) {
        QStringList out;
        // The data match is lazy, so it ends at the first ^FS. For example,
        // ^A0N,30,30^FH_^FDA_5FB^FS captures "A_5FB", which becomes "A_B".
        static const QRegularExpression fd(
            QStringLiteral("\\^(BQ|BX|BC|A0)[^\\^]*"
                           "(?:\\^FH_)?\\^FD(.*?)\\^FS"));
        // Latin-1 maps each byte to one character and back, which keeps UTF-8 bytes intact for
        // zplFieldText.
        auto it = fd.globalMatch(QString::fromLatin1(label));
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            QString text = zplFieldText(m.captured(2).toLatin1());
            if (m.captured(1) == QLatin1String("BQ") && text.startsWith(QLatin1String("QA,")))
                text = text.mid(3);
            out << text;
        }
        return out;
    }

private:
    void run() {
        // Created here because Qt sockets must be used in the thread they belong to.
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            port_ = server.serverPort();
            listening_ = true;
        }
        changed_.notify_all();
        while (!stop_) {
            const bool refuse = mode_ == Mode::Refuse;
            if (refuse && server.isListening())
                server.close();
            // Takes the earlier port again, so clients need not learn a new one.
            if (!refuse && !server.isListening())
                server.listen(QHostAddress::LocalHost, port_);
            if (listening_ != server.isListening()) {
                {
                    // Writing under the mutex keeps setMode from missing the notification between
                    // its check and its sleep.
                    std::lock_guard<std::mutex> guard(mutex_);
                    listening_ = server.isListening();
                }
                changed_.notify_all();
            }
            if (!server.isListening() || !server.waitForNewConnection(20)) {
                if (!server.isListening())
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            QTcpSocket *socket = server.nextPendingConnection();
            serve(socket);
            delete socket;
        }
    }

    void serve(QTcpSocket *socket) {
        QByteArray pending;
        while (!stop_ && socket->state() == QAbstractSocket::ConnectedState) {
            // Nothing is read while stalled; bytes already sent are picked up if the mode changes.
            if (mode_ == Mode::Stall) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            socket->waitForReadyRead(20);
            pending += socket->readAll();
            const int query = pending.indexOf("~HS");
            if (query >= 0) {
                pending.remove(query, 3);
                // Counted before the reply goes out, so a client that has its answer finds the
                // query in the count.
                ++queries_;
                const char paper = mode_ == Mode::PaperOut ? '1' : '0';
                // The literals are split after \x02 because a hex escape would swallow the digits
                // that follow. Out of paper, the first string starts "030,1,0", otherwise
                // "030,0,0".
                socket->write(QByteArray("\x02"
                                         "030,") +
                              paper +
                              ",0,1245,000,0,0,0,000,0,0,0\x03\r\n"
                              "\x02"
                              "001,0,0,0,1,2,6,0,00000000,1,000\x03\r\n"
                              "\x02"
                              "1234,0\x03\r\n");
                socket->waitForBytesWritten(1000);
            }
            for (;;) {
                const int from = pending.indexOf("^XA"), to = pending.indexOf("^XZ");
                // A missing ^XZ gives -1, which is below any start, so a partial label waits for
                // more bytes.
                if (from < 0 || to < from)
                    break;
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    labels_ << pending.mid(from, to + 3 - from);
                }
                changed_.notify_all();
                pending.remove(0, to + 3);
            }
        }
    }

    std::atomic<Mode> mode_;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    quint16 port_ = 0;
    bool listening_ = false;
    QList<QByteArray> labels_;
    std::thread thread_;
};

}  // namespace velquist
