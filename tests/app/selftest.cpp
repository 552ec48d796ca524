/*
 * Runs a text script against the main window, one step at a time, and prints a result line for
 * each step it finishes. The script is split into steps and every name is looked up in a shared
 * registry before anything runs, so extra steps must be registered first. A runner owned by the
 * window then calls each step from the event loop, calling it again while it answers Again. A
 * failed step is remembered but does not stop the script; "quit" turns that memory into the exit
 * code.
 */
#include "selftest.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTextStream>
#include <QTimer>

#include "app/mainwindow.h"
#include "device/devicecontext.h"
#include "sim/simdevice.h"
#include "ui_mainwindow.h"

namespace velquist {

namespace {

// Pause between two attempts at a step that answered Again.
constexpr int kPollMs = 10;

// A static inside the function is built on first use, so steps can be registered at any time, even
// before main.
QMap<QString, SelfTestStepFunction> &registry() {
    static QMap<QString, SelfTestStepFunction> steps;
    return steps;
}

// Started with the script, right after the window is first shown.
QElapsedTimer &scriptClock() {
    static QElapsedTimer clock;
    return clock;
}

// Flushed line by line, so that a reader on a pipe sees each result at once and the lines survive
// if the process is killed later.
void print(const QString &line) {
    QTextStream out(stdout);
    out << line << '\n';
    out.flush();
}

// Goes by the end of the style sheet alone: "color:rgb(0,255,0)" is green, but the same text with
// a semicolon or other spacing after it is "none".
QString lightName(const QLabel *label) {
    const QString style = label->styleSheet();
    if (style.endsWith(QLatin1String("rgb(0,255,0)")))
        return QStringLiteral("green");
    if (style.endsWith(QLatin1String("rgb(255,0,0)")))
        return QStringLiteral("red");
    return QStringLiteral("none");
}

// A widget of another kind gives an empty string, so "print" shows its name and nothing after the
// equals sign.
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

// Sets the text from the program, which makes a line edit emit textChanged but not textEdited. The
// "type" step goes through key events for code that depends on real editing.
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
    const QString name = ctx.argument.section(QLatin1Char(' '), 0, 0);
    // Everything after the first space is the text, inner spaces included: "lineEdit_5 AB 12" sets
    // "AB 12". With no text the widget is emptied.
    const QString text = ctx.argument.section(QLatin1Char(' '), 1);
    QWidget *w = ctx.window.findChild<QWidget *>(name);
    if (!w || !setWidgetText(w, text))
        return fail(ctx, QStringLiteral("no editable widget ") + name);
    return SelfTestStep::Done;
}

// Qt's key code for a character a script may type; the text is what the
// editors act on, the code only has to be plausible.
int keyFor(QChar c) {
    const QChar upper = c.toUpper();
    if (upper >= QLatin1Char('0') && upper <= QLatin1Char('9'))
        return Qt::Key_0 + (upper.unicode() - '0');
    if (upper >= QLatin1Char('A') && upper <= QLatin1Char('Z'))
        return Qt::Key_A + (upper.unicode() - 'A');
    if (c == QLatin1Char('-'))
        return Qt::Key_Minus;
    if (c == QLatin1Char(' '))
        return Qt::Key_Space;
    return Qt::Key_unknown;
}

// Unlike the "keys" step, this names its widget and sends the events straight to it, so all the
// typing has been handled when the step returns.
SelfTestStep typeStep(SelfTestContext &ctx) {
    const QString name = ctx.argument.section(QLatin1Char(' '), 0, 0);
    const QString text = ctx.argument.section(QLatin1Char(' '), 1);
    QWidget *w = ctx.window.findChild<QWidget *>(name);
    if (!w || !setWidgetText(w, QString()))
        return fail(ctx, QStringLiteral("no editable widget ") + name);
    // A masked line edit keeps its separators after clear(); typing starts
    // at the first position as it does after a click at the left end.
    if (auto *e = qobject_cast<QLineEdit *>(w))
        e->setCursorPosition(0);
    w->setFocus(Qt::OtherFocusReason);
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, keyFor(c), Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, keyFor(c), Qt::NoModifier, QString(c));
        // sendEvent delivers at once and does not take ownership, which is why these events can
        // live on the stack.
        QCoreApplication::sendEvent(w, &press);
        QCoreApplication::sendEvent(w, &release);
    }
    return SelfTestStep::Done;
}

