// Address and name writes of page 0.
#include "app/devicecontext.h"
#include "app/mainwindow.h"
#include "protocol/parameters.h"
#include "ui_mainwindow.h"

namespace velquist {

namespace {

// The operations re-read the line edit on a nested restart and write the
// advanced value back into it, where the mask and maximum length apply.
class LineEditField : public TextField {
public:
    explicit LineEditField(QLineEdit *edit) : edit_(edit) {}
    QString text() const override { return edit_->text(); }
    void setText(const QString &text) override { edit_->setText(text); }

private:
    QLineEdit *edit_;
};

class CheckBoxToggle : public Toggle {
public:
    explicit CheckBoxToggle(QCheckBox *box) : box_(box) {}
    bool isChecked() const override { return box_->isChecked(); }
    void setChecked(bool checked) override { box_->setChecked(checked); }

private:
    QCheckBox *box_;
};

}  // namespace

void MainWindow::on_pushButton_clicked() {
    DeviceSession::Scope scope(devices().session());
    if (!scope.began())
        return;
    LineEditField field(ui->lineEdit);
    CheckBoxToggle increment(ui->checkBox);
    writeMacAddress(devices().session(), logPane(0), MacKind::Bt, field, increment);
}

void MainWindow::on_pushButton_2_clicked() {
    DeviceSession::Scope scope(devices().session());
    if (!scope.began())
        return;
    LineEditField field(ui->lineEdit_2);
    CheckBoxToggle increment(ui->checkBox_2);
    writeName(devices().session(), logPane(0), NameKind::Bt, field, increment);
}

void MainWindow::on_pushButton_3_clicked() {
    DeviceSession::Scope scope(devices().session());
    if (!scope.began())
        return;
    LineEditField field(ui->lineEdit_3);
    CheckBoxToggle increment(ui->checkBox_3);
    writeMacAddress(devices().session(), logPane(0), MacKind::Ble, field, increment);
}

void MainWindow::on_pushButton_5_clicked() {
    DeviceSession::Scope scope(devices().session());
    if (!scope.began())
        return;
    LineEditField field(ui->lineEdit_4);
    CheckBoxToggle increment(ui->checkBox_4);
    writeName(devices().session(), logPane(0), NameKind::Ble, field, increment);
}

}  // namespace velquist
