// What an operation asks of the person at the bench: modal boxes with one OK
// button and the file picker. The window answers with QMessageBox/QFileDialog,
// the CLI on stderr, tests with RecordingOperator.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

namespace velquist {

class Operator {
public:
    enum class BoxKind { Warning, Critical, About };

    virtual ~Operator() = default;
    virtual void showBox(BoxKind kind, const QString &title, const QString &text) = 0;
    // Empty when the operator cancels. The dialog starts where the platform's
    // dialog chooses (typically the folder it was last in).
    virtual QString openFileName(const QString &caption, const QString &filter) = 0;
    // The same, starting in `directory` whatever folder a dialog was last in.
    virtual QString openFileNameIn(const QString &directory, const QString &caption,
                                   const QString &filter) {
        Q_UNUSED(directory);
        return openFileName(caption, filter);
    }

    // A warning box with two buttons, `proceed` and `cancel`: true when the
    // operator chose `proceed`. Without someone to ask, the answer is cancel.
    virtual bool ask(const QString &title, const QString &text, const QString &proceed,
                     const QString &cancel) {
        Q_UNUSED(title);
        Q_UNUSED(text);
        Q_UNUSED(proceed);
        Q_UNUSED(cancel);
        return false;
    }

    void warning(const QString &title, const QString &text) {
        showBox(BoxKind::Warning, title, text);
    }
    void critical(const QString &title, const QString &text) {
        showBox(BoxKind::Critical, title, text);
    }
    void about(const QString &title, const QString &text) { showBox(BoxKind::About, title, text); }
};

// Keeps every box; answers file dialogs from a queue (empty queue = cancel).
class RecordingOperator : public Operator {
public:
    struct Box {
        BoxKind kind;
        QString title;
        QString text;
    };

    void showBox(BoxKind kind, const QString &title, const QString &text) override {
        boxes.append({kind, title, text});
        if (whileBoxOpen)
            whileBoxOpen();
    }
    // Kept with the boxes (kind Warning); answered from `askAnswers` (empty = cancel).
    bool ask(const QString &title, const QString &text, const QString &proceed,
             const QString &cancel) override {
        boxes.append({BoxKind::Warning, title, text});
        questions.append(proceed + QLatin1Char('|') + cancel);
        return !askAnswers.isEmpty() && askAnswers.takeFirst();
    }
    QString openFileName(const QString &caption, const QString &filter) override {
        return openFileNameIn(QString(), caption, filter);
    }
    QString openFileNameIn(const QString &directory, const QString &caption,
                           const QString &filter) override {
        dialogs.append(caption + QLatin1Char('|') + filter);
        startDirectories.append(directory);
        return fileAnswers.isEmpty() ? QString() : fileAnswers.takeFirst();
    }

    QList<Box> boxes;
    QStringList dialogs;
    // Where each dialog was asked to start; empty = the dialog's own choice.
    QStringList startDirectories;
    QStringList fileAnswers;
    // The buttons of each question as "proceed|cancel", and its answers.
    QStringList questions;
    QList<bool> askAnswers;
    // Runs while a box is "open", as events would under a modal box.
    std::function<void()> whileBoxOpen;
};

}  // namespace velquist
