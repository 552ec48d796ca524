// What a production line needs around the operations' slots: the checks
// before a write (flash ranges, the name counter) and the report after one
// (a line per device, the readout of every device).
#include "app/linetexts.h"
#include "app/mainwindow.h"
#include "app/texteditlogpane.h"
#include "device/devicecontext.h"
#include "package/usbidentity.h"
#include "sn/qrsymbol.h"
#include "sn/snwrite.h"
#include "ui_mainwindow.h"

#include <QComboBox>
#include <QPixmap>

namespace velquist {

// Checks a write before it starts and reports on it afterwards. The two checks return true to let
// the write go on, and speak to the operator only when something stands in the way. The reporting
// methods read the session's outcomes: reportOutcomes turns them into log lines and a bar value,
// while showReadouts keeps the written ones as texts for the picker. showReadout then shows one of
// those texts by its index, so the lists must be filled first.
bool MainWindow::identityWriteConfirmed() {
    // Without a device the write stops at its own guard; nothing to ask.
    if (!devices().link().presence.any() || snLength_ <= 0)
        return true;
    const FlashRange identity =
        identityFlashRange(ui->lineEdit_pid->text(), ui->lineEdit_vid->text(),
                           ui->lineEdit_serial->text(), ui->lineEdit_product->text(),
                           ui->lineEdit_manufacturer->text(), ui->lineEdit_offset->text());
    // Non-positive lengths have already returned above, so this cast cannot turn a negative length
    // into a huge range.
    const FlashRange serial{snFlashAddress(snOffset_), quint64(snLength_)};
    if (!identity.overlaps(serial))
        return true;
    return op->ask(linetext::warningTitle(englishUi_),
                   linetext::identityOverlapsSerial(englishUi_, identity.text(), serial.text()),
                   linetext::writeAnyway(englishUi_), linetext::cancel(englishUi_));
}

// The field matters only while its box is checked; an empty problem text means the counter can be
// used. Otherwise the operator is warned and false tells the caller to stop.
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
        // No outcomes at all: the warning is only for a device that was linked beforehand yet gave
        // NoDevice.
        if (status == OpStatus::NoDevice && linkedBefore)
            op->warning(linetext::warningTitle(englishUi_), linetext::noUsableDevice(englishUi_));
        return;
    }
    auto &pane = static_cast<TextEditLogPane &>(logPane(page));
    const auto failedReadBack = [](const DeviceOutcome &d) {
        return outcomeName(d) == QLatin1String("verify-failed");
    };
    // A single device gets no total and leaves the bar untouched.
    if (outcomes.size() == 1) {
        // A read-back that failed, or a device another program had: said.
        if (failedReadBack(outcomes.first()) || outcomes.first().result == DeviceResult::NotReached)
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
    // Multiplying before dividing keeps the integer percentage: 2 of 3 written gives 200 / 3 = 66,
    // and 100 needs every device written.
    if (bar)
        bar->setValue(succeeded * 100 / outcomes.size());
}

// Also called by setTabOrder just to create the picker; with no outcomes it stays empty and
// hidden.
void MainWindow::showReadouts() {
    QList<DeviceOutcome> read;
    for (const DeviceOutcome &d : devices().session().outcomes.devices()) {
        if (d.result == DeviceResult::Written)
            read.append(d);
    }
    readoutTexts_.clear();
    // Kept beside readoutTexts_, index for index, because an erased readout's text is replaced by
    // a message and could no longer be recognised from it.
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
        // activated comes only from the operator's choice, so filling the picker and setting its
        // index below do not call showReadout.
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
        // Selects the last device, to match the text and picture already on the page.
        readoutPicker_->setCurrentIndex(read.size() - 1);
    }
    readoutPicker_->setVisible(read.size() > 1);
    // The last device's text and picture are shown already, unless its
    // flash is erased.
    if (!read.isEmpty() && linetext::isErasedReadout(read.last().value))
        showReadout(read.size() - 1);
}

// The range check also covers an index of -1 and an empty list.
void MainWindow::showReadout(int index) {
    if (index < 0 || index >= readoutTexts_.size())
        return;
    const QString text = readoutTexts_[index];
    ui->lineEdit_7->setText(text);
    // Cleared before the erased check and the encoding, so a text without a symbol never stands
    // beside the previous device's picture.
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
