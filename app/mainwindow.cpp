#include "mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QRegExp>
#include <QRegExpValidator>
#include <QTabBar>
#include <QTimer>

#include "app/appshell.h"
#include "app/captions.h"
#include "app/hidport.h"
#include "app/ledstate.h"
#include "app/linetexts.h"
#include "app/sessionlog.h"
#include "app/texteditlogpane.h"
#include "app/widgetoperator.h"
#include "device/devicecontext.h"
#include "production/record.h"
#ifdef VELQUIST_HAVE_LEDGER
#include "production/ledgerkeeper.h"
#endif
#include "settings/settingsdir.h"
#include "settings/settingsfiles.h"
#include "ui_mainwindow.h"

namespace velquist {

MainWindow::MainWindow(QWidget *parent, Operator *op)
    : QMainWindow(parent), hidPort(nullptr), ui(nullptr), snLength_(0), snOffset_(4, '\0'), op(op) {
    if (!this->op) {
        ownOperator = std::make_unique<WidgetOperator>(this);
        this->op = ownOperator.get();
    }
    ui = new Ui::MainWindow;
    ui->setupUi(this);
    // The window's style sheet would otherwise give the bar its parent's
    // font instead of the one chosen for tab bars.
    ui->tabWidget->tabBar()->setFont(QApplication::font("QTabBar"));
    condenseAgencyFbStandIn(this);

    logPanes_[0] = std::make_unique<TextEditLogPane>(ui->textEdit);
    logPanes_[1] = std::make_unique<TextEditLogPane>(ui->textEdit_2);
    logPanes_[2] = std::make_unique<TextEditLogPane>(ui->textEdit_3);
    logPanes_[3] = std::make_unique<TextEditLogPane>(ui->textEdit);
    logPanes_[4] = std::make_unique<TextEditLogPane>(ui->textEdit_4);
    keepLogs();
    devices_ = std::make_unique<DeviceContext>(*this->op);
    if (!devices_->error().isEmpty())
        ui->textEdit->append(devices_->error());
    // Sees the operator's keys before the widgets do (repeats, Enter), and
    // drops input while a device operation runs.
    installInputGate();
    devices_->session().busyChanged = [this](bool busy) {
        if (busy)
            operationStarted();
        else
            operationEnded();
    };

    setMinimumSize(497, 668);
    setMaximumSize(497, 668);

    ui->lineEdit_6->setValidator(
        new QRegExpValidator(QRegExp(QStringLiteral("[0-9a-fA-F_]+$")), ui->lineEdit_6));

    // The settings files are looked up where the tool was started when they
    // are there (each bench keeps its own ZK_SN.ini), else in the user's
    // configuration folder, never in whatever folder a menu started it in.
    const QString dir = settingsDir();
    createSnSettingsFileIfMissing(dir);
    setUpProduction(dir);
    setUpLedger(dir);
    setUpStationMenu();

    devices_->link().presence = Presence();

    scanTimer = new QTimer(this);
    connect(scanTimer, SIGNAL(timeout()), this, SLOT(USB_BOOT_HID_USB_Update()));
    scanTimer->start(500);

    usbConnected = false;

    // The fourth light stays plain until the first connection is seen.
    setLedState(ui->label_led1, 0, 16);
    setLedState(ui->label_led1_2, 0, 16);
    setLedState(ui->label_led1_3, 0, 16);

    hidPort = new HidPort(nullptr);

    englishUi_ = readEnglishUi(dir);
    applyCaptionSet(ui->tabWidget, englishUi_);

    // After the captions, so the settings' name replaces the label_13 caption.
    applySnSettings(dir);
    // After the SN settings, which set the serial field's length.
    restoreFields(dir);
    setTabOrder();
    fitScaledScreen();
}

MainWindow::~MainWindow() {
    delete hidPort;
    delete ui;
}

void MainWindow::applySnSettings(const QString &dir) {
    const SnSettings sn = readSnSettings(dir);
    if (!sn.fileFound) {
        op->warning(tr("warning"), tr("ZK_SN File Read Failed__Unknown error!"));
        snOffset_.clear();
        return;
    }
    if (sn.hasName)
        ui->label_13->setText(sn.name + QStringLiteral("："));
    if (!snSettingsProblem(sn).isEmpty()) {
        // No offset to write a serial to: the SN write refuses rather than use address 0.
        op->warning(tr("warning"), tr("ZK_SN File Read Failed__Unknown error!"));
        snOffset_.clear();
    } else if (sn.hasOffset) {
        snOffset_ = sn.offset;
    }
    if (sn.hasLength) {
        snLength_ = sn.length;
        ui->lineEdit_5->setMaxLength(snLength_);
    }
}

LogPane &MainWindow::logPane(int page) {
    return *logPanes_[page];
}

void MainWindow::setDeviceButtonsEnabled(bool enabled) {
    for (QPushButton *b : {ui->pushButton, ui->pushButton_2, ui->pushButton_3, ui->pushButton_4,
                           ui->pushButton_5, ui->pushButton_6, ui->pushButton_7, ui->pushButton_8,
                           ui->pushButton_9, ui->pushButton_10, ui->pushButton_14})
        b->setEnabled(enabled);
}

void MainWindow::on_pushButton_11_clicked() {
    englishUi_ = !englishUi_;
    applyCaptionSet(ui->tabWidget, englishUi_);
    showRecordState();
    showLedgerState();
    if (auto *ledger = ui->menuBar->findChild<QAction *>(QStringLiteral("actionLedger")))
        ledger->setText(linetext::ledgerMenu(englishUi_));
    // The next start shows the language chosen last.
    writeEnglishUi(QFileInfo(fieldsFile_).absolutePath(), englishUi_);
}

}  // namespace velquist

