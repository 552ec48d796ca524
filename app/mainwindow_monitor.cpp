// The 500 ms connection monitor.
#include "app/mainwindow.h"
#include "ui_mainwindow.h"

namespace velquist {

void MainWindow::USB_BOOT_HID_USB_Update() {}

}  // namespace velquist
