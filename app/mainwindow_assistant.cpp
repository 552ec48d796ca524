// Raw reports of the HID usb page.
#include "app/mainwindow.h"
#include "ui_mainwindow.h"

namespace velquist {

void MainWindow::on_pushButton_12_clicked() {}

void MainWindow::on_pushButton_13_clicked() {}

void MainWindow::on_pushButton_14_clicked() {}

void MainWindow::on_checkBox_6_clicked() {}

void MainWindow::on_checkBox_7_clicked() {}

}  // namespace velquist
