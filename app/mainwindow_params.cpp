// Address and name writes of page 0.
#include "app/mainwindow.h"
#include "app/widgetfields.h"
#include "device/devicecontext.h"
#include "protocol/parameters.h"
#include "ui_mainwindow.h"

namespace velquist {

void MainWindow::on_pushButton_clicked() {
    // A named object, so that the operation lasts until the slot returns and spans both the write
    // and the report.
    const Operation operation(*this);
    if (!operation.began() || !recordAllowsWrites())
        return;
    LineEditField field(ui->lineEdit);
    CheckBoxToggle increment(ui->checkBox);
    // Presence is sampled before the write, so reportOutcomes learns whether a device was there at
    // the start, even if it drops off the bus meanwhile.
    const bool linked = devices().link().presence.any();
    const OpStatus status =
        writeMacAddress(devices().session(), logPane(0), MacKind::Bt, field, increment);
    reportOutcomes(0, status, linked);
}

void MainWindow::on_pushButton_2_clicked() {
    const Operation operation(*this);
    if (!operation.began() || !recordAllowsWrites())
        return;
    // The counter is checked before writeName is reached: a name turned down here ends the slot
    // with no write and no report.
    if (!nameCounterUsable(NameKind::Bt, ui->lineEdit_2, ui->checkBox_2))
        return;
    LineEditField field(ui->lineEdit_2);
    CheckBoxToggle increment(ui->checkBox_2);
    const bool linked = devices().link().presence.any();
    const OpStatus status =
        writeName(devices().session(), logPane(0), NameKind::Bt, field, increment);
    reportOutcomes(0, status, linked);
}

void MainWindow::on_pushButton_3_clicked() {
    const Operation operation(*this);
    if (!operation.began() || !recordAllowsWrites())
        return;
    // Same sequence as for the BT address; the field, the check box and the MacKind are what
    // differ.
    LineEditField field(ui->lineEdit_3);
    CheckBoxToggle increment(ui->checkBox_3);
    const bool linked = devices().link().presence.any();
    const OpStatus status =
        writeMacAddress(devices().session(), logPane(0), MacKind::Ble, field, increment);
    reportOutcomes(0, status, linked);
}

void MainWindow::on_pushButton_5_clicked() {
    const Operation operation(*this);
    if (!operation.began() || !recordAllowsWrites())
        return;
    // The BLE name sits in lineEdit_4 with checkBox_4, although the button is pushButton_5. The
    // check and the write must be given the same pair.
    if (!nameCounterUsable(NameKind::Ble, ui->lineEdit_4, ui->checkBox_4))
        return;
    LineEditField field(ui->lineEdit_4);
    CheckBoxToggle increment(ui->checkBox_4);
    const bool linked = devices().link().presence.any();
    const OpStatus status =
        writeName(devices().session(), logPane(0), NameKind::Ble, field, increment);
    reportOutcomes(0, status, linked);
}

}  // namespace velquist
