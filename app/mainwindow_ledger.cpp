// Production > Ledger…: the window's writes against the line's ledger, as
// velquist-cli --database does. The ledger is named in a dialog (or by
// VELQUIST_DATABASE) and shown in the status bar with its state.
#include "app/linetexts.h"
#include "app/mainwindow.h"
#include "device/devicecontext.h"
#include "production/record.h"
#include "settings/settingsfiles.h"
#include "ui_mainwindow.h"
#ifdef VELQUIST_HAVE_LEDGER
#include "production/ledgerkeeper.h"
#include "production/ledgerlocation.h"
#endif

#include <QAction>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>

namespace velquist {

namespace {
const QString kLedgerOption = QStringLiteral("ledger");
// The window's setting for writing without any ledger.
const QString kNone = QStringLiteral("none");
}  // namespace

void MainWindow::setUpLedger(const QString &dir) {
#ifdef VELQUIST_HAVE_LEDGER
    QAction *name = productionMenu_->addAction(linetext::ledgerMenu(englishUi_));
    name->setObjectName(QStringLiteral("actionLedger"));
    QAction *none = productionMenu_->addAction(linetext::noLedgerMenu(englishUi_));
    none->setObjectName(QStringLiteral("actionNoLedger"));
    none->setCheckable(true);
    connect(name, &QAction::triggered, this, [this, dir] {
        if (devices_->session().busy())
            return;
        bool ok = false;
        const QString location =
            QInputDialog::getText(this, linetext::ledgerMenu(englishUi_).remove(QChar(0x2026)),
                                  linetext::ledgerPrompt(englishUi_), QLineEdit::Normal,
                                  ledgerNamed_ ? ledgerName_ : QString(), &ok)
                .trimmed();
        if (!ok || !useLedger(location))
            return;
        // Without any password: that comes from PGPASSWORD or ~/.pgpass.
        writeWindowOption(dir, kLedgerOption, location.isEmpty() ? QString() : ledgerName_);
    });
    connect(none, &QAction::triggered, this, [this, dir, none](bool on) {
        if (devices_->session().busy() || !useLedger(on ? kNone : QString())) {
            none->setChecked(keeper_ == nullptr);
            return;
        }
        writeWindowOption(dir, kLedgerOption, on ? kNone : QString());
    });
    const QString fromEnvironment = qEnvironmentVariable("VELQUIST_DATABASE");
    const QString location =
        fromEnvironment.isEmpty() ? readWindowOption(dir, kLedgerOption) : fromEnvironment;
    // The machine's ledger unless another is named: a window that cannot
    // open its ledger says why and writes nothing that needs one.
    if (!useLedger(location)) {
        ledgerName_ = Ledger::describe(location.isEmpty() ? defaultLedger().location : location);
        showLedgerState();
    }
#else
    Q_UNUSED(dir);
#endif
}

bool MainWindow::useLedger(const QString &location) {
#ifdef VELQUIST_HAVE_LEDGER
    DeviceSession &session = devices_->session();
    if (location == kNone) {
        session.keeper = nullptr;
        keeper_.reset();
        ledger_.reset();
        ledgerName_.clear();
        ledgerNotice_.clear();
        ledgerNamed_ = false;
        ledgerMissing_ = false;
        if (record_)
            record_->setProgram(recordProgram(QStringLiteral("velquist"), QString()));
        showLedgerState();
        return true;
    }
    const DefaultLedger fallback = defaultLedger();
    const QString where = location.isEmpty() ? fallback.location : location;
    QString why;
    std::unique_ptr<Ledger> ledger = Ledger::open(where, &why);
    if (!ledger) {
        op->warning(linetext::warningTitle(englishUi_),
                    linetext::ledgerCannotOpen(englishUi_, Ledger::describe(where), why));
        // Nothing that needs a ledger goes out until one opens.
        if (!keeper_) {
            ledgerMissing_ = true;
            ledgerWanted_ = location;
        }
        return false;
    }
    session.keeper = nullptr;
    keeper_ = std::make_unique<LedgerKeeper>(*ledger, QStringLiteral("velquist"),
                                             QStringLiteral(VELQUIST_VERSION));
    ledger_ = std::move(ledger);
    ledgerName_ = ledger_->name();
    ledgerNotice_ = location.isEmpty() ? fallback.notice : QString();
    ledgerNamed_ = !location.isEmpty();
    ledgerMissing_ = false;
    session.keeper = keeper_.get();
    if (record_)
        record_->setProgram(recordProgram(QStringLiteral("velquist"), ledger_->id()));
    showLedgerState();
    return true;
#else
    Q_UNUSED(location);
    return false;
#endif
}

void MainWindow::showLedgerState() {
#ifdef VELQUIST_HAVE_LEDGER
    if (!ledgerState_) {
        ledgerState_ = new QLabel(this);
        ledgerState_->setObjectName(QStringLiteral("ledgerState"));
        statusBar()->addPermanentWidget(ledgerState_, 1);
        // The form's pages keep their height: the bar comes on top of it.
        if (!scrolled_) {
            const int height = 668 + statusBar()->sizeHint().height();
            setMinimumSize(497, height);
            setMaximumSize(497, height);
        }
    }
    if (auto *none = findChild<QAction *>(QStringLiteral("actionNoLedger")))
        none->setChecked(!keeper_ && !ledgerMissing_);
    if (!keeper_) {
        // Without a ledger the values are not checked: said, in red.
        ledgerState_->setText(ledgerMissing_
                                  ? linetext::ledgerCannotOpen(englishUi_, ledgerName_, QString())
                                  : linetext::noLedger(englishUi_));
        ledgerState_->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0);"));
        return;
    }
    const bool failing = keeper_->failed();
    // This account's own ledger is said as such (its path in the tip).
    const QString text = failing
                             ? linetext::ledgerFailing(englishUi_, ledgerName_, keeper_->error())
                         : ledgerNotice_.isEmpty() ? linetext::ledgerOk(englishUi_, ledgerName_)
                                                   : linetext::accountLedger(englishUi_);
    ledgerState_->setText(text);
    ledgerState_->setToolTip(
        ledgerName_ + QStringLiteral(" (") + ledger_->id() + QStringLiteral(")") +
        (ledgerNotice_.isEmpty() ? QString() : QStringLiteral("\n") + ledgerNotice_));
    ledgerState_->setStyleSheet(
        failing || !ledgerNotice_.isEmpty() ? QStringLiteral("color: rgb(255, 0, 0);") : QString());
#endif
}

bool MainWindow::ledgerAllowsWrites() {
#ifdef VELQUIST_HAVE_LEDGER
    // A ledger that could not be opened is tried again before each write.
    if (ledgerMissing_ && !keeper_) {
        const bool opened = useLedger(ledgerWanted_);
        showLedgerState();
        return opened;
    }
    // A ledger that failed stopped the last write; the next one asks it again.
    if (!keeper_ || !keeper_->failed())
        return true;
    QString why;
    const bool back = keeper_->recover(&why);
    showLedgerState();
    if (!back)
        op->warning(linetext::warningTitle(englishUi_),
                    linetext::ledgerFailing(englishUi_, ledgerName_, why));
    return back;
#else
    return true;
#endif
}

}  // namespace velquist
