// The line at a glance, read-only from the ledger every station shares: one
// row per station (its state and why, units per hour, yield, last unit), the
// pools with what is left and how long that lasts at the current rate, the
// values spoiled, and charts of the last eight hours (units per hour per
// station, failures per port, failure reasons). It asks the ledger on a
// thread of its own every few seconds: a server that is slow or away shows
// as "not answering", never as a frozen window. Both caption languages.
#pragma once

#include "production/linereport.h"
#include "production/unit.h"

#include <QDateTime>
#include <QMainWindow>
#include <QMap>
#include <QSet>
#include <QTimer>
#include <QWidget>
#include <functional>

class QLabel;
class QTableWidget;

namespace velquist {

// Bars of named counts, the longest first (drawn here: no chart library).
class BarChart : public QWidget {
    Q_OBJECT
public:
    explicit BarChart(QWidget *parent = nullptr);
    void setTitle(const QString &title);
    void setBars(const QList<QPair<QString, int>> &bars);
    const QList<QPair<QString, int>> &bars() const { return bars_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString title_;
    QList<QPair<QString, int>> bars_;
};

// What one look at the ledger found.
struct LineSnapshot {
    bool answered = false;
    QString error;
    QDateTime at;  // when it was asked (UTC)
    QList<LedgerStation> stations;
    QSet<QString> gone;
    struct Pool {
        QString pool, kind, next;
        int free = 0, used = 0;  // used: written in the last eight hours
    };
    QList<Pool> pools;
    LineReport report;  // the last eight hours
};

// One look at the ledger at `location` (opened for it): what the window shows.
LineSnapshot takeLineSnapshot(const QString &location);

class LineWindow : public QMainWindow {
    Q_OBJECT
public:
    // `location`: the ledger (empty: VELQUIST_DATABASE, else the machine's).
    explicit LineWindow(const QString &location, bool english, QWidget *parent = nullptr);
    ~LineWindow() override;

    void setEnglish(bool english);
    // Asks the ledger now (off this thread); the answer shows when it comes.
    void refresh();
    // The last answer shown (tests).
    const LineSnapshot &snapshot() const { return shown_; }
    int refreshes() const { return refreshes_; }
    // Every so often (5 s; tests shorten it).
    void setInterval(int ms) { timer_.setInterval(ms); }
    // The shift report of the last answer (the last eight hours) saved to
    // `path`: HTML, or CSV when the name ends in .csv. False and *error when
    // it cannot be written. The Report… button asks for the file.
    bool saveReport(const QString &path, QString *error);
    // Tests: the file the Report… button saves to, instead of asking.
    std::function<QString()> askReportFile;

private:
    void showSnapshot(const LineSnapshot &snapshot);
    void retranslate();
    QString tr2(const char *chinese, const char *english) const;

    QString location_;
    bool english_;
    QTimer timer_;
    bool asking_ = false;
    int refreshes_ = 0;
    LineSnapshot shown_;
    QLabel *stateLabel_ = nullptr;
    QLabel *spoiledLabel_ = nullptr;
    QTableWidget *stations_ = nullptr;
    QTableWidget *pools_ = nullptr;
    BarChart *perHour_ = nullptr;
    BarChart *perPort_ = nullptr;
    BarChart *reasons_ = nullptr;
};

}  // namespace velquist