// Two lower-case digits per byte, so bytes that are not printable can be compared too.
QString hexOf(const QByteArray &bytes) {
    return QString::fromLatin1(bytes.toHex());
}

// Reports the first simulated device only, read directly from its model, so the result does not
// depend on what the window displays.
SelfTestStep printSim(SelfTestContext &ctx) {
    SimBackend *sim = ctx.window.devices().sim();
    if (!sim || sim->deviceCount() == 0)
        return fail(ctx, QStringLiteral("no simulated device"));
    const SimDeviceModel &d = sim->device(0);
    // The window keeps the offset as o0 o1 o2 o3 and sends it as o3 o0 o1 o2.
    const QByteArray o = ctx.window.snOffset();
    // Offset bytes 01 02 03 00 become 0x00010203. The quint8 casts keep a byte of 0x80 or more
    // from being sign-extended into the higher bits. snOffset must hold four bytes.
    const quint32 offset = quint32(quint8(o[3])) << 24 | quint32(quint8(o[0])) << 16 |
                           quint32(quint8(o[1])) << 8 | quint32(quint8(o[2]));
    ctx.print(QStringLiteral("sim btMac=%1 bleMac=%2 btName=%3 bleName=%4 sn=%5")
                  .arg(hexOf(d.btMac), hexOf(d.bleMac), hexOf(d.btName), hexOf(d.bleName),
                       hexOf(d.readFlash(offset, ctx.window.snLength()))));
    return SelfTestStep::Done;
}

SelfTestStep savePictureStep(SelfTestContext &ctx) {
    const QString name = ctx.argument.section(QLatin1Char(' '), 0, 0);
    const QString file = ctx.argument.section(QLatin1Char(' '), 1);
    auto *label = ctx.window.findChild<QLabel *>(name);
    if (!label)
        return fail(ctx, QStringLiteral("no label ") + name);
    const QPixmap pixmap = label->pixmap(Qt::ReturnByValue);
    // A label that shows text or nothing has a null pixmap; failing here keeps that apart from a
    // file that cannot be written.
    if (pixmap.isNull())
        return fail(ctx, name + QStringLiteral(" shows no picture"));
    if (file.isEmpty() || !pixmap.save(file, "PNG"))
        return fail(ctx, QStringLiteral("cannot write ") + file);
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
    // The connected slots run inside this call, so work they do directly is over before the step
    // reports.
    b->click();
    return SelfTestStep::Done;
}

