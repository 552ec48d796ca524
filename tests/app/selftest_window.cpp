// The window as velquist starts it, with the self-test script runner on top:
// for checks under a real display server (xcb, the fonts installed, events
// from the X server). Test-only; the installed program has no script runner.
//   VELQUIST_SELFTEST_SCRIPT="step; step; …" velquist_selftest_window [-platform xcb]
#include <QApplication>
#include <QTextStream>

#include "app/appshell.h"
#include "app/mainwindow.h"
#include "mainwindow_selftest.h"
#include "selftest.h"

int main(int argc, char *argv[]) {
    // The program's own start-up, so the script sees the window an operator sees.
    velquist::prepareProcess();
    QApplication app(argc, argv);
    velquist::prepareApplication(app);
    velquist::MainWindow window;
    velquist::showMainWindow(window);

    const QString script = qEnvironmentVariable("VELQUIST_SELFTEST_SCRIPT");
    if (script.isEmpty()) {
        QTextStream(stderr) << "velquist_selftest_window: VELQUIST_SELFTEST_SCRIPT is empty\n";
        return 64;
    }
    velquist::registerWindowSelfTestSteps();
    if (!velquist::startSelfTestScript(window, script))
        return 64;
    return app.exec();
}
