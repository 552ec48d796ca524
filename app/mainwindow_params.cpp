// Address and name writes of page 0.
#include "app/mainwindow.h"
#include "ui_mainwindow.h"

namespace velquist {

void MainWindow::on_pushButton_clicked() {}

void MainWindow::on_pushButton_2_clicked() {}

void MainWindow::on_pushButton_3_clicked() {}

void MainWindow::on_pushButton_5_clicked() {}

}  // namespace velquist
