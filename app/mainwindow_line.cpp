// The production line's checks before a write and its report after one.
#include "app/linetexts.h"
#include "app/mainwindow.h"
#include "app/sessionlog.h"
#include "app/texteditlogpane.h"
#include "app/widgetfields.h"
#include "device/devicecontext.h"
#include "package/usbidentity.h"
#include "production/record.h"
#include "settings/writecheck.h"
#include "sn/qrsymbol.h"
#include "sn/snfile.h"
#include "sn/snwrite.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QTextEdit>

namespace velquist {

QPushButton *MainWindow::enterButtonFor(QWidget *w) const {
    if (auto *button = qobject_cast<QPushButton *>(w))
        return button;
    const QPair<QWidget *, QPushButton *> rows[] = {
        {ui->lineEdit, ui->pushButton},           {ui->lineEdit_2, ui->pushButton_2},
        {ui->lineEdit_3, ui->pushButton_3},       {ui->lineEdit_4, ui->pushButton_5},
        {ui->lineEdit_5, ui->pushButton_6},       {ui->lineEdit_pid, ui->pushButton_4},
        {ui->lineEdit_vid, ui->pushButton_4},     {ui->lineEdit_serial, ui->pushButton_4},
        {ui->lineEdit_product, ui->pushButton_4}, {ui->lineEdit_manufacturer, ui->pushButton_4},
        {ui->lineEdit_offset, ui->pushButton_4},
    };
    for (const auto &row : rows) {
        if (row.first == w)
            return row.second;
    }
    return nullptr;
}

bool MainWindow::keyForButton(QWidget *target, QKeyEvent *event) {
    const int key = event->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    if (!enter && key != Qt::Key_Space && key != Qt::Key_Select)
        return false;
    QPushButton *button = enterButtonFor(target);
    if (!button)
        return false;
    // A held key repeats itself; only its first press counts (a field's Space
    // is typed as usual).
    if (event->isAutoRepeat())
        return target == button || enter;
    if (!enter)
        return false;
    if (event->type() == QEvent::KeyPress && button->isEnabled() && button->isVisible())
        button->click();
    return true;
}

bool MainWindow::identityWriteConfirmed() {
    // Without a device the write stops at its own guard; nothing to ask.
    if (!devices().link().presence.any() || snLength_ <= 0)
        return true;
    const FlashRange identity =
        identityFlashRange(ui->lineEdit_pid->text(), ui->lineEdit_vid->text(),
                           ui->lineEdit_serial->text(), ui->lineEdit_product->text(),
                           ui->lineEdit_manufacturer->text(), ui->lineEdit_offset->text());
    const FlashRange serial{snFlashAddress(snOffset_), quint64(snLength_)};
    if (!identity.overlaps(serial))
        return true;
    return op->ask(linetext::warningTitle(englishUi_),
                   linetext::identityOverlapsSerial(englishUi_, identity.text(), serial.text()),
                   linetext::writeAnyway(englishUi_), linetext::cancel(englishUi_));
}

bool MainWindow::nameCounterUsable(NameKind kind, QLineEdit *field, QCheckBox *box) {
    if (!box->isChecked() || nameCounterProblem(kind, field->text()).isEmpty())
        return true;
    op->warning(linetext::warningTitle(englishUi_),
                linetext::nameCounterExhausted(englishUi_, field->text(), nameMaxLength(kind)));
    return false;
}

void MainWindow::reportOutcomes(int page, OpStatus status, bool linkedBefore, QProgressBar *bar) {
    DeviceSession &session = devices().session();
    // Devices an operation that ended early never reached are named too.
    session.settleNotReached();
    const QList<DeviceOutcome> &outcomes = session.outcomes.devices();
    if (outcomes.isEmpty()) {
        if (status == OpStatus::NoDevice && linkedBefore)
            op->warning(linetext::warningTitle(englishUi_), linetext::noUsableDevice(englishUi_));
        return;
    }
    auto &pane = static_cast<TextEditLogPane &>(logPane(page));
    const auto failedReadBack = [](const DeviceOutcome &d) {
        return outcomeName(d) == QLatin1String("verify-failed");
    };
    if (outcomes.size() == 1) {
        if (failedReadBack(outcomes.first()))
            pane.appendFailure(linetext::deviceLine(englishUi_, 1, outcomes.first()));
        return;
    }
    int succeeded = 0;
    for (int i = 0; i < outcomes.size(); ++i) {
        const DeviceOutcome &d = outcomes[i];
        const QString line = linetext::deviceLine(englishUi_, i + 1, d);
        if (d.result == DeviceResult::Written) {
            ++succeeded;
            pane.append(line);
        } else {
            pane.appendFailure(line);
        }
    }
    const QString total = linetext::totalLine(englishUi_, outcomes.size(), succeeded);
    if (succeeded == outcomes.size())
        pane.append(total);
    else
        pane.appendFailure(total);
    if (bar)
        bar->setValue(succeeded * 100 / outcomes.size());
}

}  // namespace velquist

