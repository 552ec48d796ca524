/*
 * Polls the ledger from a pool thread and draws each answer as two tables and three bar charts.
 * The timer calls refresh, whose worker takes a LineSnapshot with a ledger connection opened for
 * that one look and posts it back to the GUI thread. There showSnapshot keeps an answered snapshot
 * in shown_, and retranslate redraws the captions and data from it. A language change takes the
 * same path without asking the ledger, and saveReport writes from the same kept snapshot. Widgets
 * are touched on the GUI thread alone.
 */
#include "app/linewindow.h"

#ifdef VELQUIST_HAVE_LEDGER

#include "production/ledger.h"
#include "production/ledgerlocation.h"
#include "production/print/charts.h"
#include "production/print/reportpdf.h"
#include "settings/safewrite.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QThreadPool>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

namespace velquist {

namespace {

// The captions spell this number out ("Used in 8 h", "Spoiled in 8 h"), so a change here needs
// them changed too.
constexpr int kHours = 8;  // the charts' and rates' window

// An age in one whole unit, rounded down: 119 s stays "119 s", 120 s becomes "2 min", 7199 s "119
// min" and 7200 s "2 h". An invalid time gives a dash, and one later than now, as from a station
// whose clock runs ahead, counts as 0 s.
QString since(const QDateTime &then, const QDateTime &now) {
    if (!then.isValid())
        return QStringLiteral("—");
    const qint64 s = std::max<qint64>(0, then.secsTo(now));
    return s < 120    ? QStringLiteral("%1 s").arg(s)
           : s < 7200 ? QStringLiteral("%1 min").arg(s / 60)
                      : QStringLiteral("%1 h").arg(s / 3600);
}

// Leaves out Qt::ItemIsEditable, so the text can be selected but not changed. The caller hands the
// item to setItem, after which the table owns it and deletes the one it replaces.
QTableWidgetItem *cell(const QString &text) {
    auto *item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

}  // namespace

BarChart::BarChart(QWidget *parent) : QWidget(parent) {
    setMinimumHeight(120);
}

void BarChart::setTitle(const QString &title) {
    title_ = title;
    update();
}

// Keeps what topBars returns for a limit of 12, so bars() can hold fewer entries than were passed
// in. The size hint depends on the number of bars, hence updateGeometry besides the repaint.
void BarChart::setBars(const QList<QPair<QString, int>> &bars) {
    bars_ = topBars(bars, 12);
    updateGeometry();
    update();
}

// Counts two rows more than there are bars: with a font 16 pixels high a row is 20, so 12 bars ask
// for 280 pixels.
QSize BarChart::sizeHint() const {
    const int row = fontMetrics().height() + 4;
    return QSize(360, row * (int(bars_.size()) + 2));
}

void BarChart::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    p.setFont(font());
    paintBars(p, rect(), title_, bars_, QColor(0x00, 0x72, 0xB2), palette().text().color());
}

// Runs on a worker thread, so it uses nothing of the window. An explicit location wins over
// VELQUIST_DATABASE, and that over the default ledger. On failure it returns early with error set
// and answered still false.
LineSnapshot takeLineSnapshot(const QString &given) {
    LineSnapshot s;
    s.at = QDateTime::currentDateTimeUtc();
    const QString location = !given.isEmpty() ? given
                             : qEnvironmentVariableIsSet("VELQUIST_DATABASE")
                                 ? qEnvironmentVariable("VELQUIST_DATABASE")
                                 : defaultLedger().location;
    std::unique_ptr<Ledger> ledger = Ledger::open(location, &s.error);
    if (!ledger)
        return s;
    // The pool usage, the units and the report all start at this one moment, so their numbers
    // cover the same span: a look at 12:00 UTC counts from 04:00.
    const QDateTime from = s.at.addSecs(-kHours * 3600);
    s.stations = ledger->stations(&s.gone, &s.error);
    QList<LedgerPoolStatus> pools;
    QMap<QString, int> used;
    QList<LedgerUnit> units;
    QStringList spoiled;
    // Each further query runs only while error is empty, so the first failure is the one reported
    // and a connection that failed is not asked again.
    if (s.error.isEmpty())
        pools = ledger->status(&s.error);
    if (s.error.isEmpty())
        used = ledger->valuesUsed(from, QDateTime(), QString(), &s.error);
    if (s.error.isEmpty())
        units = ledger->units(from, QDateTime(), &s.error);
    if (s.error.isEmpty())
        spoiled = ledger->spoiled(&s.error);
    if (!s.error.isEmpty())
        return s;
    // A pool missing from used, or without a "free" state, gets 0 from value().
    for (const LedgerPoolStatus &p : pools)
        s.pools << LineSnapshot::Pool{p.pool, p.kind, p.next,
                                      p.states.value(QStringLiteral("free")), used.value(p.pool)};
    s.report = buildLineReport(units, used, spoiled, from, QDateTime(), QString());
    // Set last, so a snapshot marked answered has come through every query.
    s.answered = true;
    return s;
}

LineWindow::LineWindow(const QString &location, bool english, QWidget *parent)
    : QMainWindow(parent), location_(location), english_(english) {
    setObjectName(QStringLiteral("LineWindow"));
    resize(1100, 760);
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    auto *top = new QHBoxLayout;
    stateLabel_ = new QLabel(central);
    stateLabel_->setObjectName(QStringLiteral("lineState"));
    spoiledLabel_ = new QLabel(central);
    spoiledLabel_->setObjectName(QStringLiteral("lineSpoiled"));
    auto *report = new QPushButton(central);
    report->setObjectName(QStringLiteral("reportButton"));
    // askReportFile is looked up at each click, so it may be set after construction. An empty
    // path, as from a cancelled dialog, changes nothing.
    connect(report, &QPushButton::clicked, this, [this] {
        const QString path = askReportFile
                                 ? askReportFile()
                                 : QFileDialog::getSaveFileName(
                                       this, tr2("保存班次报告", "Save the shift report"),
                                       QStringLiteral("shift-report.html"),
                                       QStringLiteral("HTML (*.html);;PDF (*.pdf);;CSV (*.csv)"));
        if (path.isEmpty())
            return;
        QString error;
        // The condition is evaluated before either branch, so error is already filled in when it
        // is read. The message stays until the label is next set, at the latest by the next
        // answer.
        stateLabel_->setText(saveReport(path, &error) ? tr2("报告已保存: ", "Report saved: ") + path
                                                      : error);
    });
    top->addWidget(report);
    auto *language = new QPushButton(central);
    language->setObjectName(QStringLiteral("languageButton"));
    connect(language, &QPushButton::clicked, this, [this] { setEnglish(!english_); });
    top->addWidget(stateLabel_, 1);
    top->addWidget(spoiledLabel_);
    top->addWidget(language);
    layout->addLayout(top);
    // The seven columns must agree with the header labels and the cells filled in retranslate,
    // whose tint loop also runs to 7.
    stations_ = new QTableWidget(0, 7, central);
    stations_->setObjectName(QStringLiteral("lineStations"));
    pools_ = new QTableWidget(0, 4, central);
    pools_->setObjectName(QStringLiteral("linePools"));
    for (QTableWidget *t : {stations_, pools_}) {
        t->verticalHeader()->setVisible(false);
        t->horizontalHeader()->setStretchLastSection(true);
        t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    }
    layout->addWidget(stations_, 2);
    layout->addWidget(pools_, 1);
    auto *charts = new QGridLayout;
    perHour_ = new BarChart(central);
    perHour_->setObjectName(QStringLiteral("chartPerHour"));
    perPort_ = new BarChart(central);
    perPort_->setObjectName(QStringLiteral("chartPerPort"));
    reasons_ = new BarChart(central);
    reasons_->setObjectName(QStringLiteral("chartReasons"));
    charts->addWidget(perHour_, 0, 0);
    charts->addWidget(perPort_, 0, 1);
    charts->addWidget(reasons_, 0, 2);
    layout->addLayout(charts, 2);
    setCentralWidget(central);
    // Needs every widget above to exist, since it uses the tables and charts without a null check.
    retranslate();
    timer_.setInterval(5000);
    connect(&timer_, &QTimer::timeout, this, &LineWindow::refresh);
    timer_.start();
    // Asks at once, as the timer's first tick comes only after a full interval.
    refresh();
}

// A question in flight is not waited for: its answer finds no window.
LineWindow::~LineWindow() = default;

QString LineWindow::tr2(const char *chinese, const char *english) const {
    return english_ ? QString::fromUtf8(english) : QString::fromUtf8(chinese);
}

void LineWindow::setEnglish(bool english) {
    english_ = english;
    retranslate();
}

// Error must not be null: it is written on failure and left alone on success. The suffix picks the
// format whatever its case, so "shift.CSV" gives CSV, while "shift.txt" or a name without a suffix
// gives HTML.
bool LineWindow::saveReport(const QString &path, QString *error) {
    if (!shown_.answered) {
        *error = tr2("还没有数据库的数据", "Nothing from the ledger yet");
        return false;
    }
    const QByteArray bytes =
        path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive)   ? lineReportCsv(shown_.report)
        : path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive) ? lineReportPdf(shown_.report)
                                                                    : lineReportHtml(shown_.report);
    QString reason;
    if (!writeNamedFile(path, bytes, &reason)) {
        *error = tr2("无法写入 ", "Cannot write ") + path + QStringLiteral(": ") + reason;
        return false;
    }
    return true;
}

