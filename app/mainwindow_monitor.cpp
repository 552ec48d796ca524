// The 500 ms connection monitor.
#include "app/ledstate.h"
#include "app/mainwindow.h"
#include "device/devicecontext.h"
#include "hid/monitor.h"
#include "ui_mainwindow.h"

namespace velquist {

namespace {

// Lets monitorTick act on the window through the MonitorView interface. It owns nothing: the
// widgets, the log pane and the deferred flag belong to the window, so an instance must not
// outlive it.
class WindowMonitorView : public MonitorView {
public:
    WindowMonitorView(Ui::MainWindow *ui, LogPane &log, std::function<void()> readout,
                      bool &readoutDeferred)
        : ui_(ui), log_(log), readout_(std::move(readout)), readoutDeferred_(readoutDeferred) {}
    void appendLog(const QString &line) override { log_.append(line); }
    void setLight(int light, int state, int size) override {
        // The light number picks a label by its place in this array, so it has to lie in 0 to
        // kLightCount - 1.
        QLabel *const lights[kLightCount] = {ui_->label_led1, ui_->label_led1_2, ui_->label_led1_3,
                                             ui_->label_led1_4};
        setLedState(lights[light], state, size);
    }
    void setConnectionText(const QString &text) override { ui_->label_15->setText(text); }
    void clearQrPicture() override { ui_->label_QRPic->clear(); }
    void runReadout() override { readout_(); }
    void setReadoutDeferred(bool deferred) override { readoutDeferred_ = deferred; }

private:
    Ui::MainWindow *ui_;
    LogPane &log_;
    std::function<void()> readout_;
    bool &readoutDeferred_;
};

}  // namespace

void MainWindow::USB_BOOT_HID_USB_Update() {
    // The view is built anew for each tick. readoutDeferred is handed over by reference because
    // its value has to last from one tick to the next.
    WindowMonitorView view(
        ui, logPane(0), [this] { on_pushButton_9_clicked(); }, readoutDeferred);
    monitorTick(devices().link(), usbConnected, devices().session().busy(), view);
}

}  // namespace velquist
