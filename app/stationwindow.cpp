/*
 * Draws and drives a production station: one tile per port, a results table, counters and
 * controls, over a Station that does the programming. loadJob opens a Station and leaves it
 * paused, start sets its scheduler going, pause holds back new units, and stopRun stops it and
 * loads the same job again for the next run. The station's callbacks are posted to the window's
 * thread, where onEvent feeds the model, and the model's dataChanged signal makes showPort draw
 * the tile. Scans and unit counts are asked on thread pools, longer waits run through
 * offGuiThread. The state in running_, halted_, engineer_ and lockHash_ decides which buttons work
 * and whether the job may be replaced.
 */
#include "app/stationwindow.h"

#include "production/print/labelprinter.h"
#include "settings/safefile.h"

#include <algorithm>

#include "production/engineerpassword.h"
#include "production/job.h"
#ifdef VELQUIST_HAVE_LEDGER
#include "production/ledger.h"
#include "production/ledgerlocation.h"
#endif

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDateTime>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QTableWidget>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <thread>

namespace velquist {

namespace {

// The window's station always takes its values from a ledger where one is
// built in.
#ifdef VELQUIST_HAVE_LEDGER
constexpr bool kOnLedger = true;
#else
// Without a built-in ledger, loadJob passes false to checkStationJob, so the job is checked for a
// station that has no ledger to draw on.
constexpr bool kOnLedger = false;
#endif

// Milliseconds handed to the station's scheduler by start().
constexpr int kPollMs = 100;
// New rows go in at the top of the table, so when this many are exceeded addResult drops rows from
// the bottom, the oldest first.
constexpr int kMaxResults = 500;
// Fixed column count for up to 12 ports. From kCompactFrom on, layoutTiles works the count out
// from the width of the scroll area instead.
constexpr int kTileColumns = 4;
// From this many ports on the tiles are compact (StationTile::setCompact).
constexpr int kCompactFrom = 13;
constexpr int kTileWidth = 250;
constexpr int kCompactTileWidth = 150;
// From this many on they are dense: the verdict beside the port label, so
// that 64 ports fit a 1366x768 screen.
constexpr int kDenseFrom = 33;
constexpr int kDenseTileWidth = 118;
// The height in pixels layoutTiles leaves to the results table when it enlarges the tile pane for
// many ports.
constexpr int kResultsMinHeight = 110;
// The comparison is strict: a pool with 20 values left is shown plainly, one with 19 turns the
// pools line red.
constexpr qint64 kRunningOutBelow = 20;

// Told apart without colour too: a light PASS with dark text and a dark FAIL
// with light text (relative luminance about 0.65 against 0.06, 6.5:1), each
// with its own mark, so that a red-green colour-blind eye sees them differ.
const char *const kPassStyle = "color: black; background: #9be59b; font-weight: bold;";
const char *const kFailStyle = "color: white; background: #8e0000; font-weight: bold;";
const QString kPassMark = QStringLiteral("\u2714");  // ✔
const QString kFailMark = QStringLiteral("\u2716");  // ✖
// The look of a tile without a verdict. Only the style is shared; whether a tile has a verdict is
// told from its text being empty or not.
const char *const kIdleStyle = "color: #555; background: #e8e8e8;";

}  // namespace

// One port: its label, the step in progress, the values the unit received
// and the verdict, large.
class StationTile : public QFrame {
public:
    // The order in which the parts enter the vertical layout matters: head row 0, step 1, progress
    // 2, values 3, verdict 4, reason 5. setCompact puts the verdict back at index 4 when it leaves
    // the head row, so a part added before it here means changing that index too.
    explicit StationTile(const QString &label, QWidget *parent) : QFrame(parent) {
        setObjectName(QStringLiteral("tile_") + label);
        setFrameShape(QFrame::StyledPanel);
        setMinimumWidth(kTileWidth);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        auto *layout = new QVBoxLayout(this);
        port_ = new QLabel(label, this);
        port_->setObjectName(QStringLiteral("port"));
        QFont bold = port_->font();
        bold.setBold(true);
        bold.setPointSize(bold.pointSize() * 2);
        port_->setFont(bold);
        mark_ = new QLabel(this);
        mark_->setObjectName(QStringLiteral("mark"));
        mark_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        mark_->setFont(bold);
        code_ = new QLabel(this);
        code_->setObjectName(QStringLiteral("code"));
        code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        head_ = new QHBoxLayout;
        head_->addWidget(port_);
        head_->addWidget(code_, 1);
        head_->addWidget(mark_);
        step_ = new QLabel(this);
        step_->setObjectName(QStringLiteral("step"));
        progress_ = new QProgressBar(this);
        progress_->setRange(0, 100);
        values_ = new QLabel(this);
        values_->setObjectName(QStringLiteral("values"));
        values_->setWordWrap(true);
        // Room for three lines of values is kept from the start, so that a tile does not grow, and
        // push the rows below it down, when up to three values arrive.
        values_->setMinimumHeight(values_->fontMetrics().lineSpacing() * 3 + 4);
        values_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        verdict_ = new QLabel(this);
        verdict_->setObjectName(QStringLiteral("verdict"));
        verdict_->setAlignment(Qt::AlignCenter);
        QFont big = verdict_->font();
        // Taken before the font is enlarged. setCompact derives its sizes from this base rather
        // than from the current font, so repeated calls do not make the text grow or shrink step
        // by step.
        basePointSize_ = big.pointSize();
        big.setPointSize(big.pointSize() * 2 + 4);
        big.setBold(true);
        verdict_->setFont(big);
        verdict_->setMinimumHeight(56);
        reason_ = new QLabel(this);
        reason_->setObjectName(QStringLiteral("reason"));
        reason_->setWordWrap(true);
        layout->addLayout(head_);
        for (QWidget *w : {static_cast<QWidget *>(step_), static_cast<QWidget *>(progress_),
                           static_cast<QWidget *>(values_), static_cast<QWidget *>(verdict_),
                           static_cast<QWidget *>(reason_)})
            layout->addWidget(w);
    }