namespace velquist {

void MainWindow::keepLogs() {
    // Ctrl+A, Delete must not wipe a shift's log; the sending area stays the
    // operator's to type in.
    for (QTextEdit *pane : {ui->textEdit, ui->textEdit_2, ui->textEdit_3, ui->textEdit_4}) {
        pane->setReadOnly(true);
        pane->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    ui->lineEdit_7->setReadOnly(true);

    sessionLog_ = std::make_unique<SessionLog>(
        SessionLog::defaultDirectory(qEnvironmentVariable("VELQUIST_RECORD")));
    if (!sessionLog_->isOpen()) {
        qWarning("session log: %s", qPrintable(sessionLog_->error()));
        sessionLog_.reset();
        return;
    }
    // Page 3 (the readout) logs into textEdit, as page 0 does.
    const int pages[5] = {0, 1, 2, 0, 4};
    for (int i = 0; i < 5; ++i) {
        auto *pane = static_cast<TextEditLogPane *>(logPanes_[i].get());
        const int page = pages[i];
        pane->lineAppended = [this, page](const QString &line) { sessionLog_->append(page, line); };
        pane->burstShown = [this] { sessionLog_->flush(); };
    }
}

}  // namespace velquist

namespace velquist {

void MainWindow::recordOutcome(const DeviceOutcome &outcome) {
    if (!ProductionRecord::isRecorded(outcome.operation))
        return;
    // Behind a line that is still waiting, in the order the devices were done.
    if (!unrecorded_.isEmpty() || !record_->append(outcome)) {
        unrecorded_.append(outcome);
        if (recordError_.isEmpty())
            recordError_ = record_->error();
        showRecordState();
    }
}

bool MainWindow::retryRecord() {
    if (!record_)
        return true;
    while (!unrecorded_.isEmpty()) {
        if (!record_->append(unrecorded_.first())) {
            recordError_ = record_->error();
            showRecordState();
            return false;
        }
        unrecorded_.removeFirst();
    }
    QString why;
    if (!fileWritable(record_->path(), false, &why)) {
        recordError_ = why;
        showRecordState();
        return false;
    }
    recordError_.clear();
    showRecordState();
    return true;
}

bool MainWindow::recordAllowsWrites() {
    if (!recordFailing())
        return true;
    const bool retry =
        op->ask(linetext::warningTitle(englishUi_),
                linetext::recordRefusesWrites(englishUi_, record_->path(), recordError_),
                linetext::retryRecord(englishUi_), linetext::cancel(englishUi_));
    return retry && retryRecord();
}

void MainWindow::showRecordState() {
    if (!record_)
        return;
    if (!recordState_) {
        recordState_ = new QLabel(this);
        recordState_->setObjectName(QStringLiteral("recordState"));
        statusBar()->addPermanentWidget(recordState_, 1);
        for (QMenu *menu : ui->menuBar->findChildren<QMenu *>()) {
            if (menu->objectName() != QLatin1String("menuProduction"))
                continue;
            retryRecordAction_ = menu->addAction(QString());
            retryRecordAction_->setObjectName(QStringLiteral("actionRetryRecord"));
            connect(retryRecordAction_, &QAction::triggered, this, [this] { retryRecord(); });
        }
        QString why;
        if (!fileWritable(record_->path(), false, &why))
            recordError_ = why;
    }
    const bool failing = recordFailing();
    recordState_->setText(failing
                              ? linetext::recordFailing(englishUi_, record_->path(), recordError_)
                              : linetext::recordOk(englishUi_, record_->path()));
    recordState_->setStyleSheet(failing ? QStringLiteral("color: rgb(255, 0, 0);") : QString());
    // The form's pages keep their height: the bar comes on top of it.
    if (!scrolled_) {
        const int height = 668 + statusBar()->sizeHint().height();
        setMinimumSize(497, height);
        setMaximumSize(497, height);
    }
    if (retryRecordAction_) {
        retryRecordAction_->setText(linetext::retryRecord(englishUi_));
        retryRecordAction_->setEnabled(failing);
    }
}

}  // namespace velquist

namespace velquist {

namespace {

const char kFieldsFileName[] = "ZKFields.ini";

struct KeptField {
    const char *key;
    QLineEdit *Ui::MainWindow::*edit;
};

const KeptField kKeptFields[] = {
    {"btMac", &Ui::MainWindow::lineEdit},    {"btName", &Ui::MainWindow::lineEdit_2},
    {"bleMac", &Ui::MainWindow::lineEdit_3}, {"bleName", &Ui::MainWindow::lineEdit_4},
    {"serial", &Ui::MainWindow::lineEdit_5}, {"snList", &Ui::MainWindow::lineEdit_SNFile},
};

}  // namespace

void MainWindow::restoreFields(const QString &dir) {
    fieldsFile_ = QDir(dir).filePath(QLatin1String(kFieldsFileName));
    bool listRefused = false;
    {
        QSettings kept(fieldsFile_, QSettings::IniFormat);
        kept.setIniCodec("UTF-8");
        kept.beginGroup(QStringLiteral("fields"));
        for (const KeptField &f : kKeptFields) {
            const QString key = QLatin1String(f.key);
            if (kept.contains(key) && f.edit != &Ui::MainWindow::lineEdit_SNFile)
                (ui->*f.edit)->setText(kept.value(key).toString());
        }
        const QString list = kept.value(QStringLiteral("snList")).toString();
        if (!list.isEmpty()) {
            // The list may have changed (or gone) since: it is checked as if
            // loaded now, and its first line, not the kept serial, is next.
            LineEditField serial(ui->lineEdit_5);
            LineEditField snFile(ui->lineEdit_SNFile);
            SnListView view{logPane(0), snFile, serial,
                            [this](const QString &line) { ui->textEdit->setPlainText(line); }};
            const SnLoadResult loaded = loadSnFileAt(list, *op, view, snLength_, nullptr, false);
            if (loaded != SnLoadResult::Loaded) {
                ui->lineEdit_SNFile->clear();
                ui->lineEdit_5->clear();
                listRefused = true;
            }
        }
    }
    fieldsRestored_ = true;
    for (const KeptField &f : kKeptFields)
        connect(ui->*f.edit, &QLineEdit::textChanged, this, &MainWindow::saveFields);
    if (listRefused)
        saveFields();
}

void MainWindow::saveFields() {
    if (!fieldsRestored_)
        return;
    QSettings kept(fieldsFile_, QSettings::IniFormat);
    kept.setIniCodec("UTF-8");
    kept.beginGroup(QStringLiteral("fields"));
    for (const KeptField &f : kKeptFields)
        kept.setValue(QLatin1String(f.key), (ui->*f.edit)->text());
}

}  // namespace velquist

namespace velquist {

void MainWindow::showReadouts() {
    QList<DeviceOutcome> read;
    for (const DeviceOutcome &d : devices().session().outcomes.devices()) {
        if (d.result == DeviceResult::Written)
            read.append(d);
    }
    readoutTexts_.clear();
    readoutErased_.clear();
    for (const DeviceOutcome &d : read) {
        const bool erased = linetext::isErasedReadout(d.value);
        readoutErased_ << erased;
        readoutTexts_ << (erased ? linetext::emptyFlash(englishUi_) : d.value);
    }
    if (!readoutPicker_) {
        // Between the tips and the picture, where the form leaves room.
        readoutPicker_ = new QComboBox(ui->tab_4);
        readoutPicker_->setObjectName(QStringLiteral("readoutPicker"));
        readoutPicker_->setGeometry(30, 114, 431, 24);
        readoutPicker_->hide();
        connect(readoutPicker_, QOverload<int>::of(&QComboBox::activated), this,
                &MainWindow::showReadout);
    }
    readoutPicker_->clear();
    if (read.size() > 1) {
        auto &pane = static_cast<TextEditLogPane &>(logPane(0));
        for (int i = 0; i < read.size(); ++i) {
            const QString line =
                linetext::readoutLine(englishUi_, i + 1, read[i].path, readoutTexts_[i]);
            readoutPicker_->addItem(line);
            pane.append(line);
        }
        readoutPicker_->setCurrentIndex(read.size() - 1);
    }
    readoutPicker_->setVisible(read.size() > 1);
    // The last device's text and picture are shown already, unless its
    // flash is erased.
    if (!read.isEmpty() && linetext::isErasedReadout(read.last().value))
        showReadout(read.size() - 1);
}

void MainWindow::showReadout(int index) {
    if (index < 0 || index >= readoutTexts_.size())
        return;
    const QString text = readoutTexts_[index];
    ui->lineEdit_7->setText(text);
    ui->label_QRPic->clear();
    if (readoutErased_[index])
        return;
    if (const std::optional<QrSymbol> symbol = encodeQr(text.toUtf8())) {
        ui->label_QRPic->setPixmap(
            QPixmap::fromImage(drawQrSymbol(*symbol, ui->label_QRPic->size())));
        ui->label_QRPic->show();
    }
}

}  // namespace velquist

namespace velquist {

void MainWindow::setTabOrder() {
    // The readout's picker exists once the first readout ran; made here so
    // that it has its place in the chain from the start.
    if (!readoutPicker_)
        showReadouts();
    const QList<QWidget *> chain = {
        ui->tabWidget,
        // 参数修改
        ui->lineEdit, ui->pushButton, ui->checkBox, ui->lineEdit_2, ui->pushButton_2,
        ui->checkBox_2, ui->lineEdit_3, ui->pushButton_3, ui->checkBox_3, ui->lineEdit_4,
        ui->pushButton_5, ui->checkBox_4, ui->lineEdit_5, ui->pushButton_6, ui->pushButton_10,
        ui->lineEdit_SNFile, ui->checkBox_5, ui->textEdit,
        // 设备信息
        ui->lineEdit_pid, ui->lineEdit_vid, ui->lineEdit_offset, ui->lineEdit_serial,
        ui->lineEdit_product, ui->lineEdit_manufacturer, ui->pushButton_4, ui->textEdit_2,
        // 双bank升级
        ui->lineEdit_6, ui->pushButton_7, ui->pushButton_8, ui->textEdit_3,
        // 获取数据
        readoutPicker_, ui->lineEdit_7, ui->pushButton_9,
        // HID usb
        ui->textEdit_4, ui->textEdit_5, ui->pushButton_14, ui->checkBox_6, ui->pushButton_12,
        ui->checkBox_7, ui->pushButton_13,
        // the language button under the pages
        ui->pushButton_11};
    for (int i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
}

}  // namespace velquist

namespace velquist {

void MainWindow::fitScaledScreen() {
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen || screen->devicePixelRatio() <= 1.0)
        return;
    // The frame and title bar are not known before the window is shown;
    // leave room for a usual one.
    constexpr int kFrameRoom = 40;
    const QRect room = screen->availableGeometry().adjusted(0, 0, -kFrameRoom / 4, -kFrameRoom);
    const QSize form = minimumSize();
    if (form.width() <= room.width() && form.height() <= room.height())
        return;
    scrolled_ = true;
    // The pages keep the size the fixed window gave them.
    const int chrome =
        ui->menuBar->sizeHint().height() +
        (statusBar()->isVisibleTo(this) || recordState_ ? statusBar()->sizeHint().height() : 0);
    QWidget *pages = takeCentralWidget();
    pages->setFixedSize(form.width(), form.height() - chrome);
    auto *area = new QScrollArea(this);
    area->setObjectName(QStringLiteral("pageScrollArea"));
    area->setFrameShape(QFrame::NoFrame);
    area->setWidget(pages);
    setCentralWidget(area);
    const int bar = area->verticalScrollBar()->sizeHint().width();
    setMinimumSize(qMin(form.width(), room.width()), qMin(form.height(), room.height()));
    setMaximumSize(form.width() + bar, form.height() + bar);
    resize(qMin(form.width() + bar, room.width()), qMin(form.height(), room.height()));
}

}  // namespace velquist
