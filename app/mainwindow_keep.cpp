// What outlives the window: the session log of every log line, the log
// panes kept from edits, and the line's fields kept in ZKFields.ini.
#include "app/mainwindow.h"
#include "app/sessionlog.h"
#include "app/texteditlogpane.h"
#include "app/widgetfields.h"
#include "sn/snfile.h"
#include "ui_mainwindow.h"

#include <QDir>
#include <QSettings>
#include <QTextEdit>

namespace velquist {

void MainWindow::replaceMainLog(const QString &text) {
    ui->textEdit->setPlainText(text);
    if (sessionLog_) {
        for (const QString &line : text.split(QLatin1Char('\n')))
            sessionLog_->append(0, line);
        sessionLog_->flush();
    }
}

void MainWindow::keepLogs() {
    // Ctrl+A, Delete must not wipe a shift's log; the sending area stays the
    // operator's to type in.
    for (QTextEdit *pane : {ui->textEdit, ui->textEdit_2, ui->textEdit_3, ui->textEdit_4}) {
        pane->setReadOnly(true);
        pane->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    ui->lineEdit_7->setReadOnly(true);

    const QString recordPath = qEnvironmentVariable("VELQUIST_RECORD");
    const QString logs = SessionLog::defaultDirectory(recordPath);
    sessionLog_ = std::make_unique<SessionLog>(logs);
    if (!sessionLog_->isOpen()) {
        qWarning("session log: %s", qPrintable(sessionLog_->error()));
        sessionLog_.reset();
        return;
    }
    // The account's data folder is pruned; logs beside a production record
    // are the line's and stay.
    if (logs == SessionLog::defaultDirectory(QString()))
        SessionLog::prune(logs, SessionLog::kKeepDays, SessionLog::kKeepBytes, sessionLog_->path());
    // Page 3 (the readout) logs into textEdit, as page 0 does.
    const int pages[5] = {0, 1, 2, 0, 4};
    for (int i = 0; i < 5; ++i) {
        auto *pane = static_cast<TextEditLogPane *>(logPanes_[i].get());
        const int page = pages[i];
        pane->lineAppended = [this, page](const QString &line) { sessionLog_->append(page, line); };
        pane->burstShown = [this] { sessionLog_->flush(); };
    }
}

namespace {

const char kFieldsFileName[] = "ZKFields.ini";

struct KeptField {
    const char *key;
    QLineEdit *Ui::MainWindow::*edit;
};

const KeptField kKeptFields[] = {
    {"btMac", &Ui::MainWindow::lineEdit},    {"btName", &Ui::MainWindow::lineEdit_2},
    {"bleMac", &Ui::MainWindow::lineEdit_3}, {"bleName", &Ui::MainWindow::lineEdit_4},
    {"serial", &Ui::MainWindow::lineEdit_5}, {"snList", &Ui::MainWindow::lineEdit_SNFile},
};

}  // namespace

void MainWindow::restoreFields(const QString &dir) {
    fieldsFile_ = QDir(dir).filePath(QLatin1String(kFieldsFileName));
    bool listRefused = false;
    {
        QSettings kept(fieldsFile_, QSettings::IniFormat);
        kept.setIniCodec("UTF-8");
        kept.beginGroup(QStringLiteral("fields"));
        for (const KeptField &f : kKeptFields) {
            const QString key = QLatin1String(f.key);
            if (kept.contains(key) && f.edit != &Ui::MainWindow::lineEdit_SNFile)
                (ui->*f.edit)->setText(kept.value(key).toString());
        }
        const QString list = kept.value(QStringLiteral("snList")).toString();
        if (!list.isEmpty()) {
            // The list may have changed (or gone) since: it is checked as if
            // loaded now, and its first line, not the kept serial, is next.
            LineEditField serial(ui->lineEdit_5);
            LineEditField snFile(ui->lineEdit_SNFile);
            SnListView view{logPane(0), snFile, serial,
                            [this](const QString &line) { replaceMainLog(line); }};
            const SnLoadResult loaded = loadSnFileAt(list, *op, view, snLength_, nullptr, false);
            if (loaded != SnLoadResult::Loaded) {
                ui->lineEdit_SNFile->clear();
                ui->lineEdit_5->clear();
                listRefused = true;
            }
        }
    }
    fieldsRestored_ = true;
    for (const KeptField &f : kKeptFields)
        connect(ui->*f.edit, &QLineEdit::textChanged, this, &MainWindow::saveFields);
    if (listRefused)
        saveFields();
}

void MainWindow::saveFields() {
    if (!fieldsRestored_)
        return;
    QSettings kept(fieldsFile_, QSettings::IniFormat);
    kept.setIniCodec("UTF-8");
    kept.beginGroup(QStringLiteral("fields"));
    for (const KeptField &f : kKeptFields)
        kept.setValue(QLatin1String(f.key), (ui->*f.edit)->text());
}

}  // namespace velquist
