// Raw reports of the HID usb page.
#include "app/mainwindow.h"
#include "assistant/hexview.h"
#include "assistant/rawreport.h"
#include "device/devicecontext.h"
#include "protocol/operator.h"
#include "ui_mainwindow.h"

namespace velquist {

namespace {

// Connects the raw report page to sendRawReport. The send slot takes an Operation, reads both hex
// boxes and passes a WindowRawView, which sends answers to the reading pane and warnings to the
// operator. Two more slots convert an area's text when its hex box is clicked, so text and box
// stay in step.
class WindowRawView : public RawReportView {
public:
    WindowRawView(Operator &op, LogPane &readingArea) : op_(op), readingArea_(readingArea) {}
    void warning(const QString &text) override { op_.warning(QStringLiteral("Warning"), text); }
    void showAnswer(const HidInterfaceInfo &, const QString &paragraph) override {
        readingArea_.append(paragraph);
    }

private:
    Operator &op_;
    LogPane &readingArea_;
};

// The clicked box already holds its new state, so hexNow names the form to convert into.
void toggleView(QTextEdit *area, bool hexNow) {
    const QString text = area->toPlainText();
    area->setPlainText(hexNow ? textToHexView(text) : hexViewToText(text));
}

}  // namespace

void MainWindow::on_pushButton_12_clicked() {
    ui->textEdit_5->clear();
}

void MainWindow::on_pushButton_13_clicked() {
    ui->textEdit_4->clear();
}

void MainWindow::on_pushButton_14_clicked() {
    // Stays alive until the slot returns, so its destructor drops input queued during the send.
    const Operation operation(*this);
    if (!operation.began())
        return;
    RawSendOptions options;
    options.sendingHex = ui->checkBox_6->isChecked();
    options.readingHex = ui->checkBox_7->isChecked();
    WindowRawView view(*op, logPane(4));
    sendRawReport(devices().link(), logPane(0), ui->textEdit_5->toPlainText(), options, view);
}

void MainWindow::on_checkBox_6_clicked() {
    toggleView(ui->textEdit_5, ui->checkBox_6->isChecked());
}

void MainWindow::on_checkBox_7_clicked() {
    toggleView(ui->textEdit_4, ui->checkBox_7->isChecked());
}

}  // namespace velquist
