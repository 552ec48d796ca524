// The window while a device operation runs: the other device buttons off,
// the keyboard focus kept where the operator left it, the operator's clicks
// and keys for the window dropped, and no closing until the operation is over.
#include "app/mainwindow.h"
#include "device/devicecontext.h"
#include "ui_mainwindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>
#include <QWindow>

namespace velquist {

namespace {

// What a person does to the window with mouse, keyboard, pen or input method.
// Moves and hovers are left alone so the buttons still show where the mouse is.
bool isOperatorInput(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::InputMethod:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::Drop:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Installed on the application, so it sees input before the window does:
// at the window's native window, where Qt has not yet moved the focus for a
// click, and at the widgets, where input sent to them directly arrives.
// Message boxes and dialogs an operation opens are other windows and get
// their input as usual.
class MainWindow::InputGate : public QObject {
public:
    explicit InputGate(MainWindow &window) : QObject(&window), window_(window) {
        QCoreApplication::instance()->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override {
        if (!isOperatorInput(event->type()))
            return false;
        if (window_.devices().session().busy()) {
            // Held back, but a key's press and release still tell whether
            // the next press is a new one.
            // (Held back at the window, so seen here once.)
            const bool ours = watched->isWindowType()
                                  ? watched == window_.windowHandle()
                                  : watched->isWidgetType() &&
                                        static_cast<QWidget *>(watched)->window() == &window_;
            if (ours && (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease))
                window_.heldKeyRepeat(static_cast<QKeyEvent *>(event));
            if (watched->isWindowType())
                return watched == window_.windowHandle();
            return watched->isWidgetType() && static_cast<QWidget *>(watched)->window() == &window_;
        }
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
            return false;
        if (!watched->isWidgetType() || static_cast<QWidget *>(watched)->window() != &window_)
            return false;
        return window_.keyForButton(static_cast<QWidget *>(watched),
                                    static_cast<QKeyEvent *>(event));
    }

private:
    MainWindow &window_;
};

MainWindow::Operation::Operation(MainWindow &window)
    : window_(window), scope_(window.devices().session()) {}

MainWindow::Operation::~Operation() {
    if (!scope_.began())
        return;
    // Clicks and keys that came while the operation blocked the event loop
    // wait in the queue; delivered now, with the gate still closed, they are
    // dropped instead of starting the next operation.
    window_.droppingQueuedInput = true;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // A nested pass of the event loop leaves alone what was posted before the
    // pass that runs this operation; such input is sent here.
    QCoreApplication::sendPostedEvents();
    window_.droppingQueuedInput = false;
}

void MainWindow::installInputGate() {
    if (!inputGate)
        inputGate = new InputGate(*this);
}

void MainWindow::operationStarted() {
    installInputGate();
    focusBeforeOperation = focusWidget();
    // A disabled button gives its focus to the next widget in the chain, a
    // field where the next key press would land; keep it on the page.
    if (focusBeforeOperation && qobject_cast<QPushButton *>(focusBeforeOperation.data()))
        ui->centralWidget->setFocus(Qt::OtherFocusReason);
    setDeviceButtonsEnabled(false);
}

void MainWindow::operationEnded() {
    setDeviceButtonsEnabled(true);
    QWidget *const now = focusWidget();
    if (focusBeforeOperation && (!now || now == ui->centralWidget))
        focusBeforeOperation->setFocus(Qt::OtherFocusReason);
    focusBeforeOperation = nullptr;
    if (readoutDeferred) {
        readoutDeferred = false;
        QTimer::singleShot(0, this, SLOT(on_pushButton_9_clicked()));
    }
}

void MainWindow::closeEvent(QCloseEvent *event) {
    if (!devices().session().busy() || droppingQueuedInput) {
        QMainWindow::closeEvent(event);
        return;
    }
    event->ignore();
    showBusyNotice();
}

void MainWindow::showBusyNotice() {
    // Not a modal loop of its own: the operation keeps running under it.
    if (!busyNotice) {
        busyNotice = new QMessageBox(
            QMessageBox::Warning, QStringLiteral("Warning"),
            QStringLiteral("A device operation is running. The window can be closed when it has "
                           "finished."),
            QMessageBox::Ok, this);
        busyNotice->setObjectName(QStringLiteral("busyNotice"));
        busyNotice->setAttribute(Qt::WA_DeleteOnClose);
    }
    busyNotice->open();
}

}  // namespace velquist
