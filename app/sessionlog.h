// The shift's log on disk: every line the window's log panes are given, with
// its time and the page it went to, in one file per window session, so that
// what the operator saw survives the window.
#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

namespace velquist {

class SessionLog {
public:
    // Opens "velquist-session-<yyyyMMdd-HHmmss>.log" in `directory` (made
    // when missing); a second window started in the same second gets "-2".
    explicit SessionLog(const QString &directory);

    // "2026-12-16 13:20:01 [0] line": page 0 textEdit, 1 textEdit_2, ...
    void append(int page, const QString &line);
    // Hands what was appended to the system; called once per burst of lines.
    void flush();

    bool isOpen() const { return file_.isOpen(); }
    QString path() const { return file_.fileName(); }
    QString error() const { return error_; }

    // Next to the production record when there is one and its folder
    // exists, else the user's data folder ("logs" under the application's
    // data location).
    static QString defaultDirectory(const QString &recordPath);

    // The account's own logs do not pile up: in `directory`, session logs
    // older than `maxAgeDays` are removed, then the oldest until the rest
    // take no more than `maxBytes`; `keep` (the log just opened) stays. The
    // names of the files removed are returned.
    static QStringList prune(const QString &directory, int maxAgeDays, qint64 maxBytes,
                             const QString &keep);
    static constexpr int kKeepDays = 90;
    static constexpr qint64 kKeepBytes = 256LL * 1024 * 1024;

private:
    QFile file_;
    QString error_;
};

}  // namespace velquist