    // Returns the tile to idle. The emptied verdict is what marks it as free: programming() and
    // the window's retranslate() both test for that text.
    void reset(const QString &waiting) {
        step_->setText(waiting);
        progress_->setValue(0);
        values_->clear();
        verdict_->clear();
        verdict_->setStyleSheet(QString::fromLatin1(kIdleStyle));
        mark_->clear();
        reason_->clear();
    }
    // A verdict still on the tile belongs to the unit before, so it is wiped once, on the first
    // report of the next one; later reports find it empty and keep the values and note. A negative
    // percent leaves the bar where it is, which the waiting states use.
    void programming(const QString &step, int percent) {
        if (verdict_->text().size() > 0) {
            // A new unit on this port.
            values_->clear();
            verdict_->clear();
            verdict_->setStyleSheet(QString::fromLatin1(kIdleStyle));
            mark_->clear();
            reason_->clear();
        }
        step_->setText(step);
        if (percent >= 0)
            progress_->setValue(percent);
    }
    // Changes the step line alone, so that a FAIL and its reason stay readable after the unit is
    // taken out.
    void setStep(const QString &step) { step_->setText(step); }
    // The tooltip carries the same text because a compact tile cuts the line at its edge.
    void setNote(const QString &note) {
        reason_->setText(note);
        reason_->setToolTip(note);
    }
    // Many ports: the port, the mark, the verdict and its reason only, so
    // that every tile fits the screen; the rest is in the results table.
    // Dense: the verdict in the port's row.
    void setCompact(bool compact, bool dense = false) {
        // Kept for verdict(), which shortens the reason on compact tiles. layoutTiles calls this
        // again for a tile on each pass, so the steps below must give the same result when
        // repeated.
        compact_ = compact;
        for (QWidget *w : {static_cast<QWidget *>(step_), static_cast<QWidget *>(progress_),
                           static_cast<QWidget *>(values_)})
            w->setVisible(!compact);
        verdict_->setMinimumHeight(compact ? 0 : 56);
        QFont big = verdict_->font();
        // Integer arithmetic on the base size: with 9 points the verdict is 12 when dense, 13 when
        // compact (27 / 2 rounded down) and 22 otherwise.
        big.setPointSize(dense     ? basePointSize_ * 4 / 3
                         : compact ? basePointSize_ * 3 / 2
                                   : basePointSize_ * 2 + 4);
        verdict_->setFont(big);
        // Moves the verdict only when it is not yet in the row wanted. It is taken out of both
        // layouts since it may be in either; then it goes between port and code when dense, or
        // back to index 4, just above the reason, when not.
        if (dense != (head_->indexOf(verdict_) >= 0)) {
            layout()->removeWidget(verdict_);
            head_->removeWidget(verdict_);
            if (dense)
                head_->insertWidget(1, verdict_, 1);
            else
                static_cast<QVBoxLayout *>(layout())->insertWidget(4, verdict_);
        }
        reason_->setWordWrap(!compact);
        // Compact tiles are all of one height: a line for the reason, empty or not.
        if (compact)
            reason_->setFixedHeight(reason_->fontMetrics().lineSpacing());
        else {
            // setFixedHeight sets minimum and maximum together, so both have to be lifted;
            // otherwise a wrapped reason would stay one line high after the tile leaves compact
            // form.
            reason_->setMinimumHeight(0);
            reason_->setMaximumHeight(QWIDGETSIZE_MAX);
        }
        // Dense: the port's label, 20 px (still read from afar), keeps its
        // width beside the verdict.
        QFont label = port_->font();
        if (dense)
            label.setPixelSize(20);
        else
            label.setPointSize(basePointSize_ * 2);
        port_->setFont(label);
        mark_->setFont(label);
        port_->setMinimumWidth(
            dense ? port_->fontMetrics().horizontalAdvance(QStringLiteral("P00")) + 2 : 0);
        // One line, cut at the tile's edge (the whole of it in its tooltip).
        reason_->setSizePolicy(compact ? QSizePolicy::Ignored : QSizePolicy::Preferred,
                               QSizePolicy::Preferred);
        // layoutTiles divides the width by these same constants, so the minimum width set here and
        // the column count agree.
        setMinimumWidth(dense ? kDenseTileWidth : compact ? kCompactTileWidth : kTileWidth);
        layout()->setContentsMargins(compact ? QMargins(4, 2, 4, 2) : QMargins(9, 9, 9, 9));
        layout()->setSpacing(compact ? 1 : 6);
    }
    void setValues(const QStringList &values) { values_->setText(values.join(QLatin1Char('\n'))); }
    void setCode(const QString &code) { code_->setText(code); }
    // Shows the final result of a unit. The reason is expected with its most useful line first,
    // because a compact tile shows the text up to the first line break; showPort builds failure
    // reasons that way.
    void verdict(const QString &text, bool pass, const QString &reason) {
        verdict_->setText(text);
        verdict_->setStyleSheet(QString::fromLatin1(pass ? kPassStyle : kFailStyle));
        mark_->setText(pass ? kPassMark : kFailMark);
        // Compact: what to do, on one line; the technical reason in the tooltip.
        reason_->setText(compact_ ? reason.section(QLatin1Char('\n'), 0, 0) : reason);
        reason_->setToolTip(reason);
        // On a failure the bar stays where the unit got to, which shows how far it came.
        progress_->setValue(pass ? 100 : progress_->value());
    }
    // Callers use this as state: empty means no verdict yet, and showPort compares it with "FAIL"
    // to keep a failed unit on display.
    QString verdictText() const { return verdict_->text(); }

private:
    // Stands until the constructor reads the real size from the verdict's font.
    int basePointSize_ = 9;
    bool compact_ = false;
    QHBoxLayout *head_;
    QLabel *port_;
    QLabel *mark_;
    QLabel *step_;
    QLabel *code_;
    QProgressBar *progress_;
    QLabel *values_;
    QLabel *verdict_;
    QLabel *reason_;
};

// build() has to come before retranslate(), which writes into the widgets it creates. No station
// exists yet at this point: the window shows that no job is loaded and Start stays disabled until
// loadJob succeeds.
StationWindow::StationWindow(HidBackend &backend, std::function<std::unique_ptr<Pacer>()> makePacer,
                             QByteArray snOffset, int snLength, bool english, QWidget *parent)
    : QMainWindow(parent),
      backend_(backend),
      makePacer_(std::move(makePacer)),
      snOffset_(std::move(snOffset)),
      snLength_(snLength),
      english_(english) {
    setObjectName(QStringLiteral("StationWindow"));
    // A single thread makes queued scans run one at a time, in the order they were queued. With
    // more threads two quick scans could reach the station the other way round and bind to the
    // wrong units.
    scanPool_.setMaxThreadCount(1);
    build();
    retranslate();
    // The mute box is read when the failure arrives, so ticking it takes effect from the next
    // failure without any reconnecting.
    connect(this, &StationWindow::unitFailed, this, [this] {
        if (!mute_->isChecked())
            QApplication::beep();
    });
}

// Runs work on another thread and returns when it is done, while a local event loop keeps the
// window painting. The quit is queued to the loop, so it is not lost when work ends before exec()
// begins: it waits there and ends the loop as soon as it runs. The work must not touch widgets.
void StationWindow::offGuiThread(const std::function<void()> &work) {
    QEventLoop loop;
    std::thread worker([&] {
        work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // Clicks and keys are held back so that the operator cannot start a second action in the
    // middle of this one. Queued calls and timers still run, so onEvent or onHalt may execute
    // before this returns, and callers must leave the members in a usable state first.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The join makes it sound for callers to capture their locals by reference: the worker has
    // ended before those locals go out of scope.
    worker.join();
}

// Closes at once when there is no station, the run is not started or no unit is in progress; the
// destructor then stops what is left. Otherwise the answer comes from askClose when it is set,
// else from the dialog, and only Finish and Stop go on to close.
void StationWindow::closeEvent(QCloseEvent *event) {
    if (!station_ || !running_ || station_->unitsInProgress() == 0) {
        QMainWindow::closeEvent(event);
        return;
    }
    CloseChoice choice = CloseChoice::StayOpen;
    if (askClose) {
        choice = askClose();
    } else {
        QMessageBox box(QMessageBox::Question, tr2("生产工位", "Station"),
                        tr2("有设备正在烧录。", "Units are being programmed."),
                        QMessageBox::NoButton, this);
        QPushButton *finish =
            box.addButton(tr2("完成后关闭", "Finish them, then close"), QMessageBox::AcceptRole);
        QPushButton *stop =
            box.addButton(tr2("停止并关闭", "Stop them and close"), QMessageBox::DestructiveRole);
        box.addButton(tr2("取消", "Cancel"), QMessageBox::RejectRole);
        box.setDefaultButton(finish);
        box.exec();
        // Cancel, or closing the box in another way, matches neither button and so keeps the
        // window open.
        choice = box.clickedButton() == finish ? CloseChoice::Finish
                 : box.clickedButton() == stop ? CloseChoice::Stop
                                               : CloseChoice::StayOpen;
    }
    if (choice == CloseChoice::StayOpen) {
        event->ignore();
        return;
    }
    if (choice == CloseChoice::Finish) {
        // No new unit; the ones in progress end as they would.
        station_->setPaused(true);
        stateLabel_->setText(tr2("正在完成进行中的设备…", "Finishing the units in progress…"));
        // The count is polled every 20 ms off this thread. The pause above has to come first: with
        // new units still being taken the count might not come down to zero.
        offGuiThread([this] {
            while (station_->unitsInProgress() > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
    }
    // Both Finish and Stop pass through here. After Finish no unit is left in progress, so the
    // stop cuts nothing short.
    offGuiThread([this] { station_->stop(); });
    running_ = false;
    QMainWindow::closeEvent(event);
}

// Also reached after closeEvent has already stopped the station, so stop() is called a second time
// on that path and has to bear it.
StationWindow::~StationWindow() {
    if (station_)
        station_->stop();
}

// Picks the text by the current language at the moment of the call. A string kept from it does not
// change later; retranslate() has to set it again.
QString StationWindow::tr2(const char *chinese, const char *english) const {
    return english_ ? QString::fromUtf8(english) : QString::fromUtf8(chinese);
}

// Creates the widgets and connections once, without their texts, which retranslate() supplies.
// Most are given object names by which they can be looked up.
void StationWindow::build() {
    resize(1100, 720);
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);

    auto *top = new QHBoxLayout;
    jobLabel_ = new QLabel(central);
    jobLabel_->setObjectName(QStringLiteral("jobLabel"));
    jobLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    jobLabel_->setWordWrap(true);
    top->addWidget(jobLabel_, 1);
    startButton_ = new QPushButton(central);
    startButton_->setObjectName(QStringLiteral("startButton"));
    pauseButton_ = new QPushButton(central);
    pauseButton_->setObjectName(QStringLiteral("pauseButton"));
    stopButton_ = new QPushButton(central);
    stopButton_->setObjectName(QStringLiteral("stopButton"));
    jobButton_ = new QPushButton(central);
    jobButton_->setObjectName(QStringLiteral("jobButton"));
    languageButton_ = new QPushButton(central);
    languageButton_->setObjectName(QStringLiteral("languageButton"));
    mute_ = new QCheckBox(central);
    mute_->setObjectName(QStringLiteral("muteBox"));
    for (QWidget *w : {static_cast<QWidget *>(startButton_), static_cast<QWidget *>(pauseButton_),
                       static_cast<QWidget *>(stopButton_), static_cast<QWidget *>(jobButton_),
                       static_cast<QWidget *>(languageButton_), static_cast<QWidget *>(mute_)})
        top->addWidget(w);
    layout->addLayout(top);

    countersLabel_ = new QLabel(central);
    countersLabel_->setObjectName(QStringLiteral("countersLabel"));
    QFont counters = countersLabel_->font();
    counters.setPointSize(counters.pointSize() + 3);
    counters.setBold(true);
    countersLabel_->setFont(counters);
    layout->addWidget(countersLabel_);
    // The pools, then (in the same row, so that the tiles keep their room)
    // the scan field a keyboard-wedge scanner types into, the port its code
    // goes to, the codes waiting for their units, and who is at the station.
    scanRow_ = new QWidget(central);
    auto *scan = new QHBoxLayout(scanRow_);
    scan->setContentsMargins(0, 0, 0, 0);
    poolsLabel_ = new QLabel(scanRow_);
    poolsLabel_->setObjectName(QStringLiteral("poolsLabel"));
    scan->addWidget(poolsLabel_, 3);
    scanLabel_ = new QLabel(scanRow_);
    scanField_ = new QLineEdit(scanRow_);
    scanField_->setObjectName(QStringLiteral("scanField"));
    scanField_->setMinimumWidth(220);
    scanPort_ = new QComboBox(scanRow_);
    scanPort_->setObjectName(QStringLiteral("scanPort"));
    pendingLabel_ = new QLabel(scanRow_);
    pendingLabel_->setObjectName(QStringLiteral("scanPending"));
    operatorLabel_ = new QLabel(scanRow_);
    operatorField_ = new QLineEdit(scanRow_);
    operatorField_->setObjectName(QStringLiteral("operatorField"));
    operatorField_->setMaximumWidth(160);
    scan->addWidget(scanLabel_);
    scan->addWidget(scanField_, 2);
    scan->addWidget(scanPort_);
    scan->addWidget(pendingLabel_, 3);
    scan->addWidget(operatorLabel_);
    scan->addWidget(operatorField_, 1);
    layout->addWidget(scanRow_);
    // The text is copied before the field is cleared for the next scan. Entry 0 of the port list
    // is the translated "Next unit", so it is sent as an empty port name and not by its text.
    connect(scanField_, &QLineEdit::returnPressed, this, [this] {
        const QString code = scanField_->text();
        scanField_->clear();
        scanCode(code, scanPort_->currentIndex() > 0 ? scanPort_->currentText() : QString());
    });
    // Passes a changed name to the running station at once. loadJob hands the field's text to a
    // newly opened one, so the name outlives a change of job.
    connect(operatorField_, &QLineEdit::textChanged, this, [this](const QString &name) {
        if (station_)
            station_->setOperatorName(name);
    });

    auto *splitter = new QSplitter(Qt::Vertical, central);
    splitter_ = splitter;
    auto *scroll = new QScrollArea(splitter);
    tileScroll_ = scroll;
    // The tile columns depend on the viewport's width, and the resize events go to the viewport
    // rather than to this window; eventFilter picks them up and lays the tiles out again.
    scroll->viewport()->installEventFilter(this);
    scroll->setWidgetResizable(true);
    auto *tiles = new QWidget(scroll);
    tileGrid_ = new QGridLayout(tiles);
    tileGrid_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    scroll->setWidget(tiles);
    model_ = new StationModel(this);
    // The model may report several rows in one signal, so the whole range is redrawn. Tiles change
    // their state through this path, apart from the notes set directly for labels, scans and
    // rework.
    connect(model_, &StationModel::dataChanged, this,
            [this](const QModelIndex &from, const QModelIndex &to) {
                for (int row = from.row(); row <= to.row(); ++row)
                    showPort(row);
            });
    results_ = new QTableWidget(0, 5, splitter);
    results_->setObjectName(QStringLiteral("resultsTable"));
    results_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    results_->horizontalHeader()->setStretchLastSection(true);
    results_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    results_->verticalHeader()->setVisible(false);
    splitter->addWidget(scroll);
    splitter->addWidget(results_);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    scroll->setMinimumHeight(250);
    splitter->setSizes({450, 200});
    layout->addWidget(splitter, 1);
    setCentralWidget(central);

    stateLabel_ = new QLabel(this);
    stateLabel_->setObjectName(QStringLiteral("stateLabel"));
    stateLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusBar()->addPermanentWidget(stateLabel_, 1);

    connect(startButton_, &QPushButton::clicked, this, &StationWindow::start);
    connect(pauseButton_, &QPushButton::clicked, this, &StationWindow::pause);
    connect(stopButton_, &QPushButton::clicked, this, &StationWindow::stopRun);
    connect(jobButton_, &QPushButton::clicked, this, &StationWindow::chooseJob);
    connect(languageButton_, &QPushButton::clicked, this, [this] { setEnglish(!english_); });
}

// Rewrites the fixed texts and the idle tiles. Rows in the results table and the message in the
// state label keep the language they were written in.
void StationWindow::setEnglish(bool english) {
    english_ = english;
    retranslate();
}

// Besides the texts this brings the visibility of the scan widgets, the job line, the counters and
// the buttons up to date, so it is also called when the station or engineer_ has changed. It must
// cope with station_ being null.
void StationWindow::retranslate() {
    setWindowTitle(tr2("Velquist 生产工位", "Velquist station"));
    startButton_->setText(tr2("开始", "Start"));
    pauseButton_->setText(tr2("暂停", "Pause"));
    stopButton_->setText(tr2("停止", "Stop"));
    jobButton_->setText(engineer_ ? tr2("更换工单…", "Change job…")
                                  : tr2("工程师模式…", "Engineer mode…"));
    languageButton_->setText(english_ ? QStringLiteral("中文") : QStringLiteral("English"));
    mute_->setText(tr2("静音", "Mute"));
    scanLabel_->setText(tr2("扫码:", "Scan:"));
    // Entry 0 is made once and then only renamed. layoutTiles rebuilds the entries from 1 on and
    // relies on this one staying first.
    if (scanPort_->count() == 0)
        scanPort_->addItem(QString());
    scanPort_->setItemText(0, tr2("下一台设备", "Next unit"));
    operatorLabel_->setText(tr2("操作员:", "Operator:"));
    operatorField_->setPlaceholderText(tr2("(本账户)", "(this account)"));
    const bool scanning = station_ && station_->job().scan != StationJob::Scan::Off;
    for (QWidget *w : {static_cast<QWidget *>(scanLabel_), static_cast<QWidget *>(scanField_),
                       static_cast<QWidget *>(scanPort_), static_cast<QWidget *>(pendingLabel_)})
        w->setVisible(scanning);
    scanField_->setPlaceholderText(tr2("扫描设备条码后回车", "Scan the unit's code, then Enter"));
    showPendingCodes();
    results_->setHorizontalHeaderLabels({tr2("时间", "Time"), tr2("端口", "Port"),
                                         tr2("写入值", "Values"), tr2("结果", "Verdict"),
                                         tr2("原因", "Reason")});
    // Tiles with a verdict are passed over, because reset() would erase a PASS or FAIL the
    // operator has yet to act on.
    for (auto it = tiles_.begin(); it != tiles_.end(); ++it) {
        if (it.value()->verdictText().isEmpty())
            it.value()->reset(tr2("等待设备", "Waiting for a unit"));
    }
    QString job =
        tr2("工单: ", "Job: ") + (jobPath_.isEmpty() ? tr2("(未加载)", "(none loaded)") : jobPath_);
    if (station_) {
        job += QLatin1Char('\n') + tr2("记录: ", "Record: ") +
               (station_->job().recordPath.isEmpty() ? tr2("(无)", "(none)")
                                                     : station_->job().recordPath);
        job += QStringLiteral("   ") + tr2("数据库: ", "Ledger: ") +
               (ledgerName_.isEmpty() ? tr2("(无)", "(none)") : ledgerName_);
    }
    jobLabel_->setText(job);
    updateCounters();
    updateButtons();
}

// Replaces the station in stages: read and check the job, stop the old station, open the new one,
// then take it into use. A job that fails the check leaves the old station in place; a failure to
// open leaves none. On success the new station is paused, and start() has to be called for it to
// work.
bool StationWindow::loadJob(const QString &path, QString *error) {
    QString why;
    StationJob job;
    // Setting halted_ disables Start and keeps later warnings from covering the message; a later
    // successful load clears it. The error pointer is optional.
    const auto fail = [&](const QString &text) {
        halted_ = text;
        stateLabel_->setText(text);
        stateLabel_->setStyleSheet(QStringLiteral("color: #c62828; font-weight: bold;"));
        if (error)
            *error = text;
        return false;
    };
    if (running_)
        return fail(tr2("运行中不能更换工单", "Stop the station before loading a job"));
    // A locked job is replaced, or read again after an edit, by the engineer
    // only; the job as it was loaded goes on (Stop, then Start).
    QByteArray content;
    readRegularFile(path, 1 << 20, &content);
    // The lock goes by content, not by time stamp: a file saved again with the same bytes has the
    // same hash and counts as unchanged.
    const QByteArray contentHash = QCryptographicHash::hash(content, QCryptographicHash::Sha256);
    bool keepPinned = false;
    if (!mayReplaceJob(path, contentHash, &why)) {
        // Two cases of a refused file. Another path is turned down without touching halted_, so
        // the loaded job can still be started. The same path with new content is not read at all;
        // the job in memory is used again, which lets stopRun reopen a locked job after someone
        // edited its file.
        if (!station_ || QFileInfo(path).absoluteFilePath() != jobPath_) {
            stateLabel_->setText(why);
            if (error)
                *error = why;
            return false;
        }
        keepPinned = true;
    }
    // The job has to be copied out here, before station_ is moved away below.
    if (keepPinned) {
        job = station_->job();
    } else if (!readStationJob(path, &job, &why) ||
               !checkStationJob(job, snOffset_, snLength_, &why, kOnLedger)) {
        return fail(why);
    }
    // The old station's units in flight finish, and the new one opens its
    // ledger (a server may take its time to answer), off this thread.
    std::shared_ptr<Station> old = std::move(station_);
    if (old)
        offGuiThread([&old] { old->stop(); });
    // The units that passed and are still in the fixture are not programmed
    // again by the next run (the same job or another): it takes them over.
    const QList<Station::PassedUnit> passed =
        old ? old->passedUnits() : QList<Station::PassedUnit>();
    // The passed units are read after stop(), when the list is settled, and before this release.
    // station_ has been null since the move, so calls that run in the local event loop find no
    // station. A scan still being answered holds its own reference and may keep the old one alive
    // a little longer.
    offGuiThread([&old] { old.reset(); });
    // The map is emptied before the widgets are deleted, so no lookup can return a tile that is
    // gone. The model is cleared with it, as its rows belong to the old job's ports.
    tiles_.clear();
    model_->clear();
    QLayoutItem *item;
    while ((item = tileGrid_->takeAt(0)) != nullptr) {
        delete item->widget();
        delete item;
    }
    StationSettings settings;
    settings.snOffset = snOffset_;
    settings.snLength = snLength_;
    settings.transcriptPath = transcriptPath;
    settings.program = QStringLiteral("velquist");
    // An override set on the window wins; the environment variable is read when there is none. If
    // both are empty the location passed on is empty too.
    settings.ledgerLocation =
        databaseOverride.isEmpty() ? qEnvironmentVariable("VELQUIST_DATABASE") : databaseOverride;
    settings.makePacer = makePacer_;
    // Posts the call to the window's thread with its own copy of the text. Since the window is the
    // receiver, a call still queued when it is destroyed is dropped. The station's other callbacks
    // below follow the same pattern.
    settings.onWarning = [this](const QString &text) {
        QMetaObject::invokeMethod(
            this, [this, text] { onWarning(text); }, Qt::QueuedConnection);
    };
    // The job's labels, printed on a thread of their own as units pass.
    if (job.label.enabled())
        settings.labels = std::make_shared<LabelPrinter>(job.label);
    QStringList skipped;
    Station::OpenFailure failure = Station::OpenFailure::None;
    std::unique_ptr<Station> station;
    QMap<QString, qint64> left;
    // Opening and the first count of values run together off this thread. The locals captured by
    // reference stay valid, as offGuiThread returns only after its worker has ended.
    offGuiThread([&] {
        station = Station::open(backend_, job, settings, &skipped, &why, &failure);
        if (station)
            left = station->valuesLeft();
    });
    // Cleared ahead of the failure return, so that the name of the old ledger does not remain when
    // no station was opened.
    ledgerName_.clear();
    if (!station)
        return fail(why);
#ifdef VELQUIST_HAVE_LEDGER
    if (station->ledger) {
        ledgerName_ = station->ledger->name();
        // This account's own ledger, where the machine's is not installed: said.
        if (settings.ledgerLocation.isEmpty() && job.database.isEmpty() && !defaultLedger().machine)
            ledgerName_ += tr2("（本账户自己的，本机数据库未安装）",
                               " (this account's own: the machine's is not installed)");
    }
#endif
    // The callbacks are attached before the station is given work, so that nothing it reports goes
    // unheard.
    station->onEvent = [this](const StationEvent &e) {
        QMetaObject::invokeMethod(
            this, [this, e] { onEvent(e); }, Qt::QueuedConnection);
    };
    station->onHalt = [this](const QString &text) {
        QMetaObject::invokeMethod(
            this, [this, text] { onHalt(text); }, Qt::QueuedConnection);
    };
    station->onLabel = [this](const LabelOutcome &o) {
        QMetaObject::invokeMethod(
            this, [this, o] { onLabel(o); }, Qt::QueuedConnection);
    };
    station->onValuesLeft = [this](const QMap<QString, qint64> &left) {
        QMetaObject::invokeMethod(
            this, [this, left] { showValuesLeft(left); }, Qt::QueuedConnection);
    };
    // Stays paused until start() lifts it, so loading a job does not begin production.
    station->setPaused(true);
    // The fixture's ports, with or without a unit.
    for (const QString &label : job.ports.keys())
        tileFor(label);
    // Handed over before start() can let the station look at its ports; otherwise a finished unit
    // still in the fixture could be taken for a new one.
    station->keepPassed(passed);
    station_ = std::move(station);
    station_->setOperatorName(operatorField_->text());
    jobPath_ = QFileInfo(path).absoluteFilePath();
    // With the job kept from memory the hash must stay that of the content it was read from.
    // Storing the new one would make the edited file count as accepted, and the next load would
    // take it without engineer mode.
    if (!keepPinned)
        pinnedContentHash_ = contentHash;
    // The lock follows the job now loaded, and loading ends engineer mode. stopRun, which reloads
    // on its own account, puts engineer_ back afterwards.
    lockHash_ = job.engineerHash;
    halted_.clear();
    engineer_ = false;
    stateLabel_->setStyleSheet(QString());
    // The notice about a changed file comes first and hides the list of spoiled values when both
    // apply.
    stateLabel_->setText(
        keepPinned          ? tr2("工单文件已被修改: 仍使用加载时的工单 (工程师模式可加载修改后的)",
                                  "The job file changed on disk: the job as loaded goes on (engineer mode "
                                           "loads the changed one)")
        : skipped.isEmpty() ? tr2("工单已加载", "Job loaded")
                            : tr2("已作废: ", "Spoiled: ") + skipped.join(QStringLiteral(", ")));
    // Set before retranslate(), which redraws the pools line from it.
    left_ = left;
    retranslate();
    refreshCounters();
    return true;
}

// Shows the counts at hand first, then asks the ledger for this job's figures since the shift
// began and replaces them when the answer comes. Without a ledger the window's own counts stand.
void StationWindow::refreshCounters() {
    updateCounters();
#ifdef VELQUIST_HAVE_LEDGER
    if (!station_ || !station_->ledger)
        return;
    // Asked on a thread of the pool: a slow server never holds this one up.
    // An answer that a later question overtook is dropped.
    const std::shared_ptr<Ledger> ledger = station_->ledger;
    // What the question needs is copied here, so that the pool thread reads no member of the
    // window.
    const QString jobHash = station_->job().contentHash;
    const QDateTime since = shiftStart(station_->job().shifts, QDateTime::currentDateTime());
    // Example: question 7 is slow and question 8 is asked meanwhile. When the answer to 7 arrives
    // countsAsked_ is 8, the tickets differ and it is dropped, so older figures cannot replace
    // newer ones.
    const quint64 ticket = ++countsAsked_;
    QPointer<StationWindow> self(this);
    QThreadPool::globalInstance()->start([ledger, jobHash, since, ticket, self] {
        QString error;
        const LedgerUnitCounts counts = ledger->unitCounts(jobHash, since, &error);
        // After an error the figures on display are left as they are; the next finished unit asks
        // again.
        if (!error.isEmpty())
            return;
        // The receiver is the application, not the window, because the window may be destroyed
        // while the ledger is being asked. The guarded pointer is tested inside the call, on the
        // thread that destroys the window, so it cannot become null between test and use.
        QMetaObject::invokeMethod(
            qApp,
            [self, ticket, counts] {
                if (!self || ticket != self->countsAsked_)
                    return;
                // Replaces, rather than adds to, the counts onEvent raised in the meantime. An
                // empty first time gives an invalid firstUnit_, and the rate then falls back to
                // the time since Start.
                self->passed_ = counts.passed;
                self->failed_ = counts.failed;
                self->firstUnit_ = QDateTime::fromString(counts.first, Qt::ISODateWithMs);
                self->updateCounters();
            },
            Qt::QueuedConnection);
    });
#endif
}

// True without a lock, in engineer mode, or for the same absolute path with the same content hash.
// The reason is written only on refusal, and the pointer is used without a test, so callers must
// pass one.
bool StationWindow::mayReplaceJob(const QString &path, const QByteArray &contentHash,
                                  QString *why) const {
    if (lockHash_.isEmpty() || engineer_)
        return true;
    if (QFileInfo(path).absoluteFilePath() == jobPath_ && contentHash == pinnedContentHash_)
        return true;
    *why = tr2("工单已锁定: 更换或修改后的工单需要工程师模式",
               "The job is locked: another job, or this one changed on disk, needs engineer mode");
    return false;
}

// Serves both the first start and the return from a pause. While halted_ holds a reason it does
// nothing; a successful loadJob has to clear that first.
void StationWindow::start() {
    if (!station_ || !halted_.isEmpty())
        return;
    // Engineer mode ends when production starts.
    if (engineer_) {
        engineer_ = false;
        retranslate();
    }
    running_ = true;
    station_->setPaused(false);
    if (halted_.isEmpty())
        stateLabel_->setText(tr2("运行中", "Running"));
    // The clock starts with the first Start and runs on through pauses and stops, so the hourly
    // rate based on it includes idle time.
    if (!shift_.isValid())
        shift_.start();
    // The station looks at the bus and asks the ledger on its own threads:
    // this thread only shows what it says.
    station_->runScheduler(kPollMs);
    updateButtons();
}

// running_ stays true: a paused run still offers Stop and still bars a change of job, and Start
// takes it up again.
void StationWindow::pause() {
    if (!station_)
        return;
    station_->setPaused(true);
    stateLabel_->setText(tr2("已暂停: 正在进行的设备会完成", "Paused: units in progress finish"));
    updateButtons();
}

// Stopping ends with the same job loaded again, since a fresh station is opened for the next run.
// That reload also clears halted_ when it succeeds, which is how Start becomes available after a
// halt.
void StationWindow::stopRun() {
    if (!station_)
        return;
    // The units in flight stop before their next report; what the ledger
    // could not take is offered to it once more.
    offGuiThread([this] { station_->stop(); });
    // Must be false before loadJob, which refuses to load during a run.
    running_ = false;
    // Events still queued from the workers are shown before the job is
    // opened again for the next start.
    QCoreApplication::processEvents();
    // A copy, because loadJob takes its path by reference and assigns jobPath_ itself.
    const QString path = jobPath_;
    // loadJob switches engineer mode off on success, so the state is saved and put back; the texts
    // and buttons are then redrawn for it.
    const bool wasEngineer = engineer_;
    loadJob(path);
    engineer_ = wasEngineer;
    retranslate();
}

void StationWindow::showValuesLeft(const QMap<QString, qint64> &left) {
    left_ = left;
    updateCounters();
}

// Sorts a report into one of three ways: carried over from before Stop, a new attempt on a cut
// unit, or an ordinary one. The first two change the model, and so the tile, but return before the
// counting and the table; the last goes on to both once its state is a finished one.
void StationWindow::onEvent(const StationEvent &e) {
    if (e.carried) {
        // Passed before Stop: shown as such, counted and listed once already.
        StationEvent shown = e;
        shown.reason = tr2("已烧录过 (%1): 取出后放入下一台",
                           "already programmed (%1): take it out for the next unit")
                           .arg(e.reason);
        model_->apply(shown);
        return;
    }
    if (e.again) {
        // The unit carries the serial its last attempt left unsettled.
        StationEvent shown = e;
        shown.reason = tr2("同一台设备重新烧录 (上次被中断)",
                           "a new attempt on the same unit (its last one was cut)");
        model_->apply(shown);
        return;
    }
    // The model keeps each port's state; its tile is drawn from it (showPort).
    const int row = model_->apply(e);
    // Such an event may have used up a code or begun to wait for one, so the list of waiting codes
    // is read again.
    if (!e.code.isEmpty() || e.needsCode)
        showPendingCodes();
    if (!StationModel::finished(e.state))
        return;
    // A unit's verdict: counted once, listed once.
    if (e.state == UnitState::Passed)
        ++passed_;
    else if (e.state == UnitState::Failed)
        ++failed_;
    // A finished state that is neither passed nor failed still gets a row here but adds to neither
    // count. The values come from the port's row in the model, which apply() has just updated.
    addResult(e, model_->port(row).values);
    refreshCounters();
    // Sent last, so that listeners find the table and the counters already up to date.
    if (e.state == UnitState::Failed)
        emit unitFailed(e.label);
}

// Reports a label without touching the verdict, since printing does not decide whether a unit
// passed. The port may have no tile, for instance after a change of job, hence the null tests. The
// success message goes after four seconds; the failure message has no timeout and stays until
// replaced.
void StationWindow::onLabel(const LabelOutcome &o) {
    StationTile *tile = tiles_.value(o.request.port);
    if (o.printed) {
        if (tile)
            tile->setNote(tr2("标签已打印", "label printed"));
        statusBar()->showMessage(tr2("%1: 标签已打印", "%1: label printed").arg(o.request.port),
                                 4000);
        return;
    }
    // The printer stopped: this label and the ones after it wait for it.
    const QString why =
        tr2("标签未打印: %1。设备仍为合格, 标签已排队, 打印机恢复后补打 (%2 张等待)",
            "Label not printed: %1. The unit stays PASS; its label is queued and "
            "prints when the printer is back (%2 waiting)")
            .arg(o.reason)
            .arg(o.waiting + 1);
    if (tile)
        tile->setNote(tr2("标签未打印 (已排队)", "label not printed (queued)"));
    statusBar()->showMessage(why);
}

bool StationWindow::reworkUnit(const QString &label) {
    const int row = model_->rowOf(label);
    // Needs engineer mode, a run that is stopped and a port whose unit passed. Otherwise it
    // returns false and changes nothing; the menu greys the entry by the same conditions.
    if (!engineer_ || running_ || !station_ || row < 0 ||
        model_->port(row).state != UnitState::Passed)
        return false;
#ifdef Q_OS_UNIX
    const QString engineer = safefile_detail::accountName(::geteuid());
#else
    const QString engineer = qEnvironmentVariable("USERNAME");
#endif
    // The account name goes along as who asked for it, for example "engineer line1". The unit is
    // named by its device, not by its port.
    station_->rework(model_->port(row).device, QStringLiteral("engineer ") + engineer);
    if (StationTile *tile = tiles_.value(label))
        tile->setNote(tr2("开始后重新烧录", "re-worked at Start"));
    return true;
}

// Blank input is ignored. The task holds its own reference to the station, so a job change while
// the ledger is being asked cannot destroy it under the call.
void StationWindow::scanCode(const QString &code, const QString &port) {
    if (!station_ || code.trimmed().isEmpty())
        return;
    // Asked on the scans' own thread, one after the other in the order they
    // were scanned: the ledger is asked whether a unit has the code already.
    const std::shared_ptr<Station> station = station_;
    QPointer<StationWindow> self(this);
    scanPool_.start([station, code, port, self] {
        QString boundTo, why;
        const bool bound = station->scan(code, port, &boundTo, &why);
        QMetaObject::invokeMethod(
            qApp,
            [=] {
                // An answer from a station that has since been replaced is dropped: its binding
                // means nothing to the new one.
                if (self && self->station_ == station)
                    self->showScanAnswer(code.trimmed(), port, bound, boundTo, why);
            },
            Qt::QueuedConnection);
    });
}

void StationWindow::showScanAnswer(const QString &code, const QString &port, bool bound,
                                   const QString &boundTo, const QString &why) {
    // A refused code turns the field red until the next accepted one, and the reason is also noted
    // on the port's tile if a port was picked. An accepted code A1 reads "A1: for the next unit"
    // when neither a port was chosen nor one bound, else "A1 → P03", where the port bound goes
    // before the one chosen.
    if (!bound) {
        const QString text = tr2("条码被拒绝: ", "Code refused: ") + why;
        scanField_->setStyleSheet(QStringLiteral("background: #ffcdd2;"));
        scanField_->setToolTip(text);
        statusBar()->showMessage(text, 15000);
        if (StationTile *tile = tiles_.value(port))
            tile->setNote(text);
    } else {
        scanField_->setStyleSheet(QString());
        scanField_->setToolTip(QString());
        statusBar()->showMessage(
            boundTo.isEmpty() && port.isEmpty()
                ? tr2("%1: 给下一台设备", "%1: for the next unit").arg(code)
                : QStringLiteral("%1 \u2192 %2").arg(code, boundTo.isEmpty() ? port : boundTo),
            8000);
    }
    showPendingCodes();
}

// The station gives pairs of port and code, with an empty port for the next unit. Pairs ("", A1),
// ("", A2) and (P03, B7) give "Next: A1, A2; P03: B7". Without a station the label is emptied.
void StationWindow::showPendingCodes() {
    QStringList next, ports;
    if (station_) {
        for (const auto &c : station_->pendingCodes())
            (c.first.isEmpty() ? next : ports)
                << (c.first.isEmpty() ? c.second : c.first + QStringLiteral(": ") + c.second);
    }
    QStringList parts;
    if (!next.isEmpty())
        parts << tr2("待用: ", "Next: ") + next.join(QStringLiteral(", "));
    parts << ports;
    pendingLabel_->setText(parts.join(QStringLiteral("; ")));
}

// Returns the port's tile, making it on first use, so a port the job does not list still gets one
// when it reports. A new tile changes the count, which can switch the whole grid to compact or
// dense, so the layout is redone.
StationTile *StationWindow::tileFor(const QString &label) {
    StationTile *tile = tiles_.value(label);
    if (tile)
        return tile;
    tile = new StationTile(label, tileGrid_->parentWidget());
    // The engineer re-works a passed unit from its tile.
    tile->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tile, &QWidget::customContextMenuRequested, this, [this, label, tile](QPoint at) {
        // The row is looked up when the menu opens, not when the tile is made, because the model
        // may have been cleared or filled in between.
        const int row = model_->rowOf(label);
        QMenu menu(tile);
        QAction *rework = menu.addAction(tr2("重新烧录此设备", "Rework this unit"));
        rework->setEnabled(engineer_ && !running_ && row >= 0 &&
                           model_->port(row).state == UnitState::Passed);
        // The menu runs its own event loop, so the state can change while it is open; reworkUnit
        // therefore tests the conditions again. Dismissing the menu returns null, which is not the
        // action.
        if (menu.exec(tile->mapToGlobal(at)) == rework)
            reworkUnit(label);
    });
    // Entered in the map before layoutTiles, which places what it finds there.
    tiles_.insert(label, tile);
    tile->reset(tr2("等待设备", "Waiting for a unit"));
    layoutTiles();
    return tile;
}

// Runs when a tile is added and when the viewport is resized. It rebuilds the port list, picks the
// tile form by the number of ports, places the tiles and, for compact ones, enlarges their pane.
void StationWindow::layoutTiles() {
    // Tiles in port order, whichever unit spoke first; as many columns as
    // the width takes, so that 32 ports fit a 1366x768 screen.
    QStringList labels = tiles_.keys();
    std::sort(labels.begin(), labels.end(), portOrder);
    // The ports a code may be scanned for, in the same order.
    const QString picked = scanPort_->currentIndex() > 0 ? scanPort_->currentText() : QString();
    while (scanPort_->count() > 1)
        scanPort_->removeItem(1);
    scanPort_->addItems(labels);
    // The choice is restored by its text, since its index may have moved. If the port is gone, or
    // none was picked, findText gives -1 and the list returns to entry 0.
    scanPort_->setCurrentIndex(qMax(0, scanPort_->findText(picked)));
    const bool compact = labels.size() >= kCompactFrom;
    const bool dense = labels.size() >= kDenseFrom;
    const int width = tileScroll_->viewport()->width();
    const int spacing = tileGrid_->horizontalSpacing() + 2;
    // With a viewport of 1300 and a grid spacing of 6, spacing is 8: compact tiles take 158 each
    // and fit 8 columns, dense ones take 126 and fit 10. The lower bound of 1 matters for a
    // viewport narrower than a tile, as the loop below divides by this number.
    const int columns =
        compact ? qBound(1, width / ((dense ? kDenseTileWidth : kCompactTileWidth) + spacing),
                         qMax(1, int(labels.size())))
                : kTileColumns;
    for (int n = 0; n < labels.size(); ++n) {
        StationTile *t = tiles_.value(labels[n]);
        t->setCompact(compact, dense);
        // Taken out first, so that the tile moves to its new cell instead of being listed in the
        // grid twice.
        tileGrid_->removeWidget(t);
        tileGrid_->addWidget(t, n / columns, n % columns);
    }
    // Many ports: the tiles take what the results table can spare (it keeps
    // a few rows).
    if (compact && !labels.isEmpty()) {
        // Rounds up: 33 tiles in 10 columns give (33 + 9) / 10 = 4 rows.
        const int rows = (int(labels.size()) + columns - 1) / columns;
        const int needed =
            rows *
                (tiles_.value(labels.first())->sizeHint().height() + tileGrid_->verticalSpacing()) +
            tileGrid_->contentsMargins().top() + tileGrid_->contentsMargins().bottom() + 4;
        const QList<int> sizes = splitter_->sizes();
        const int total = sizes.value(0) + sizes.value(1);
        // Example: 500 needed of 600 in total gives min(500, 490) = 490, and 110 stay for the
        // results.
        const int tilesHeight = qMin(needed, total - kResultsMinHeight);
        // The pane is only made larger, so a bigger one set by dragging the splitter is kept. A
        // total of 0 means the splitter has no sizes yet, and there is nothing to share out.
        if (total > 0 && sizes.value(0) < tilesHeight)
            splitter_->setSizes({tilesHeight, total - tilesHeight});
    }
}

// Only listens: the event goes on to the base class, so the viewport still handles its own resize.
bool StationWindow::eventFilter(QObject *watched, QEvent *event) {
    if (watched == tileScroll_->viewport() && event->type() == QEvent::Resize)
        layoutTiles();
    return QMainWindow::eventFilter(watched, event);
}

// Draws one port from the model's state alone, so it can be called again for the same row without
// harm. tileFor may create the tile here.
void StationWindow::showPort(int row) {
    const StationModel::Port &p = model_->port(row);
    StationTile *tile = tileFor(p.label);
    tile->setCode(p.code);
    switch (p.state) {
        case UnitState::Programming:
            // Has to come before the values and the note: on the first report of a new unit it
            // clears both, and would wipe what was just set.
            tile->programming(p.step, p.percent);
            tile->setValues(p.values);
            if (!p.reason.isEmpty())
                tile->setNote(p.reason);
            break;
        // Stopped and not-started units are drawn with the text FAIL as well, so they too stay and
        // only their step line changes. A PASS, or a tile without a verdict, goes back to waiting.
        case UnitState::Gone:
            // A FAIL stays until the next unit is plugged into this port, so
            // that the operator sees which one to set aside.
            if (tile->verdictText() != QLatin1String("FAIL"))
                tile->reset(tr2("等待设备", "Waiting for a unit"));
            else
                tile->setStep(tr2("已取出", "Taken out"));
            break;
        case UnitState::Waiting:
            // Both waits pass -1, which leaves the bar alone. The empty note clears the remark of
            // an earlier state, so that the request for a scan stands by itself.
            if (p.needsCode) {
                tile->programming(tr2("请扫描设备条码", "Scan the unit's code"), -1);
                tile->setNote(QString());
            } else {
                tile->programming(tr2("等待数据库", "Waiting for the ledger"), -1);
            }
            break;
        case UnitState::Passed:
        case UnitState::Failed:
        case UnitState::Stopped:
        case UnitState::NotStarted: {
            // The advice goes on the first line and the technical reason below it, because a
            // compact tile shows the first line. For "sn lost: no answer" that line is "The unit
            // stopped answering: re-seat it."
            const bool pass = p.state == UnitState::Passed;
            QString reason = p.reason;
            if (p.again)
                reason = tr2("同一台设备重新烧录 (上次被中断)",
                             "a new attempt on the same unit (its last one was cut)") +
                         (reason.isEmpty() ? QString() : QLatin1Char('\n') + reason);
            if (p.state == UnitState::Stopped || p.state == UnitState::NotStarted)
                reason = tr2("已停止: ", "Stopped: ") + reason;
            else if (p.state == UnitState::Failed)
                reason = advice(p.reason) + QLatin1Char('\n') + p.reason;
            // The two words are left untranslated: the case for a removed unit compares the tile's
            // text with "FAIL".
            tile->verdict(pass ? QStringLiteral("PASS") : QStringLiteral("FAIL"), pass, reason);
            break;
        }
    }
}

// The first match decides, so the order counts. "upgrade lost: …" gets the advice for a silent
// unit, because " lost" is tested before the upgrade prefix. The leading space in some words asks
// for a step name before them. A new outcome belongs above the more general tests it would
// otherwise fall under.
QString StationWindow::advice(const QString &reason) const {
    // What the operator does, from the step's outcome in the technical
    // reason ("sn lost: no answer", "upgrade failed: …", "sn: …").
    const auto has = [&](const char *word) { return reason.contains(QLatin1String(word)); };
    if (has("device gone") || has(" not-reached"))
        return tr2("烧录中设备被拔出: 重新插好",
                   "The unit was pulled out while being programmed: "
                   "plug it back in.");
    if (has(" lost") || has("no answer"))
        return tr2("设备没有应答: 重新插好再试", "The unit stopped answering: re-seat it.");
    if (has(" refused"))
        return tr2("设备拒绝写入: 放到一边并叫工程师",
                   "The unit refused the value: set it aside and call the engineer.");
    if (has("verify-failed"))
        return tr2("写入的值读回不对: 放到一边并叫工程师",
                   "The value did not stay in the unit: set it aside and call the engineer.");
    if (reason.startsWith(QLatin1String("upgrade ")))
        return tr2("固件升级失败: 重新插好再试一次, 仍失败就放到一边",
                   "The firmware upgrade failed: re-seat the unit once more, then set it aside.");
    // Matches a single lower-case word followed directly by a colon, as in "sn: …", where no
    // outcome stands between step and colon. "sn write: …" has a space before the colon and falls
    // through to the general advice.
    if (reason.contains(QRegularExpression(QStringLiteral("^[a-z-]+: "))))
        return tr2("取不到要写入的值: 叫工程师",
                   "No value could be taken for the unit: call the "
                   "engineer.");
    return tr2("烧录失败: 放到一边并叫工程师",
               "Programming failed: set the unit aside and call the engineer.");
}

void StationWindow::addResult(const StationEvent &e, const QStringList &values) {
    // Inserted at the top so that the latest unit is in view. The time is when the window handles
    // the event, not a time taken from the event.
    results_->insertRow(0);
    const QString reason = e.state == UnitState::Failed
                               ? QStringLiteral("%1 (%2)").arg(advice(e.reason), e.reason)
                               : e.reason;
    const QStringList cells{
        QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")), e.label,
        values.join(QStringLiteral("; ")),
        e.state == UnitState::Passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"), reason};
    for (int c = 0; c < cells.size(); ++c) {
        auto *item = new QTableWidgetItem(cells[c]);
        // Column 3 holds the verdict; the number has to follow if the columns are rearranged.
        if (c == 3)
            item->setForeground(e.state == UnitState::Passed ? QColor(0x1a, 0x8f, 0x2e)
                                                             : QColor(0xc6, 0x28, 0x28));
        results_->setItem(0, c, item);
    }
    while (results_->rowCount() > kMaxResults)
        results_->removeRow(results_->rowCount() - 1);
}

// Leaves running_ as it is: Start is barred by halted_ while Stop stays available in a run, and
// stopping reloads the job, which clears the reason if that succeeds.
void StationWindow::onHalt(const QString &why) {
    halted_ = why;
    stateLabel_->setText(tr2("已停止接收新设备: ", "No new units are taken: ") + why);
    stateLabel_->setStyleSheet(QStringLiteral("color: #c62828; font-weight: bold;"));
    updateButtons();
}

void StationWindow::onWarning(const QString &text) {
    // The reason for a halt matters more than a later warning, which is not shown while one
    // stands.
    if (!halted_.isEmpty())
        return;
    stateLabel_->setText(text);
}

void StationWindow::updateCounters() {
    // Example: 47 passed and 3 failed give 50 done and a yield of 94.0%; over 2.5 hours that is 20
    // per hour. With nothing done the yield is "-", and so is the rate in the first 3.6 seconds
    // (0.001 hour), where a division would give huge numbers.
    const int done = passed_ + failed_;
    // Per hour since the shift's first unit (from the ledger), else since Start.
    const double hours = firstUnit_.isValid()
                             ? firstUnit_.msecsTo(QDateTime::currentDateTimeUtc()) / 3600000.0
                         : shift_.isValid() ? shift_.elapsed() / 3600000.0
                                            : 0;
    countersLabel_->setText(
        tr2("完成 %1   失败 %2   良率 %3%   每小时 %4",
            "Done %1   Failed %2   Yield %3%   Per hour %4")
            .arg(done)
            .arg(failed_)
            .arg(done ? QString::number(100.0 * passed_ / done, 'f', 1) : QStringLiteral("-"))
            .arg(hours > 0.001 ? QString::number(done / hours, 'f', 0) : QStringLiteral("-")));
    QStringList pools;
    bool runningOut = false;
    for (auto it = left_.cbegin(); it != left_.cend(); ++it) {
        // A negative count is not a number of values left, so that pool is neither listed nor able
        // to set off the warning.
        if (it.value() < 0)
            continue;
        pools << tr2("%1 剩余 %2", "%1 left: %2").arg(it.key()).arg(it.value());
        runningOut = runningOut || it.value() < kRunningOutBelow;
    }
    QString text = pools.join(QStringLiteral("   "));
    if (runningOut)
        text += QStringLiteral("   ") + tr2("⚠ 即将用完", "⚠ running out");
    poolsLabel_->setText(text);
    poolsLabel_->setStyleSheet(runningOut ? QStringLiteral("color: #c62828; font-weight: bold;")
                                          : QString());
}

// Running offers Pause and Stop, paused offers Start and Stop, and stopped offers Start and the
// job button. It has to be called after a change to station_, running_, halted_ or the pause,
// since nothing else keeps the buttons in step.
void StationWindow::updateButtons() {
    const bool loaded = station_ != nullptr;
    const bool active = running_ && loaded && !station_->paused();
    startButton_->setEnabled(loaded && !active && halted_.isEmpty());
    pauseButton_->setEnabled(active);
    stopButton_->setEnabled(running_);
    jobButton_->setEnabled(!running_);
}

// Returns false for a wrong password and also when the job sets none, as there is then nothing to
// unlock.
bool StationWindow::unlock(const QString &password) {
    if (lockHash_.isEmpty() || !checkEngineerPassword(password, lockHash_))
        return false;
    engineer_ = true;
    // Engineer mode ends by itself when nobody starts production.
    const int session = ++engineerSession_;
    // Each unlock has its own number. If the engineer unlocks as session 1 and again as session 2,
    // the first timer finds 1 against 2 and does nothing, so the second unlock gets its full time.
    QTimer::singleShot(engineerTimeoutMs, this, [this, session] {
        if (session == engineerSession_ && engineer_) {
            engineer_ = false;
            retranslate();
        }
    });
    retranslate();
    return true;
}

// Cancelling the question changes nothing; only an answer that fails the check is reported as a
// wrong password.
void StationWindow::askUnlock() {
    if (lockHash_.isEmpty()) {
        stateLabel_->setText(tr2("工单未设置工程师密码 ([station] engineer)",
                                 "The job sets no engineer password ([station] engineer)"));
        return;
    }
    bool ok = false;
    const QString password =
        QInputDialog::getText(this, tr2("工程师模式", "Engineer mode"), tr2("密码:", "Password:"),
                              QLineEdit::Password, QString(), &ok);
    if (ok && !unlock(password))
        stateLabel_->setText(tr2("密码错误", "Wrong password"));
}

void StationWindow::chooseJob() {
    if (running_)
        return;
    // Without a locked job yet there is nothing to protect.
    if (!lockHash_.isEmpty() && !engineer_) {
        askUnlock();
        return;
    }
    const QString path = QFileDialog::getOpenFileName(this, tr2("打开工单", "Open a job"),
                                                      QString(), QStringLiteral("*.ini"));
    if (!path.isEmpty())
        loadJob(path);
}

}  // namespace velquist