void LineWindow::refresh() {
    // One question at a time: a server that does not answer is asked again
    // once it has.
    if (asking_)
        return;
    // Set and cleared on the GUI thread alone, so it needs no lock. Ticks that come while it is
    // set are dropped, not queued.
    asking_ = true;
    QPointer<LineWindow> self(this);
    // Copied here so that the worker does not read a member of a window that may be gone by then.
    const QString location = location_;
    QThreadPool::globalInstance()->start([self, location] {
        const LineSnapshot snapshot = takeLineSnapshot(location);
        // Posted to qApp, not to the window, because the worker cannot know whether the window
        // still exists. The check of self then runs on the thread that destroys the window, so it
        // cannot vanish between the check and its use.
        QMetaObject::invokeMethod(
            qApp,
            [self, snapshot] {
                if (!self)
                    return;
                self->asking_ = false;
                // Counts failed looks as well as answered ones.
                ++self->refreshes_;
                self->showSnapshot(snapshot);
            },
            Qt::QueuedConnection);
    });
}

void LineWindow::showSnapshot(const LineSnapshot &snapshot) {
    if (!snapshot.answered) {
        // What was shown stays; the state says since when it is old.
        stateLabel_->setText(tr2("数据库无响应: ", "The ledger is not answering: ") +
                             snapshot.error);
        stateLabel_->setStyleSheet(QStringLiteral("color: #c62828; font-weight: bold;"));
        return;
    }
    // Only answered snapshots get here, so after a failure the report can still be saved from the
    // last good one.
    shown_ = snapshot;
    retranslate();
}

