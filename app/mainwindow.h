// The one window of the tool: five pages of operations, the connection
// monitor's timer and the settings read at start. Each slot reads its widgets,
// runs its operation and writes the result back; no protocol logic lives here.
#pragma once

#include "package/packagefile.h"
#include "protocol/parameters.h"
#include "protocol/session.h"

#include <QByteArray>
#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QMenu;
class QKeyEvent;
class QPushButton;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QTimer;

namespace Ui {
class MainWindow;
}

namespace velquist {

class DeviceContext;
class Ledger;
class LedgerKeeper;
class ProductionRecord;
class HidPort;
class LogPane;
class Operator;
class SessionLog;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // op answers message boxes and file dialogs; null means real modal widgets.
    explicit MainWindow(QWidget *parent = nullptr, Operator *op = nullptr);
    ~MainWindow() override;

    Ui::MainWindow *form() const { return ui; }
    bool englishUi() const { return englishUi_; }
    const QByteArray &snOffset() const { return snOffset_; }
    int snLength() const { return snLength_; }
    // The device side: backend, link (presence flags), session (commandBuffer, busy gate).
    DeviceContext &devices() const { return *devices_; }
    // Opens the station on `jobPath` over this window's devices; the window's
    // monitor and operations rest until it is closed. Null while an operation runs.
    class StationWindow *openStation(const QString &jobPath);
    // Production > Station…: a job that sets an engineer password opens only
    // with that password (asked through askJobPassword); null when it was
    // not given or was wrong, said in the status bar.
    class StationWindow *openStationAsked(const QString &jobPath);
    // Asks for a job's engineer password; *ok false when cancelled. A box
    // unless a test sets it.
    std::function<QString(bool *ok)> askJobPassword;
    // The imported package; locked while an upgrade sends it.
    const PackageStore &packageStore() const { return packageStore_; }
    // This window's session log (null when it could not be opened).
    const SessionLog *sessionLog() const { return sessionLog_.get(); }

protected:
    // Refused, with a box saying so, while a device operation runs: the
    // transfer in flight goes on to its end.
    void closeEvent(QCloseEvent *event) override;

private slots:
    // The meta-object order of these slots is part of the window's contract.
    void USB_BOOT_HID_USB_Update();
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();
    void on_pushButton_3_clicked();
    void on_pushButton_4_clicked();
    void on_pushButton_5_clicked();
    void on_pushButton_6_clicked();
    void on_pushButton_7_clicked();
    void on_pushButton_8_clicked();
    void on_pushButton_9_clicked();
    void on_pushButton_10_clicked();
    void on_pushButton_11_clicked();
    void on_pushButton_12_clicked();
    void on_pushButton_13_clicked();
    void on_pushButton_14_clicked();
    void on_checkBox_6_clicked();
    void on_checkBox_7_clicked();

private:
    // One device operation started by a slot (a click or the monitor's
    // readout): the session's gate for its whole run. Clicks and keys for the
    // window that arrive meanwhile are dropped: those the operation's own event
    // processing delivers, and at its end those still queued, which it
    // delivers while the gate is still closed.
    class Operation {
    public:
        explicit Operation(MainWindow &window);
        ~Operation();
        bool began() const { return scope_.began(); }
        Operation(const Operation &) = delete;
        Operation &operator=(const Operation &) = delete;

    private:
        MainWindow &window_;
        DeviceSession::Scope scope_;
    };
    class InputGate;
    void installInputGate();

    // Told by the session when its gate closes and opens.
    void operationStarted();
    void operationEnded();
    void showBusyNotice();

    void applySnSettings(const QString &dir);
    // The log pane of a page: 0 textEdit, 1 textEdit_2, 2 textEdit_3, 4 textEdit_4.
    LogPane &logPane(int page);
    // While one device operation runs, the buttons that would start another are off.
    void setDeviceButtonsEnabled(bool enabled);

    // Keys for the window's buttons, seen before the widget gets them: a held
    // key's repeats never press a button, and Enter on a field or a focused
    // button runs that button. True when the event is used up here.
    bool keyForButton(QWidget *target, QKeyEvent *event);
    // Every key event for the window, also those an operation holds back:
    // whether it is a held key's repeat. X (without detectable auto-repeat)
    // and scanners send a repeat as a release and a press with the same time
    // stamp, which Qt does not always mark as auto-repeated (not after the
    // event loop was busy); a press counts as new only after a real release.
    bool heldKeyRepeat(QKeyEvent *event);
    struct HeldKey {
        int key = 0;            // the key down, 0 when none
        bool released = false;  // a release came since its press
        ulong releasedAt = 0;   // that release's time stamp
    } held_;
    // The button Enter runs from `w` (a field's own write button, or the
    // focused button itself); null for none.
    QPushButton *enterButtonFor(QWidget *w) const;

    // What a production line needs around the operations' slots (mainwindow_line.cpp,
    // mainwindow_record.cpp, mainwindow_keep.cpp, mainwindow_keys.cpp).
    // Asks before an identity record whose flash range covers the serial's
    // range of ZK_SN.ini; true to write.
    bool identityWriteConfirmed();
    // With the box checked, a name whose counter cannot count up within the
    // field's width would go to every device unchanged: false after a box.
    bool nameCounterUsable(NameKind kind, QLineEdit *field, QCheckBox *box);
    // After a device operation the operator started on `page` (whose pane
    // gets the lines): with several devices one line per device and a total,
    // failures in red, and `bar` showing the share that succeeded; a single
    // device gets its red line when it failed its read-back. A bench that
    // was linked but had no usable interface (`status` NoDevice past the
    // guard) gets a box saying so.
    void reportOutcomes(int page, OpStatus status, bool linkedBefore, QProgressBar *bar = nullptr);

