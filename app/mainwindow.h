// The one window of the tool: five pages of operations, the connection
// monitor's timer and the settings read at start. Each slot reads its widgets,
// runs its operation and writes the result back; no protocol logic lives here.
#pragma once

#include <QByteArray>
#include <QMainWindow>
#include <memory>

class QTimer;

namespace Ui {
class MainWindow;
}

namespace velquist {

class HidPort;
class Operator;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // op answers message boxes and file dialogs; null means real modal widgets.
    explicit MainWindow(QWidget *parent = nullptr, Operator *op = nullptr);
    ~MainWindow() override;

    Ui::MainWindow *form() const { return ui; }
    bool englishUi() const { return englishUi_; }
    const QByteArray &snOffset() const { return snOffset_; }
    int snLength() const { return snLength_; }

private slots:
    // The meta-object order of these slots is part of the window's contract.
    void USB_BOOT_HID_USB_Update();
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();
    void on_pushButton_3_clicked();
    void on_pushButton_4_clicked();
    void on_pushButton_5_clicked();
    void on_pushButton_6_clicked();
    void on_pushButton_7_clicked();
    void on_pushButton_8_clicked();
    void on_pushButton_9_clicked();
    void on_pushButton_10_clicked();
    void on_pushButton_11_clicked();
    void on_pushButton_12_clicked();
    void on_pushButton_13_clicked();
    void on_pushButton_14_clicked();
    void on_checkBox_6_clicked();
    void on_checkBox_7_clicked();

private:
    void applySnSettings(const QString &dir);

    HidPort *hidPort;
    Ui::MainWindow *ui;
    qint32 snLength_;
    QByteArray snOffset_;

    // Read by every device operation; written only by the language switch and
    // the connection monitor.
    bool englishUi_ = false;
    bool sdkUsbLinked = false;
    bool flashBootLinked = false;
    bool usbConnected = false;

    QTimer *scanTimer = nullptr;
    std::unique_ptr<Operator> ownOperator;
    Operator *op;
};

}  // namespace velquist
