// The window and the keyboard and screen: Enter runs a field's button, a
// held key's repeats none; the Tab order; scrolled pages on a scaled screen
// too small for the form.
#include "app/mainwindow.h"
#include "ui_mainwindow.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>

namespace velquist {

QPushButton *MainWindow::enterButtonFor(QWidget *w) const {
    if (auto *button = qobject_cast<QPushButton *>(w))
        return button;
    const QPair<QWidget *, QPushButton *> rows[] = {
        {ui->lineEdit, ui->pushButton},           {ui->lineEdit_2, ui->pushButton_2},
        {ui->lineEdit_3, ui->pushButton_3},       {ui->lineEdit_4, ui->pushButton_5},
        {ui->lineEdit_5, ui->pushButton_6},       {ui->lineEdit_pid, ui->pushButton_4},
        {ui->lineEdit_vid, ui->pushButton_4},     {ui->lineEdit_serial, ui->pushButton_4},
        {ui->lineEdit_product, ui->pushButton_4}, {ui->lineEdit_manufacturer, ui->pushButton_4},
        {ui->lineEdit_offset, ui->pushButton_4},
    };
    for (const auto &row : rows) {
        if (row.first == w)
            return row.second;
    }
    return nullptr;
}

bool MainWindow::heldKeyRepeat(QKeyEvent *event) {
    // A release and the next press of a repeat carry the same time stamp, or
    // nearly; a new press by a finger or a scanner's next Enter comes later.
    constexpr ulong kRepeatGapMs = 30;
    if (event->isAutoRepeat())
        return true;
    const int key = event->key();
    if (event->type() == QEvent::KeyRelease) {
        if (key == held_.key) {
            held_.released = true;
            held_.releasedAt = event->timestamp();
        }
        return false;
    }
    // Events without a time stamp (made by a program) are taken as they say.
    const bool repeat = key == held_.key && event->timestamp() != 0 &&
                        (!held_.released || event->timestamp() - held_.releasedAt < kRepeatGapMs);
    held_ = HeldKey{key, false, 0};
    return repeat;
}

bool MainWindow::keyForButton(QWidget *target, QKeyEvent *event) {
    const int key = event->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    const bool repeat = heldKeyRepeat(event);
    if (!enter && key != Qt::Key_Space && key != Qt::Key_Select)
        return false;
    QPushButton *button = enterButtonFor(target);
    if (!button)
        return false;
    // A held key repeats itself; only its first press counts (a field's Space
    // is typed as usual).
    if (repeat)
        return target == button || enter;
    if (!enter)
        return false;
    if (event->type() == QEvent::KeyPress && button->isEnabled() && button->isVisible())
        button->click();
    return true;
}

void MainWindow::setTabOrder() {
    // The readout's picker exists once the first readout ran; made here so
    // that it has its place in the chain from the start.
    if (!readoutPicker_)
        showReadouts();
    const QList<QWidget *> chain = {
        ui->tabWidget,
        // 参数修改
        ui->lineEdit, ui->pushButton, ui->checkBox, ui->lineEdit_2, ui->pushButton_2,
        ui->checkBox_2, ui->lineEdit_3, ui->pushButton_3, ui->checkBox_3, ui->lineEdit_4,
        ui->pushButton_5, ui->checkBox_4, ui->lineEdit_5, ui->pushButton_6, ui->pushButton_10,
        ui->lineEdit_SNFile, ui->checkBox_5, ui->textEdit,
        // 设备信息
        ui->lineEdit_pid, ui->lineEdit_vid, ui->lineEdit_offset, ui->lineEdit_serial,
        ui->lineEdit_product, ui->lineEdit_manufacturer, ui->pushButton_4, ui->textEdit_2,
        // 双bank升级
        ui->lineEdit_6, ui->pushButton_7, ui->pushButton_8, ui->textEdit_3,
        // 获取数据
        readoutPicker_, ui->lineEdit_7, ui->pushButton_9,
        // HID usb
        ui->textEdit_4, ui->textEdit_5, ui->pushButton_14, ui->checkBox_6, ui->pushButton_12,
        ui->checkBox_7, ui->pushButton_13,
        // the language button under the pages
        ui->pushButton_11};
    for (int i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
}

void MainWindow::fitScaledScreen() {
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen || screen->devicePixelRatio() <= 1.0)
        return;
    // The frame and title bar are not known before the window is shown;
    // leave room for a usual one.
    constexpr int kFrameRoom = 40;
    const QRect room = screen->availableGeometry().adjusted(0, 0, -kFrameRoom / 4, -kFrameRoom);
    const QSize form = minimumSize();
    if (form.width() <= room.width() && form.height() <= room.height())
        return;
    scrolled_ = true;
    // The pages keep the size the fixed window gave them.
    const int chrome =
        ui->menuBar->sizeHint().height() +
        (statusBar()->isVisibleTo(this) || recordState_ ? statusBar()->sizeHint().height() : 0);
    QWidget *pages = takeCentralWidget();
    pages->setFixedSize(form.width(), form.height() - chrome);
    auto *area = new QScrollArea(this);
    area->setObjectName(QStringLiteral("pageScrollArea"));
    area->setFrameShape(QFrame::NoFrame);
    area->setWidget(pages);
    setCentralWidget(area);
    const int bar = area->verticalScrollBar()->sizeHint().width();
    setMinimumSize(qMin(form.width(), room.width()), qMin(form.height(), room.height()));
    setMaximumSize(form.width() + bar, form.height() + bar);
    resize(qMin(form.width() + bar, room.width()), qMin(form.height(), room.height()));
}

}  // namespace velquist
