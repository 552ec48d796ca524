// USB identity record, package import and upgrade.
#include "app/mainwindow.h"
#include "app/widgetfields.h"
#include "device/devicecontext.h"
#include "package/upgrade.h"
#include "package/usbidentity.h"
#include "ui_mainwindow.h"

namespace velquist {

namespace {

class BarProgress : public ProgressSink {
public:
    explicit BarProgress(QProgressBar *bar) : bar_(bar) {}
    void setValue(int percent) override { bar_->setValue(percent); }

private:
    QProgressBar *bar_;
};

}  // namespace

void MainWindow::on_pushButton_4_clicked() {
    const Operation operation(*this);
    if (!operation.began() || !recordAllowsWrites())
        return;
    const LineEditField pid(ui->lineEdit_pid), vid(ui->lineEdit_vid), serial(ui->lineEdit_serial),
        product(ui->lineEdit_product), manufacturer(ui->lineEdit_manufacturer),
        offset(ui->lineEdit_offset);
    const UsbIdentityFields fields{pid, vid, serial, product, manufacturer, offset};
    if (!identityWriteConfirmed())
        return;
    const bool linked = devices().link().presence.any();
    const OpStatus status = writeUsbIdentity(devices().session(), logPane(1), logPane(0), fields);
    reportOutcomes(1, status, linked);
}

void MainWindow::on_pushButton_7_clicked() {
    // The store refuses while an upgrade holds the package, also when this
    // slot is reached with the button disabled.
    LineEditField path(ui->lineEdit_6);
    importPackage(packageStore_, *op, logPane(2), path);
}

void MainWindow::on_pushButton_8_clicked() {
    const Operation operation(*this);
    if (!operation.began() || !recordAllowsWrites())
        return;
    BarProgress progress(ui->progressBar);
    const bool linked = devices().link().presence.any();
    // The scan's note on a FlashBoot interface goes to this page's log, where
    // the operator is looking.
    const OpStatus status =
        upgradeDevices(devices().session(), packageStore_, logPane(2), logPane(2), progress);
    reportOutcomes(2, status, linked, ui->progressBar);
}

}  // namespace velquist
