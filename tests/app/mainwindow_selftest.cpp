/*
 * Plays an operator's mouse and keyboard on the main window and prints what the window shows, as
 * steps a self-test script calls by name. The steps that imitate input inside Qt post events to
 * the native window and return at once, so Done means queued, not handled; the events are
 * delivered when the event loop next runs. The x- steps run xdotool instead and wait for it to
 * end. A step that cannot do its work leaves the reason in the context and returns Failed, while
 * the print steps only read the window.
 */
#include "mainwindow_selftest.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProcess>
#include <QTabBar>
#include <QToolButton>
#include <QWindow>

#include "app/mainwindow.h"
#include "selftest.h"
#include "ui_mainwindow.h"

namespace velquist {

namespace {

// A bound for a loaded machine, not an expected time.
constexpr int kActivationBoundMs = 30000;

SelfTestStep fail(SelfTestContext &ctx, const QString &why) {
    ctx.failure = why;
    return SelfTestStep::Failed;
}

// Posts to the native window rather than to a widget, so Qt itself finds the widget under the
// point. The event is on the heap because postEvent takes ownership and deletes it after delivery.
void queueMouse(MainWindow &window, QEvent::Type type, const QPoint &at) {
    // A mouse event carries the buttons still down after it: none once the left one is released,
    // the left one for a press or double click.
    const Qt::MouseButtons held =
        type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QCoreApplication::postEvent(
        window.windowHandle(), new QMouseEvent(type, at, at, window.mapToGlobal(at), Qt::LeftButton,
                                               held, Qt::NoModifier));
}

SelfTestStep mouseClickStep(SelfTestContext &ctx) {
    const QString name = ctx.argument.section(QLatin1Char(' '), 0, 0);
    const QString count = ctx.argument.section(QLatin1Char(' '), 1);
    auto *target = ctx.window.findChild<QWidget *>(name);
    if (!target || !target->isVisible())
        return fail(ctx, QStringLiteral("no visible widget ") + name);
    if (!ctx.window.windowHandle())
        return fail(ctx, QStringLiteral("the window is not shown"));
    // A click on a window makes it the active one first, keyboard focus and
    // all; without a window manager nobody else does.
    if (!ctx.window.isActiveWindow()) {
        // elapsedMs runs across all attempts at this step, so the bound limits the whole wait for
        // activation.
        if (ctx.elapsedMs > kActivationBoundMs)
            return fail(ctx, QStringLiteral("the window does not become active"));
        ctx.window.activateWindow();
        // Activation reaches the window as an event, so the event loop needs a turn first. The
        // step is then called again from its top; nothing has been posted yet, so a retry cannot
        // double the clicks.
        return SelfTestStep::Again;
    }
    // This takes effect now, while the clicks still wait in the queue. A target that is disabled
    // or takes no focus by clicking leaves the focus where it was, but its clicks are posted all
    // the same.
    if (target->isEnabled() && (target->focusPolicy() & Qt::ClickFocus))
        target->setFocus(Qt::MouseFocusReason);
    // The events are addressed to the window, so the centre has to be in window coordinates.
    const QPoint at = target->mapTo(&ctx.window, target->rect().center());
    const int clicks = count.isEmpty() ? 1 : count.toInt();
    // A count of 2 queues press, release, press, double click, release; a count of 3 adds a plain
    // press and release.
    for (int i = 0; i < clicks; ++i) {
        queueMouse(ctx.window, QEvent::MouseButtonPress, at);
        // What Qt makes of a second press in quick succession.
        if (i % 2)
            queueMouse(ctx.window, QEvent::MouseButtonDblClick, at);
        queueMouse(ctx.window, QEvent::MouseButtonRelease, at);
    }
    return SelfTestStep::Done;
}

// Both cases of a letter share one code, so 'b' and 'B' give Key_A + 1; the case travels in the
// event's text. Letters beyond ASCII go out as Key_unknown, again with their text.
int keyFor(QChar c) {
    if (c.isDigit())
        return Qt::Key_0 + c.digitValue();
    if (c.isLetter() && c.unicode() < 0x80)
        return Qt::Key_A + (c.toUpper().unicode() - 'A');
    if (c == QLatin1Char(' '))
        return Qt::Key_Space;
    return Qt::Key_unknown;
}

SelfTestStep keysStep(SelfTestContext &ctx) {
    if (!ctx.window.windowHandle())
        return fail(ctx, QStringLiteral("the window is not shown"));
    for (const QChar c : ctx.argument) {
        // Press and release are queued together per character, so "ab" arrives as a down, a up, b
        // down, b up.
        for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
            QCoreApplication::postEvent(ctx.window.windowHandle(),
                                        new QKeyEvent(type, keyFor(c), Qt::NoModifier, QString(c)));
    }
    return SelfTestStep::Done;
}

// Key_unknown tells the callers to fail the step instead of posting a key that means nothing.
int namedKey(const QString &name) {
    if (name == QLatin1String("enter"))
        return Qt::Key_Return;
    if (name == QLatin1String("space"))
        return Qt::Key_Space;
    return Qt::Key_unknown;
}

// Expects a key that namedKey accepted: whatever is not the space key gets a carriage return as
// its text.
void postKey(MainWindow &window, QEvent::Type type, int key, bool autoRepeat) {
    const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QStringLiteral("\r");
    QCoreApplication::postEvent(window.windowHandle(),
                                new QKeyEvent(type, key, Qt::NoModifier, text, autoRepeat));
}

// "key-press enter": the first press of a key that is then held down.
SelfTestStep keyPressStep(SelfTestContext &ctx) {
    const int key = namedKey(ctx.argument);
    if (!ctx.window.windowHandle() || key == Qt::Key_unknown)
        return fail(ctx, QStringLiteral("cannot press ") + ctx.argument);
    postKey(ctx.window, QEvent::KeyPress, key, false);
    return SelfTestStep::Done;
}

// "key-repeat enter N": what the display server sends while the key stays
// down (N auto-repeated release and press pairs), then its real release.
SelfTestStep keyRepeatStep(SelfTestContext &ctx) {
    const int key = namedKey(ctx.argument.section(QLatin1Char(' '), 0, 0));
    const int repeats = ctx.argument.section(QLatin1Char(' '), 1).toInt();
    if (!ctx.window.windowHandle() || key == Qt::Key_unknown)
        return fail(ctx, QStringLiteral("cannot repeat ") + ctx.argument);
    // Two repeats post release, press, release, press, each marked as auto-repeat. That mark is
    // what lets a receiver tell them from the key really going up and down.
    for (int i = 0; i < repeats; ++i) {
        postKey(ctx.window, QEvent::KeyRelease, key, true);
        postKey(ctx.window, QEvent::KeyPress, key, true);
    }
    // The one release without the mark; it is posted even for zero repeats, so the held key always
    // ends up released.
    postKey(ctx.window, QEvent::KeyRelease, key, false);
    return SelfTestStep::Done;
}

// "x-focus OBJECT": the window gets the X server's input focus and OBJECT
// Qt's, so that keys xdotool sends through the server reach it.
SelfTestStep xFocusStep(SelfTestContext &ctx) {
    auto *target = ctx.window.findChild<QWidget *>(ctx.argument);
    if (!target || !ctx.window.windowHandle())
        return fail(ctx, QStringLiteral("no widget ") + ctx.argument);
    ctx.window.activateWindow();
    // Blocks until xdotool ends. A negative status means that it could not be started or crashed,
    // and fails the step like any other nonzero one.
    const int status = QProcess::execute(QStringLiteral("xdotool"),
                                         {QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                                          QString::number(ctx.window.winId())});
    if (status != 0)
        return fail(ctx, QStringLiteral("xdotool windowfocus: status %1").arg(status));
    target->setFocus(Qt::OtherFocusReason);
    return SelfTestStep::Done;
}

// "x-key keydown Return" / "x-key keyup Return": the key pressed or let go on
// the X server itself (XTEST), so that while it is down the server's own
// auto-repeat reaches the window, as from a keyboard or a scanner.
SelfTestStep xKeyStep(SelfTestContext &ctx) {
    // Empty parts are dropped, so extra spaces between the two words do no harm.
    const QStringList args = ctx.argument.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (args.size() != 2)
        return fail(ctx, QStringLiteral("x-key wants keydown|keyup KEY"));
    const int status = QProcess::execute(QStringLiteral("xdotool"), args);
    if (status != 0)
        return fail(ctx, QStringLiteral("xdotool: status %1").arg(status));
    return SelfTestStep::Done;
}

SelfTestStep printFocusStep(SelfTestContext &ctx) {
    // With no focus widget the line is still printed, as "focus=" with nothing after it.
    QWidget *focus = ctx.window.focusWidget();
    ctx.print(QStringLiteral("focus=") + (focus ? focus->objectName() : QString()));
    return SelfTestStep::Done;
}

// Searches all descendants, line edits first and check boxes after them, so the output is grouped
// by kind and not by position in the window.
SelfTestStep printFieldsStep(SelfTestContext &ctx) {
    QStringList values;
    for (QLineEdit *e : ctx.window.findChildren<QLineEdit *>())
        values << e->objectName() + QLatin1Char(':') + e->text();
    for (QCheckBox *b : ctx.window.findChildren<QCheckBox *>())
        values << b->objectName() + QLatin1Char(':') + QString::number(b->isChecked());
    ctx.print(QStringLiteral("fields=") + values.join(QLatin1Char(';')));
    return SelfTestStep::Done;
}

SelfTestStep printTabBarStep(SelfTestContext &ctx) {
    const QTabBar *bar = ctx.window.form()->tabWidget->tabBar();
    bool allShown = true;
    // A tab that is scrolled or cut off has a rectangle reaching outside the bar, so one such tab
    // makes the result "some hidden".
    for (int i = 0; i < bar->count(); ++i)
        allShown = allShown && bar->rect().contains(bar->tabRect(i));
    bool arrows = false;
    // The scroll arrows are tool buttons that the tab bar owns and shows when its tabs do not fit.
    for (const QToolButton *b : bar->findChildren<QToolButton *>())
        arrows = arrows || b->isVisible();
    ctx.print(QStringLiteral("tabbar=%1 tabs, %2, arrows %3")
                  .arg(bar->count())
                  .arg(allShown ? QStringLiteral("all shown") : QStringLiteral("some hidden"),
                       arrows ? QStringLiteral("shown") : QStringLiteral("hidden")));
    return SelfTestStep::Done;
}

}  // namespace

// Fills the registry that startSelfTestScript checks each step name against; a script using one of
// these names is refused if this has not run.
void registerWindowSelfTestSteps() {
    registerSelfTestStep(QStringLiteral("mouse-click"), mouseClickStep);
    registerSelfTestStep(QStringLiteral("keys"), keysStep);
    registerSelfTestStep(QStringLiteral("key-press"), keyPressStep);
    registerSelfTestStep(QStringLiteral("key-repeat"), keyRepeatStep);
    registerSelfTestStep(QStringLiteral("print-focus"), printFocusStep);
    registerSelfTestStep(QStringLiteral("x-focus"), xFocusStep);
    registerSelfTestStep(QStringLiteral("x-key"), xKeyStep);
    registerSelfTestStep(QStringLiteral("print-fields"), printFieldsStep);
    registerSelfTestStep(QStringLiteral("print-tabbar"), printTabBarStep);
}

}  // namespace velquist
