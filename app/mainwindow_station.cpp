// The station from the window: Production > Station… opens it over the same
// devices. While it is open the window's own monitor and operations rest, so
// that nothing but the station's workers talks to a device.
#include "app/linewindow.h"
#include "app/mainwindow.h"
#include "app/stationwindow.h"
#include "device/devicecontext.h"
#include "ui_mainwindow.h"

#include "production/engineerpassword.h"
#include "production/job.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMenu>
#include <QStatusBar>
#include <QTimer>

namespace velquist {

void MainWindow::setUpStationMenu() {
    QAction *open = productionMenu_->addAction(englishUi_ ? QStringLiteral("Station…")
                                                          : QStringLiteral("生产工位…"));
    open->setObjectName(QStringLiteral("actionStation"));
    connect(open, &QAction::triggered, this, [this] {
        if (stationWindow_) {
            stationWindow_->raise();
            stationWindow_->activateWindow();
            return;
        }
        const QString job = QFileDialog::getOpenFileName(
            this, englishUi_ ? QStringLiteral("Open a job") : QStringLiteral("打开工单"), QString(),
            QStringLiteral("*.ini"));
        if (!job.isEmpty())
            openStationAsked(job);
    });
#ifdef VELQUIST_HAVE_LEDGER
    // The line: every station on the ledger, read-only.
    QAction *line = productionMenu_->addAction(englishUi_ ? QStringLiteral("Line…")
                                                          : QStringLiteral("生产线…"));
    line->setObjectName(QStringLiteral("actionLine"));
    connect(line, &QAction::triggered, this, [this] {
        auto *w = new LineWindow(QString(), englishUi_);
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->show();
    });
#endif
}

StationWindow *MainWindow::openStationAsked(const QString &jobPath) {
    StationJob job;
    QString why;
    // A job that cannot be read opens to show why; it runs nothing.
    if (readStationJob(jobPath, &job, &why) && !job.engineerHash.isEmpty()) {
        bool ok = false;
        const QString password =
            askJobPassword
                ? askJobPassword(&ok)
                : QInputDialog::getText(
                      this,
                      englishUi_ ? QStringLiteral("Engineer mode") : QStringLiteral("工程师模式"),
                      englishUi_ ? QStringLiteral("Password:") : QStringLiteral("密码:"),
                      QLineEdit::Password, QString(), &ok);
        if (!ok)
            return nullptr;
        if (!checkEngineerPassword(password, job.engineerHash)) {
            statusBar()->showMessage(englishUi_ ? QStringLiteral("Wrong password")
                                                : QStringLiteral("密码错误"));
            return nullptr;
        }
    }
    return openStation(jobPath);
}

StationWindow *MainWindow::openStation(const QString &jobPath) {
    if (devices_->session().busy())
        return nullptr;
    // One station per window: a second one would wait on every unit the
    // first holds and take each one it lets go, passed or not.
    if (stationWindow_) {
        stationWindow_->raise();
        stationWindow_->activateWindow();
        return nullptr;
    }
    auto *station = new StationWindow(
        devices_->link().backend(), [] { return std::make_unique<SleepingPacer>(); }, snOffset_,
        snLength_, englishUi_);
    station->setAttribute(Qt::WA_DeleteOnClose);
    stationWindow_ = station;
    suspendForStation(true);
    connect(station, &QObject::destroyed, this, [this] { suspendForStation(false); });
    station->loadJob(jobPath);
    station->show();
    return station;
}

void MainWindow::suspendForStation(bool suspended) {
    if (suspended)
        scanTimer->stop();
    else
        scanTimer->start();
    centralWidget()->setEnabled(!suspended);
}

}  // namespace velquist
