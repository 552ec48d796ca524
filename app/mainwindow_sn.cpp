// SN write, SN list file and data readout.
#include "app/mainwindow.h"
#include "app/widgetfields.h"
#include "device/devicecontext.h"
#include "sn/readout.h"
#include "sn/snfile.h"
#include "sn/snwrite.h"
#include "ui_mainwindow.h"

#include <QPixmap>

namespace velquist {

namespace {

// lineEdit_7 and label_QRPic of the readout page; the picture is drawn at the
// label's current size.
class LabelReadoutView : public ReadoutView {
public:
    LabelReadoutView(QLineEdit *text, QLabel *picture) : text_(text), picture_(picture) {}
    void setText(const QString &text) override { text_->setText(text); }
    void clearPicture(bool hide) override {
        picture_->clear();
        if (hide)
            picture_->hide();
    }
    void showPicture(const QImage &picture) override {
        picture_->setPixmap(QPixmap::fromImage(picture));
        picture_->show();
    }
    QSize pictureSize() const override { return picture_->size(); }

private:
    QLineEdit *text_;
    QLabel *picture_;
};

}  // namespace

void MainWindow::on_pushButton_6_clicked() {
    const Operation operation(*this);
    if (!operation.began() || !recordAllowsWrites())
        return;
    LineEditField serial(ui->lineEdit_5);
    CheckBoxToggle increment(ui->checkBox_5);
    LineEditField snFile(ui->lineEdit_SNFile);
    const bool linked = devices().link().presence.any();
    const OpStatus status =
        writeSn(devices().session(), logPane(0),
                SnWriteInputs{snOffset(), snLength(), serial, increment, snFile});
    reportOutcomes(0, status, linked);
}

void MainWindow::on_pushButton_9_clicked() {
    const Operation operation(*this);
    if (!operation.began())
        return;
    LabelReadoutView view(ui->lineEdit_7, ui->label_QRPic);
    readData(devices().session(), logPane(0), logPane(2), ReadoutInputs{snOffset(), snLength()},
             view);
    showReadouts();
}

void MainWindow::on_pushButton_10_clicked() {
    LineEditField serial(ui->lineEdit_5);
    LineEditField snFile(ui->lineEdit_SNFile);
    SnListView view{logPane(0), snFile, serial,
                    [this](const QString &line) { replaceMainLog(line); }};
    const SnLoadResult loaded = loadSnFile(*op, view, snLength());
    if (loaded == SnLoadResult::BadSize)
        ui->textEdit->moveCursor(QTextCursor::End);
    // A refused list is not in use; a serial left in the field from it (or
    // from the list before) would go to every device and stay in its list.
    if (loaded == SnLoadResult::BadSize || loaded == SnLoadResult::BadLine)
        ui->lineEdit_5->clear();
}

}  // namespace velquist
