// The production record's state in the status bar, and device writes
// refused while the record cannot be written.
#include "app/linetexts.h"
#include "app/mainwindow.h"
#include "production/record.h"
#include "settings/writecheck.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>

namespace velquist {

// Outcomes that could not be appended wait in unrecorded_ until retryRecord gets them into the
// file.
void MainWindow::recordOutcome(const DeviceOutcome &outcome) {
    if (!ProductionRecord::isRecorded(outcome.operation))
        return;
    // Behind a line that is still waiting, in the order the devices were done.
    if (!unrecorded_.isEmpty() || !record_->append(outcome)) {
        unrecorded_.append(outcome);
        // The first reason is kept while more outcomes queue up behind it.
        if (recordError_.isEmpty())
            recordError_ = record_->error();
        showRecordState();
    }
}

bool MainWindow::retryRecord() {
    // Without a record there is nothing to catch up on, and writes may go ahead.
    if (!record_)
        return true;
    // An outcome leaves the queue after its append succeeded. With three waiting and the second
    // failing, the first is gone and two remain, still in order.
    while (!unrecorded_.isEmpty()) {
        if (!record_->append(unrecorded_.first())) {
            recordError_ = record_->error();
            showRecordState();
            return false;
        }
        unrecorded_.removeFirst();
    }
    QString why;
    // Tested with an empty queue too: recordError_ may come from the check in showRecordState,
    // with no outcome waiting.
    if (!fileWritable(record_->path(), false, &why)) {
        recordError_ = why;
        showRecordState();
        return false;
    }
    recordError_.clear();
    showRecordState();
    return true;
}

bool MainWindow::recordAllowsWrites() {
    if (!ledgerAllowsWrites())
        return false;
    if (!recordFailing())
        return true;
    // Refusing the retry, or a retry that fails again, keeps the device write from starting.
    const bool retry =
        op->ask(linetext::warningTitle(englishUi_),
                linetext::recordRefusesWrites(englishUi_, record_->path(), recordError_),
                linetext::retryRecord(englishUi_), linetext::cancel(englishUi_));
    return retry && retryRecord();
}

void MainWindow::showRecordState() {
    if (!record_)
        return;
    // The label and the menu entry are made on the first call, so productionMenu_ must exist by
    // then. The file is tested at once, to show a bad path before the first unit.
    if (!recordState_) {
        recordState_ = new QLabel(this);
        recordState_->setObjectName(QStringLiteral("recordState"));
        statusBar()->addPermanentWidget(recordState_, 1);
        retryRecordAction_ = productionMenu_->addAction(QString());
        retryRecordAction_->setObjectName(QStringLiteral("actionRetryRecord"));
        connect(retryRecordAction_, &QAction::triggered, this, [this] { retryRecord(); });
        QString why;
        if (!fileWritable(record_->path(), false, &why))
            recordError_ = why;
    }
    const bool failing = recordFailing();
    recordState_->setText(failing
                              ? linetext::recordFailing(englishUi_, record_->path(), recordError_)
                              : linetext::recordOk(englishUi_, record_->path()));
    recordState_->setStyleSheet(failing ? QStringLiteral("color: rgb(255, 0, 0);") : QString());
    // The form's pages keep their height: the bar comes on top of it.
    if (!scrolled_) {
        // Equal minimum and maximum sizes fix the window at 497 by 668 plus the bar's height; a
        // scrolled window keeps its own limits.
        const int height = 668 + statusBar()->sizeHint().height();
        setMinimumSize(497, height);
        setMaximumSize(497, height);
    }
    if (retryRecordAction_) {
        retryRecordAction_->setText(linetext::retryRecord(englishUi_));
        retryRecordAction_->setEnabled(failing);
    }
}

}  // namespace velquist
