// Address and name writes of page 0.
#include "app/mainwindow.h"
#include "app/widgetfields.h"
#include "device/devicecontext.h"
#include "protocol/parameters.h"
#include "ui_mainwindow.h"

namespace velquist {

void MainWindow::on_pushButton_clicked() {
    const Operation operation(*this);
    if (!operation.began())
        return;
    LineEditField field(ui->lineEdit);
    CheckBoxToggle increment(ui->checkBox);
    writeMacAddress(devices().session(), logPane(0), MacKind::Bt, field, increment);
}

void MainWindow::on_pushButton_2_clicked() {
    const Operation operation(*this);
    if (!operation.began())
        return;
    LineEditField field(ui->lineEdit_2);
    CheckBoxToggle increment(ui->checkBox_2);
    writeName(devices().session(), logPane(0), NameKind::Bt, field, increment);
}

void MainWindow::on_pushButton_3_clicked() {
    const Operation operation(*this);
    if (!operation.began())
        return;
    LineEditField field(ui->lineEdit_3);
    CheckBoxToggle increment(ui->checkBox_3);
    writeMacAddress(devices().session(), logPane(0), MacKind::Ble, field, increment);
}

void MainWindow::on_pushButton_5_clicked() {
    const Operation operation(*this);
    if (!operation.began())
        return;
    LineEditField field(ui->lineEdit_4);
    CheckBoxToggle increment(ui->checkBox_4);
    writeName(devices().session(), logPane(0), NameKind::Ble, field, increment);
}

}  // namespace velquist