// Redraws everything from shown_, for a new language as for new data. It can run before the first
// answer, and then sets the captions and leaves the tables and charts empty.
void LineWindow::retranslate() {
    setWindowTitle(tr2("Velquist 生产线", "Velquist line"));
    if (QPushButton *b = findChild<QPushButton *>(QStringLiteral("languageButton")))
        b->setText(english_ ? QStringLiteral("中文") : QStringLiteral("English"));
    if (QPushButton *b = findChild<QPushButton *>(QStringLiteral("reportButton")))
        b->setText(tr2("班次报告…", "Report…"));
    stations_->setHorizontalHeaderLabels({tr2("工位", "Station"), tr2("工单", "Job"),
                                          tr2("状态", "State"), tr2("每小时", "Units/hour"),
                                          tr2("良率", "Yield"), tr2("最后一台", "Last unit"),
                                          tr2("上次消息", "Last heard")});
    pools_->setHorizontalHeaderLabels({tr2("号池", "Pool"), tr2("剩余", "Left"),
                                       tr2("8 小时内用量", "Used in 8 h"),
                                       tr2("可用时间", "Lasts")});
    perHour_->setTitle(tr2("每小时产量 (按工位)", "Units per hour, by station"));
    perPort_->setTitle(tr2("各端口失败数", "Failures per port"));
    reasons_->setTitle(tr2("失败原因", "Failure reasons"));
    const LineSnapshot &s = shown_;
    if (!s.at.isValid()) {
        stateLabel_->setText(tr2("正在读取数据库…", "Reading the ledger…"));
        return;
    }
    // Takes off the red that showSnapshot sets when the ledger does not answer.
    stateLabel_->setStyleSheet(QString());
    stateLabel_->setText(tr2("更新于 ", "Updated at ") + s.at.toLocalTime().toString("HH:mm:ss"));
    spoiledLabel_->setText(tr2("8 小时内作废: ", "Spoiled in 8 h: ") +
                           QString::number(s.report.spoiled.size()));
    stations_->setRowCount(s.stations.size());
    for (int i = 0; i < s.stations.size(); ++i) {
        const LedgerStation &st = s.stations[i];
        const QDateTime seen = QDateTime::fromString(st.seen, Qt::ISODateWithMs);
        const QDateTime started = QDateTime::fromString(st.started, Qt::ISODateWithMs);
        // Judged against the time of the snapshot, not the present, so a mere language change
        // cannot alter a station's state.
        const QString state = judgedStationState(st, s.gone.contains(st.id), s.at);
        const QMap<QString, QString> words{
            {QStringLiteral("running"), tr2("运行中", "running")},
            {QStringLiteral("paused"), tr2("暂停", "paused")},
            {QStringLiteral("halted"), tr2("已停机", "halted")},
            {QStringLiteral("stopped"), tr2("已停止", "stopped")},
            {QStringLiteral("gone"), tr2("已退出 (被终止)", "gone (killed)")},
            {QStringLiteral("silent"), tr2("无消息", "not heard of")}};
        // A state without an entry in words is shown as it came.
        QString shownState = words.value(state, state);
        if (!st.reason.isEmpty())
            shownState += QStringLiteral(": ") + st.reason;
        // Running time in hours, up to when the station was last heard, so the rate does not sink
        // while it is silent. The floor of one minute tames a fresh start: 1 unit after 10 s shows
        // 60.0 per hour, not 360.0. Zero means a time was unreadable, and the rate becomes a dash.
        const double hours = started.isValid() && seen.isValid()
                                 ? std::max<qint64>(started.msecsTo(seen), 60000) / 3.6e6
                                 : 0;
        // Yield is taken over judged units, not st.units: 47 passed and 3 failed give 94.0 %. With
        // none judged a dash avoids dividing by zero.
        const int judged = st.passed + st.failed;
        stations_->setItem(i, 0, cell(st.host));
        stations_->setItem(i, 1, cell(st.job));
        stations_->setItem(i, 2, cell(shownState));
        stations_->setItem(
            i, 3,
            cell(hours > 0 ? QString::number(st.units / hours, 'f', 1) : QStringLiteral("—")));
        stations_->setItem(i, 4,
                           cell(judged > 0 ? QString::number(100.0 * st.passed / judged, 'f', 1) +
                                                 QStringLiteral(" %")
                                           : QStringLiteral("—")));
        stations_->setItem(
            i, 5, cell(since(QDateTime::fromString(st.lastUnit, Qt::ISODateWithMs), s.at)));
        stations_->setItem(i, 6, cell(since(seen, s.at)));
        // Green for running and grey for stopped; every other state, unknown ones included, gets
        // the orange that calls for a look.
        const QColor tint = state == QLatin1String("running")   ? QColor(0xE8, 0xF5, 0xE9)
                            : state == QLatin1String("stopped") ? QColor(0xEE, 0xEE, 0xEE)
                                                                : QColor(0xFF, 0xE0, 0xB2);
        // item() would return null for an empty cell, so all seven must be set before this loop.
        for (int c = 0; c < 7; ++c)
            stations_->item(i, c)->setBackground(tint);
    }
    pools_->setRowCount(s.pools.size());
    for (int i = 0; i < s.pools.size(); ++i) {
        const LineSnapshot::Pool &p = s.pools[i];
        // A list's values left; a counter's next value (its end is the job's).
        const bool list = p.next.isEmpty() && p.free > 0;
        // The average over the whole window, as a double to keep fractions: 40 used in 8 hours is
        // 5 per hour, so 120 values left last "24.0 h". A pool with no use gets a dash, as the
        // rate would be zero.
        const double perHour = p.used / double(kHours);
        pools_->setItem(i, 0, cell(p.pool));
        pools_->setItem(i, 1,
                        cell(list ? QString::number(p.free) : tr2("下一个: ", "next: ") + p.next));
        pools_->setItem(i, 2, cell(QString::number(p.used)));
        pools_->setItem(
            i, 3,
            cell(list && perHour > 0 ? QStringLiteral("%1 h").arg(p.free / perHour, 0, 'f', 1)
                                     : QStringLiteral("—")));
    }
    // Flattens hour and station into one bar each. The hour is the two characters at position 11
    // of the key, so "2025-05-27T14" gives "14:00" after the station's name. The date can be
    // dropped because the window is far shorter than a day.
    QList<QPair<QString, int>> hours, ports, reasons;
    for (auto h = s.report.perHour.cbegin(); h != s.report.perHour.cend(); ++h) {
        for (auto st = h.value().cbegin(); st != h.value().cend(); ++st)
            hours << qMakePair(QStringLiteral("%1 %2:00").arg(st.key(), h.key().mid(11, 2)),
                               st.value());
    }
    // Ports without failures are left out, so they take no place among the limited bars.
    for (auto it = s.report.byPort.cbegin(); it != s.report.byPort.cend(); ++it) {
        if (it.value().failed > 0)
            ports << qMakePair(it.key(), it.value().failed);
    }
    for (auto it = s.report.failures.cbegin(); it != s.report.failures.cend(); ++it)
        reasons << qMakePair(it.key(), it.value());
    perHour_->setBars(hours);
    perPort_->setBars(ports);
    reasons_->setBars(reasons);
}

}  // namespace velquist

#endif  // VELQUIST_HAVE_LEDGER
