// USB identity record, package import and upgrade.
#include "app/mainwindow.h"
#include "ui_mainwindow.h"

namespace velquist {

void MainWindow::on_pushButton_4_clicked() {}

void MainWindow::on_pushButton_7_clicked() {}

void MainWindow::on_pushButton_8_clicked() {}

}  // namespace velquist
