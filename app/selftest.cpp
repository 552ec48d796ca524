/*
 * Drives the main window from a text script, so that a run can be checked by its printed lines and
 * exit code. startSelfTestScript registers the built-in steps, splits the script, checks each name
 * against the registry and creates a ScriptRunner. The runner calls one step function per turn of
 * the event loop, with a fresh context, and calls it again later while it answers Again. Steps
 * added through registerSelfTestStep share the same registry and must be there before the script
 * starts.
 */
#include "app/selftest.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTextStream>
#include <QTimer>

#include "app/mainwindow.h"
#include "ui_mainwindow.h"

namespace velquist {

namespace {

constexpr int kPollMs = 10;

// A function-local static is built on first use, so steps can be registered from anywhere,
// whatever the order of initialization.
QMap<QString, SelfTestStepFunction> &registry() {
    static QMap<QString, SelfTestStepFunction> steps;
    return steps;
}

void print(const QString &line) {
    QTextStream out(stdout);
    out << line << '\n';
    // Flushed line by line, so that a program reading the output sees each result as it happens.
    out.flush();
}

// Compares the end of the style sheet as exact text: "rgb(0, 255, 0)", with spaces, would read as
// none.
QString lightName(const QLabel *label) {
    const QString style = label->styleSheet();
    if (style.endsWith(QLatin1String("rgb(0,255,0)")))
        return QStringLiteral("green");
    if (style.endsWith(QLatin1String("rgb(255,0,0)")))
        return QStringLiteral("red");
    return QStringLiteral("none");
}

QString widgetText(QWidget *w) {
    if (auto *e = qobject_cast<QLineEdit *>(w))
        return e->text();
    if (auto *e = qobject_cast<QTextEdit *>(w))
        return e->toPlainText();
    if (auto *e = qobject_cast<QPlainTextEdit *>(w))
        return e->toPlainText();
    if (auto *e = qobject_cast<QLabel *>(w))
        return e->text();
    if (auto *e = qobject_cast<QAbstractButton *>(w))
        return e->text();
    return QString();
}

// Labels and buttons can be read by widgetText but are not editable here, so they give false.
bool setWidgetText(QWidget *w, const QString &text) {
    if (auto *e = qobject_cast<QLineEdit *>(w))
        e->setText(text);
    else if (auto *e = qobject_cast<QTextEdit *>(w))
        e->setPlainText(text);
    else if (auto *e = qobject_cast<QPlainTextEdit *>(w))
        e->setPlainText(text);
    else
        return false;
    return true;
}

SelfTestStep fail(SelfTestContext &ctx, const QString &why) {
    ctx.failure = why;
    return SelfTestStep::Failed;
}

SelfTestStep setStep(SelfTestContext &ctx) {
    // The name ends at the first space and the rest is kept whole: "lineEdit_5 A B" sets "A B".
    // With no text after the name the widget is emptied.
    const QString name = ctx.argument.section(QLatin1Char(' '), 0, 0);
    const QString text = ctx.argument.section(QLatin1Char(' '), 1);
    QWidget *w = ctx.window.findChild<QWidget *>(name);
    if (!w || !setWidgetText(w, text))
        return fail(ctx, QStringLiteral("no editable widget ") + name);
    return SelfTestStep::Done;
}

SelfTestStep clickStep(SelfTestContext &ctx) {
    auto *b = ctx.window.findChild<QAbstractButton *>(ctx.argument);
    if (!b)
        return fail(ctx, QStringLiteral("no button ") + ctx.argument);
    // click() does nothing on a disabled button, so without this test the step would pass with no
    // effect.
    if (!b->isEnabled())
        return fail(ctx, ctx.argument + QStringLiteral(" is disabled"));
    b->click();
    return SelfTestStep::Done;
}

void registerBuiltInSteps() {
    // Registered once: a second script does not put the built-ins back over a step registered
    // since under the same name.
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    // An argument that is no number counts as 0 and ends the wait at the first call.
    registerSelfTestStep(QStringLiteral("wait"), [](SelfTestContext &ctx) {
        return ctx.elapsedMs >= ctx.argument.toInt() ? SelfTestStep::Done : SelfTestStep::Again;
    });
    registerSelfTestStep(QStringLiteral("wait-connected"), [](SelfTestContext &ctx) {
        if (ctx.window.form()->label_15->text() == QLatin1String("USB Is Connect")) {
            ctx.print(QStringLiteral("connected after %1 ms").arg(ctx.elapsedMs));
            return SelfTestStep::Done;
        }
        // The argument is the time limit in ms. The label is looked at first, so even a limit of 0
        // passes when the device is already shown.
        if (ctx.elapsedMs >= ctx.argument.toInt())
            return fail(ctx, QStringLiteral("no device shown"));
        return SelfTestStep::Again;
    });
    registerSelfTestStep(QStringLiteral("set"), setStep);
    registerSelfTestStep(QStringLiteral("click"), clickStep);
    registerSelfTestStep(QStringLiteral("assistant-send"), [](SelfTestContext &ctx) {
        ctx.window.form()->textEdit_5->setPlainText(ctx.argument);
        // The context is this call's own copy, so the argument can be reused to name the button
        // for clickStep.
        ctx.argument = QStringLiteral("pushButton_14");
        return clickStep(ctx);
    });
    registerSelfTestStep(QStringLiteral("print"), [](SelfTestContext &ctx) {
        if (ctx.argument == QLatin1String("lights")) {
            const Ui::MainWindow *f = ctx.window.form();
            ctx.print(QStringLiteral("lights=") + lightName(f->label_led1) + ',' +
                      lightName(f->label_led1_2) + ',' + lightName(f->label_led1_3) + ',' +
                      lightName(f->label_led1_4));
            return SelfTestStep::Done;
        }
        QWidget *w = ctx.window.findChild<QWidget *>(ctx.argument);
        if (!w)
            return fail(ctx, QStringLiteral("no widget ") + ctx.argument);
        ctx.print(ctx.argument + '=' + widgetText(w));
        return SelfTestStep::Done;
    });
    // "quit" is handled by the runner, which knows whether a step failed.
    registerSelfTestStep(QStringLiteral("quit"),
                         [](SelfTestContext &) { return SelfTestStep::Done; });
}

struct Step {
    QString name;
    QString argument;
};

class ScriptRunner : public QObject {
public:
    ScriptRunner(MainWindow &window, QList<Step> steps)
        : QObject(&window), window_(window), steps_(std::move(steps)) {
        // Deferred to the event loop, so that startSelfTestScript returns before the first step
        // runs.
        QTimer::singleShot(0, this, [this] { runCurrent(); });
    }

private:
    void runCurrent() {
        // A script without "quit" ends here and leaves the application running.
        if (index_ >= steps_.size())
            return;
        const Step &step = steps_[index_];
        // The clock starts once per step and not at each poll, so elapsedMs covers all the calls
        // of a waiting step.
        if (!started_) {
            clock_.start();
            started_ = true;
        }
        if (step.name == QLatin1String("quit")) {
            print(QStringLiteral("step %1 quit: ok").arg(index_ + 1));
            // A failed step does not stop the script; it is remembered and makes the exit code 1
            // here.
            QCoreApplication::exit(failed_ ? 1 : 0);
            return;
        }
        SelfTestContext ctx{window_, step.argument, clock_.elapsed(), QString(), print};
        const SelfTestStep result = registry().value(step.name)(ctx);
        if (result == SelfTestStep::Again) {
            QTimer::singleShot(kPollMs, this, [this] { runCurrent(); });
            return;
        }
        if (result == SelfTestStep::Failed) {
            failed_ = true;
            print(QStringLiteral("step %1 %2: failed (%3)")
                      .arg(index_ + 1)
                      .arg(step.name, ctx.failure));
        } else {
            print(QStringLiteral("step %1 %2: ok").arg(index_ + 1).arg(step.name));
        }
        ++index_;
        started_ = false;
        QTimer::singleShot(0, this, [this] { runCurrent(); });
    }

    MainWindow &window_;
    QList<Step> steps_;
    int index_ = 0;
    bool started_ = false;
    bool failed_ = false;
    QElapsedTimer clock_;
};

}  // namespace

void registerSelfTestStep(const QString &name, const SelfTestStepFunction &step) {
    registry().insert(name, step);
}

bool startSelfTestScript(MainWindow &window, const QString &script) {
    registerBuiltInSteps();
    QList<Step> steps;
    // A semicolon or a line break ends a step, so neither can be part of an argument.
    const QStringList lines = script.split(QRegExp(QStringLiteral("[;\\n]")), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty())
            continue;
        Step step{trimmed.section(QLatin1Char(' '), 0, 0), trimmed.section(QLatin1Char(' '), 1)};
        // Names are checked before a runner exists: one unknown step and nothing of the script is
        // run.
        if (!registry().contains(step.name)) {
            print(QStringLiteral("unknown self-test step: ") + step.name);
            return false;
        }
        steps.append(step);
    }
    // The window is the runner's parent and deletes it.
    new ScriptRunner(window, steps);
    return true;
}

}  // namespace velquist
