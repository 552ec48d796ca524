// The station's face for the person at the bench: one tile per port with the
// step in progress and a large PASS or FAIL, the shift's counters and what is
// left in each pool, the latest results, and the record's and the ledger's
// state. It drives the same Station as velquist-cli station. A job is loaded
// once and locked: start, pause and stop are the operator's; loading another
// job needs the engineer's password (kept hashed in the job). Nothing it says
// during a run is a modal box. Both caption languages.
#pragma once

#include "hid/hidbackend.h"
#include "hid/pacer.h"
#include "production/station.h"
#include "production/stationmodel.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QMap>
#include <QThreadPool>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSplitter;
class QTableWidget;

namespace velquist {

class StationTile;

class StationWindow : public QMainWindow {
    Q_OBJECT

public:
    // `backend` and the pacers are the station's; the window does not own
    // the backend. `snOffset`/`snLength` come from ZK_SN.ini.
    StationWindow(HidBackend &backend, std::function<std::unique_ptr<Pacer>()> makePacer,
                  QByteArray snOffset, int snLength, bool english, QWidget *parent = nullptr);
    ~StationWindow() override;

    // Reads and checks `path` and opens its ledger and record; false with the
    // reason shown in the window (and in *error) when it cannot run.
    bool loadJob(const QString &path, QString *error = nullptr);
    // The ledger to use when the job names none (tests, --database).
    QString databaseOverride;
    QString transcriptPath;

    bool running() const { return running_; }
    Station *station() { return station_.get(); }
    void setEnglish(bool english);
    bool english() const { return english_; }
    bool engineerMode() const { return engineer_; }
    // Closing while units are being programmed: finish them first, stop them
    // (their reports in flight end), or stay open. Asked in a box unless a
    // test sets it.
    enum class CloseChoice { Finish, Stop, StayOpen };
    std::function<CloseChoice()> askClose;
    // How long engineer mode lasts without a Start (10 minutes; tests shorten it).
    int engineerTimeoutMs = 10 * 60 * 1000;
    // Unlocks the engineer mode; false for a wrong password (or none set).
    bool unlock(const QString &password);
    // In engineer mode, while stopped: the passed unit on `label`'s port is
    // programmed again as a new unit at the next Start, recorded as a rework
    // with the engineer's account. False when that port shows no passed unit.
    bool reworkUnit(const QString &label);
    // A code as the scanner types it into the scan field (then Enter), for
    // the port picked beside it (empty: the next unit). The binding, or why
    // it was refused, shows when the station answers (off this thread).
    void scanCode(const QString &code, const QString &port = QString());

public slots:
    void start();
    void pause();
    void stopRun();

signals:
    // A unit failed (after its tile turned red); the window beeps unless muted.
    void unitFailed(const QString &label);

private:
    void build();
    void retranslate();
    void showValuesLeft(const QMap<QString, qint64> &left);
    void onEvent(const StationEvent &e);
    // Draws the tile of the model's row `row`.
    void showPort(int row);
    // The tile of `label`, made (and the tiles put in port order) when new.
    StationTile *tileFor(const QString &label);
    void layoutTiles();
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    QScrollArea *tileScroll_ = nullptr;
    QSplitter *splitter_ = nullptr;
    void onHalt(const QString &why);
    void onWarning(const QString &text);
    // A unit's label printed, or not (the unit stays passed; its label waits).
    void onLabel(const LabelOutcome &outcome);
    void addResult(const StationEvent &e, const QStringList &values);
    void updateCounters();
    // The counters again from the ledger (off this thread), then shown.
    void refreshCounters();
    void updateButtons();
    // Runs `work` on a thread of its own while this one goes on drawing
    // (input held back until it is done): a ledger whose server does not
    // answer, or units finishing, never freeze the window.
    void offGuiThread(const std::function<void()> &work);
    void askUnlock();
    void chooseJob();
    QString tr2(const char *chinese, const char *english) const;
    // A failed unit's reason for the operator: one sentence saying what to
    // do (re-seat, set aside, call the engineer), from the technical reason.
    QString advice(const QString &reason) const;

    HidBackend &backend_;
    std::function<std::unique_ptr<Pacer>()> makePacer_;
    QByteArray snOffset_;
    int snLength_;
    bool english_;
    bool engineer_ = false;
    bool running_ = false;
    QString jobPath_;
    // The job as it was loaded: its content's hash, and its engineer password's
    // hash, which guards the next job too (also when loading that one failed).
    QByteArray pinnedContentHash_;  // SHA-256
    QString lockHash_;
    bool mayReplaceJob(const QString &path, const QByteArray &contentHash, QString *why) const;
    int engineerSession_ = 0;
    QString ledgerName_;
    QString halted_;
    // Shared with the scans in flight on the pool's threads.
    std::shared_ptr<Station> station_;
    void showScanAnswer(const QString &code, const QString &port, bool bound,
                        const QString &boundTo, const QString &why);
    void showPendingCodes();
    QThreadPool scanPool_;  // one thread: scans bound in the order they came
    QWidget *scanRow_ = nullptr;
    QLabel *scanLabel_ = nullptr;
    QLineEdit *scanField_ = nullptr;
    QComboBox *scanPort_ = nullptr;
    QLabel *pendingLabel_ = nullptr;
    QLabel *operatorLabel_ = nullptr;
    QLineEdit *operatorField_ = nullptr;
    QMap<QString, StationTile *> tiles_;
    // Each port's state, from the station's events; the tiles are drawn from it.
    StationModel *model_ = nullptr;
    // The shift's counters: the job's units in the ledger since the shift
    // began (counted here until the ledger's answer comes).
    int passed_ = 0;
    int failed_ = 0;
    QDateTime firstUnit_;  // the shift's first unit's start (UTC), from the ledger
    quint64 countsAsked_ = 0;
    QElapsedTimer shift_;
    QMap<QString, qint64> left_;

    QLabel *jobLabel_ = nullptr;
    QLabel *countersLabel_ = nullptr;
    QLabel *poolsLabel_ = nullptr;
    QLabel *stateLabel_ = nullptr;
    QPushButton *startButton_ = nullptr;
    QPushButton *pauseButton_ = nullptr;
    QPushButton *stopButton_ = nullptr;
    QPushButton *jobButton_ = nullptr;
    QPushButton *languageButton_ = nullptr;
    QCheckBox *mute_ = nullptr;
    QGridLayout *tileGrid_ = nullptr;
    QTableWidget *results_ = nullptr;
};

}  // namespace velquist