// Runs at every script start but registers once. On the first start a built-in step replaces one
// registered earlier under the same name.
void registerBuiltInSteps() {
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    // Answers Again instead of sleeping, so the window keeps handling events meanwhile.
    registerSelfTestStep(QStringLiteral("wait"), [](SelfTestContext &ctx) {
        return ctx.elapsedMs >= ctx.argument.toInt() ? SelfTestStep::Done : SelfTestStep::Again;
    });
    // The argument is a limit in milliseconds. The label is read before the limit is tested, so a
    // device that shows up by the last attempt still counts; with no argument there is a single
    // look.
    registerSelfTestStep(QStringLiteral("wait-connected"), [](SelfTestContext &ctx) {
        if (ctx.window.form()->label_15->text() == QLatin1String("USB Is Connect")) {
            ctx.print(QStringLiteral("connected after %1 ms").arg(ctx.elapsedMs));
            return SelfTestStep::Done;
        }
        if (ctx.elapsedMs >= ctx.argument.toInt())
            return fail(ctx, QStringLiteral("no device shown"));
        return SelfTestStep::Again;
    });
    registerSelfTestStep(QStringLiteral("wait-idle"), [](SelfTestContext &ctx) {
        if (!ctx.window.devices().session().busy())
            return SelfTestStep::Done;
        if (ctx.elapsedMs >= ctx.argument.toInt())
            return fail(ctx, QStringLiteral("a device operation is still running"));
        return SelfTestStep::Again;
    });
    registerSelfTestStep(QStringLiteral("set"), setStep);
    registerSelfTestStep(QStringLiteral("type"), typeStep);
    registerSelfTestStep(QStringLiteral("save-picture"), savePictureStep);
    registerSelfTestStep(QStringLiteral("click"), clickStep);
    registerSelfTestStep(QStringLiteral("assistant-send"), [](SelfTestContext &ctx) {
        ctx.window.form()->textEdit_5->setPlainText(ctx.argument);
        // The context is built anew for each attempt, so changing its argument to reuse clickStep
        // leaves the stored step as it was.
        ctx.argument = QStringLiteral("pushButton_14");
        return clickStep(ctx);
    });
    // The words "lights", "elapsed" and "sim" are tested first, so a widget with one of these
    // names could not be printed.
    registerSelfTestStep(QStringLiteral("print"), [](SelfTestContext &ctx) {
        if (ctx.argument == QLatin1String("lights")) {
            const Ui::MainWindow *f = ctx.window.form();
            ctx.print(QStringLiteral("lights=") + lightName(f->label_led1) + ',' +
                      lightName(f->label_led1_2) + ',' + lightName(f->label_led1_3) + ',' +
                      lightName(f->label_led1_4));
            return SelfTestStep::Done;
        }
        if (ctx.argument == QLatin1String("elapsed")) {
            // Counts from the start of the script, whereas ctx.elapsedMs counts from the first
            // attempt at the current step.
            ctx.print(QStringLiteral("elapsed=%1 ms").arg(scriptClock().elapsed()));
            return SelfTestStep::Done;
        }
        if (ctx.argument == QLatin1String("sim"))
            return printSim(ctx);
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

// At most one timer is pending at a time, and it is armed only after a step has returned. Steps
// therefore never overlap, even if one of them runs an event loop of its own.
class ScriptRunner : public QObject {
public:
    // As a child of the window the runner is deleted with it, and timers that name it as context
    // do not fire after that.
    ScriptRunner(MainWindow &window, QList<Step> steps)
        : QObject(&window), window_(window), steps_(std::move(steps)) {
        QTimer::singleShot(0, this, [this] { runCurrent(); });
    }

private:
    void runCurrent() {
        // A script without "quit" ends here: nothing more is scheduled and the application keeps
        // running.
        if (index_ >= steps_.size())
            return;
        const Step &step = steps_[index_];
        // Only the first attempt starts the clock, so elapsedMs grows over the retries and the
        // time limits of steps can expire.
        if (!started_) {
            clock_.start();
            started_ = true;
        }
        // Handled before the registry is asked. No timer is armed afterwards, so steps behind
        // "quit" do not run, and its own line says ok even when the exit code is 1.
        if (step.name == QLatin1String("quit")) {
            print(QStringLiteral("step %1 quit: ok").arg(index_ + 1));
            QCoreApplication::exit(failed_ ? 1 : 0);
            return;
        }
        SelfTestContext ctx{window_, step.argument, clock_.elapsed(), QString(), print};
        // The lookup finds a function because startSelfTestScript refused scripts with unknown
        // names.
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
        // Clearing started_ gives the next step a fresh clock. Going through a timer instead of a
        // loop lets the event loop work between steps.
        ++index_;
        started_ = false;
        QTimer::singleShot(0, this, [this] { runCurrent(); });
    }

    MainWindow &window_;
    QList<Step> steps_;
    // Counts from 0, while the printed step numbers count from 1.
    int index_ = 0;
    bool started_ = false;
    // Never cleared, so one failure anywhere before "quit" decides the exit code.
    bool failed_ = false;
    QElapsedTimer clock_;
};

}  // namespace

void registerSelfTestStep(const QString &name, const SelfTestStepFunction &step) {
    registry().insert(name, step);
}

bool startSelfTestScript(MainWindow &window, const QString &script) {
    // Has to come before the names are checked, or the built-in steps would count as unknown.
    registerBuiltInSteps();
    QList<Step> steps;
    // Steps end at a semicolon or a line break, so an argument can contain neither. "wait 500;
    // click pushButton_14; quit" gives three steps.
    const QStringList lines = script.split(QRegExp(QStringLiteral("[;\\n]")), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty())
            continue;
        Step step{trimmed.section(QLatin1Char(' '), 0, 0), trimmed.section(QLatin1Char(' '), 1)};
        // One unknown name refuses the whole script before the runner exists, so no step of it has
        // run.
        if (!registry().contains(step.name)) {
            print(QStringLiteral("unknown self-test step: ") + step.name);
            return false;
        }
        steps.append(step);
    }
    scriptClock().start();
    // The window owns the runner, so no pointer is kept. Its first step waits for the event loop,
    // after this function has returned.
    new ScriptRunner(window, steps);
    return true;
}

}  // namespace velquist