    HidPort *hidPort;
    Ui::MainWindow *ui;
    qint32 snLength_;
    QByteArray snOffset_;

    // Read by every device operation; written only by the language switch and
    // the connection monitor.
    bool englishUi_ = false;
    // The presence flags sdkUsbLinked/flashBootLinked live in devices().link().presence,
    // where the operations' no-device guard reads them.
    bool usbConnected = false;
    // A connection seen while another device operation ran; its readout runs
    // when that operation ends.
    bool readoutDeferred = false;
    // Where the keyboard focus was when the running operation started; the
    // device buttons are disabled meanwhile and Qt would move it on to the
    // next field.
    QPointer<QWidget> focusBeforeOperation;
    // Set while the input queued during an operation is let through to be
    // dropped: the device exchange is over, a close may go ahead.
    bool droppingQueuedInput = false;
    InputGate *inputGate = nullptr;
    QPointer<QMessageBox> busyNotice;
    // The station opened from Production > Station…, while it is open.
    QPointer<class StationWindow> stationWindow_;

    QTimer *scanTimer = nullptr;
    std::unique_ptr<Operator> ownOperator;
    Operator *op;
    std::unique_ptr<DeviceContext> devices_;
    std::unique_ptr<ProductionRecord> record_;
    // Production in the menu bar, made by setUpProduction() before anything
    // else adds to it (the ledger, the station, the record's retry).
    QMenu *productionMenu_ = nullptr;
    void setUpProduction(const QString &dir);
    void setUpStationMenu();
    void suspendForStation(bool suspended);

    // The production record while it fails: the outcomes it could not take
    // yet (in order) and why. Device writes are refused meanwhile; a retry
    // writes the waiting lines and lets production go on.
    QList<DeviceOutcome> unrecorded_;
    QString recordError_;
    bool recordFailing() const { return record_ && !recordError_.isEmpty(); }
    void recordOutcome(const DeviceOutcome &outcome);
    // True when the record works again (or there is none).
    bool retryRecord();
    // The record's path and state in the status bar, in the window's language.
    void showRecordState();
    // False, after a box offering a retry that did not help, while the
    // record is failing.
    bool recordAllowsWrites();
    QLabel *recordState_ = nullptr;

    // The ledger (the machine's, or one named in Production > Ledger… or by
    // VELQUIST_DATABASE) takes every address and serial the window writes
    // before its frame goes out, and a row for every outcome; the choice
    // (without any password, or "none" for Production > No ledger) is kept in
    // the language file for the next start (mainwindow_ledger.cpp).
    void setUpLedger(const QString &dir);
    // False (after a box naming the cause) when `location` cannot be opened;
    // an empty location is the machine's ledger, "none" none.
    bool useLedger(const QString &location);
    void showLedgerState();
    // False (after a box) while a ledger that failed does not answer again.
    bool ledgerAllowsWrites();
    QString ledgerName_;
    QString ledgerNotice_;        // the machine's ledger is not installed
    bool ledgerNamed_ = false;    // named in the dialog or VELQUIST_DATABASE, not the default
    bool ledgerMissing_ = false;  // the ledger could not be opened: writes wait for it
    QString ledgerWanted_;        // and where it is
    QLabel *ledgerState_ = nullptr;
#ifdef VELQUIST_HAVE_LEDGER
    std::unique_ptr<Ledger> ledger_;
    std::unique_ptr<LedgerKeeper> keeper_;
#endif

    // Where the line stands (next addresses, names, serial, list file), kept
    // in ZKFields.ini of the working folder after every change and put back
    // at start, the list loaded again with its checks.
    // After a readout: erased flash shown as "(empty)" without a picture;
    // with several devices one line per device in the log and in a picker
    // on the readout page, whose choice (the last device at first) is the
    // text and picture shown.
    void showReadouts();
    void showReadout(int index);
    QComboBox *readoutPicker_ = nullptr;
    QStringList readoutTexts_;
    QList<bool> readoutErased_;

    // Under a scale factor (QT_SCALE_FACTOR, a high-dpi screen) that makes the
    // form taller or wider than the screen, the pages go into a scroll area
    // and the window fits the screen; otherwise nothing changes.
    void fitScaledScreen();
    bool scrolled_ = false;

    // Tab walks each page in the order the operator reads it: row by row,
    // a field before its button, then the page's log.
    void setTabOrder();

    void restoreFields(const QString &dir);
    void saveFields();
    QString fieldsFile_;
    bool fieldsRestored_ = false;
    QAction *retryRecordAction_ = nullptr;
    // The log panes and the readout's text: read-only (selection and copy
    // still work), every line also in the session log.
    void keepLogs();
    // Replaces textEdit's whole content with `text` (the SN list's refusal),
    // which the session log keeps too.
    void replaceMainLog(const QString &text);
    // Before the panes, which write to it to their end.
    std::unique_ptr<SessionLog> sessionLog_;
    std::unique_ptr<LogPane> logPanes_[5];
    PackageStore packageStore_;
};

}  // namespace velquist
