// SN write, SN list file and data readout.
#include "app/mainwindow.h"
#include "ui_mainwindow.h"

namespace velquist {

void MainWindow::on_pushButton_6_clicked() {}

void MainWindow::on_pushButton_9_clicked() {}

void MainWindow::on_pushButton_10_clicked() {}

}  // namespace velquist