namespace velquist {

// The production line's additions: the "verify after writing" choice in the
// menu bar (kept in the language file) and, under VELQUIST_RECORD, the
// production record.
void MainWindow::setUpProduction(const QString &dir) {
    DeviceSession &session = devices_->session();
    session.verifyAfterWrite = readVerifyOption(dir);
    // Alt+P opens it.
    productionMenu_ = ui->menuBar->addMenu(QStringLiteral("&Production"));
    productionMenu_->setObjectName(QStringLiteral("menuProduction"));
    QAction *verify = productionMenu_->addAction(QStringLiteral("Verify after writing"));
    verify->setObjectName(QStringLiteral("actionVerify"));
    verify->setCheckable(true);
    verify->setChecked(session.verifyAfterWrite);
    connect(verify, &QAction::toggled, this, [this, dir](bool on) {
        devices_->session().verifyAfterWrite = on;
        if (!writeVerifyOption(dir, on))
            op->warning(QStringLiteral("Warning"),
                        QStringLiteral("The choice could not be saved in %1.")
                            .arg(QString::fromLatin1(kLanguageFileName)));
    });

    // Every outcome goes to the ledger (when one is named) and then to the record.
    session.outcomes.recorded = [this](const DeviceOutcome &d) {
        if (devices_->session().keeper) {
            const QString problem = devices_->session().keeper->settle(d);
            if (!problem.isEmpty())
                showLedgerState();
        }
        if (record_)
            recordOutcome(d);
    };
    // A write the record or the ledger could not take stops the operation
    // before its next device; the readout is not recorded and goes on.
    session.interruptRequested = [this] {
        const DeviceSession &s = devices_->session();
        return (recordFailing() || (s.keeper && s.keeper->failed())) &&
               ProductionRecord::isRecorded(s.outcomes.operation);
    };
    const QString path = qEnvironmentVariable("VELQUIST_RECORD");
    if (path.isEmpty())
        return;
    // Its program column names the ledger once that is open (useLedger).
    record_ = std::make_unique<ProductionRecord>(
        path, recordProgram(QStringLiteral("velquist"), QString()),
        QStringLiteral(VELQUIST_VERSION));
    showRecordState();
}

}  // namespace velquist
