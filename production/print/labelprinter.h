// Prints a job's labels on a thread of its own, in the order units passed:
// to a printer of the system's (Qt's print support: CUPS, Windows' spooler),
// to a ZPL printer over TCP, or into a folder. A label that fails holds the
// ones after it: it is tried again every retryMs, and each label is told
// once as failed and once as printed, so nothing is printed out of order or
// lost while the printer is away.
#pragma once

#include "production/labeljob.h"

#include <QList>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velquist {

class LabelPrinter : public LabelSink {
public:
    explicit LabelPrinter(const LabelJob &label);
    ~LabelPrinter() override;

    void print(const LabelRequest &request) override;
    QList<LabelRequest> waiting() const override;
    void stop() override;
    bool settle(int ms) override;

    // One label, now, on the caller's thread (a reprint): empty when it was
    // printed, else why not; *file: where a folder's label went.
    QString printNow(const LabelRequest &request, QString *file);

    // Both VELQUIST_LABEL_TIMEOUT_MS when it is set.
    int retryMs = 5000;
    // How long a ZPL printer may take to connect, answer its status and take
    // the label.
    int timeoutMs = 5000;

private:
    void run();
    QString toSystemPrinter(const LabelRequest &r);
    QString toZpl(const LabelRequest &r);
    QString toFile(const LabelRequest &r, QString *file);

    const LabelJob label_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    QList<LabelRequest> queue_;
    bool headFailed_ = false;  // the first label waiting has failed (told once)
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velquist
