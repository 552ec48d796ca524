// Production > Ledger…: the window's writes against the line's ledger, as
// velquist-cli --database does. The ledger is named in a dialog (or by
// VELQUIST_DATABASE) and shown in the status bar with its state.
#include "app/linetexts.h"
#include "app/mainwindow.h"
#include "device/devicecontext.h"
#include "settings/settingsfiles.h"
#include "ui_mainwindow.h"
#ifdef VELQUIST_HAVE_LEDGER
#include "production/ledgerkeeper.h"
#endif

#include <QAction>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>

namespace velquist {

namespace {
const QString kLedgerOption = QStringLiteral("ledger");
}

void MainWindow::setUpLedger(const QString &dir) {
#ifdef VELQUIST_HAVE_LEDGER
    QAction *name = productionMenu_->addAction(linetext::ledgerMenu(englishUi_));
    name->setObjectName(QStringLiteral("actionLedger"));
    connect(name, &QAction::triggered, this, [this, dir] {
        if (devices_->session().busy())
            return;
        bool ok = false;
        const QString location =
            QInputDialog::getText(this, linetext::ledgerMenu(englishUi_).remove(QChar(0x2026)),
                                  linetext::ledgerPrompt(englishUi_), QLineEdit::Normal,
                                  ledgerName_, &ok)
                .trimmed();
        if (!ok || !useLedger(location))
            return;
        // Without any password: that comes from PGPASSWORD or ~/.pgpass.
        writeWindowOption(dir, kLedgerOption, location.isEmpty() ? QString() : ledgerName_);
    });
    const QString fromEnvironment = qEnvironmentVariable("VELQUIST_DATABASE");
    const QString location =
        fromEnvironment.isEmpty() ? readWindowOption(dir, kLedgerOption) : fromEnvironment;
    if (!location.isEmpty())
        useLedger(location);
#else
    Q_UNUSED(dir);
#endif
}

bool MainWindow::useLedger(const QString &location) {
#ifdef VELQUIST_HAVE_LEDGER
    DeviceSession &session = devices_->session();
    if (location.isEmpty()) {
        session.keeper = nullptr;
        keeper_.reset();
        ledger_.reset();
        ledgerName_.clear();
        showLedgerState();
        return true;
    }
    QString why;
    std::unique_ptr<Ledger> ledger = Ledger::open(location, &why);
    if (!ledger) {
        op->warning(linetext::warningTitle(englishUi_),
                    linetext::ledgerCannotOpen(englishUi_, Ledger::describe(location), why));
        return false;
    }
    session.keeper = nullptr;
    keeper_ = std::make_unique<LedgerKeeper>(*ledger, QStringLiteral("velquist"),
                                             QStringLiteral(VELQUIST_VERSION));
    ledger_ = std::move(ledger);
    ledgerName_ = ledger_->name();
    session.keeper = keeper_.get();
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
        if (!keeper_)
            return;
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
    ledgerState_->setVisible(keeper_ != nullptr);
    if (!keeper_)
        return;
    const bool failing = keeper_->failed();
    ledgerState_->setText(failing
                              ? linetext::ledgerFailing(englishUi_, ledgerName_, keeper_->error())
                              : linetext::ledgerOk(englishUi_, ledgerName_));
    ledgerState_->setStyleSheet(failing ? QStringLiteral("color: rgb(255, 0, 0);") : QString());
#endif
}

bool MainWindow::ledgerAllowsWrites() {
#ifdef VELQUIST_HAVE_LEDGER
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
