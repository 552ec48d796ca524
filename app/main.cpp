#include <QApplication>
#include <QTextStream>
#include <QTimer>

#include "app/appshell.h"
#include "app/commandline.h"
#include "app/linewindow.h"
#include "app/mainwindow.h"
#include "settings/settingsdir.h"
#include "settings/settingsfiles.h"
#ifdef VELQUIST_HAVE_LEDGER
#include "production/ledger.h"
#endif

namespace {

QtMessageHandler qtHandler = nullptr;

// A lost connection to the ledger's server makes each statement's driver
// say so again; once in ten seconds is enough.
void dropRepeatedDriverChatter(QtMsgType type, const QMessageLogContext &context,
                               const QString &message) {
#ifdef VELQUIST_HAVE_LEDGER
    if (type == QtWarningMsg && velquist::Ledger::isRepeatedDriverChatter(message))
        return;
#endif
    if (qtHandler)
        qtHandler(type, context, message);
}

}  // namespace

int main(int argc, char *argv[]) {
    const int answered = velquist::answerCommandLine(argc, argv);
    if (answered >= 0)
        return answered;
    velquist::prepareProcess();
    qtHandler = qInstallMessageHandler(dropRepeatedDriverChatter);
    QApplication app(argc, argv);
    velquist::prepareApplication(app);
    const QStringList args = QCoreApplication::arguments();
#ifdef VELQUIST_HAVE_LEDGER
    // velquist --line: the line's view alone; no device is touched.
    if (args.contains(QStringLiteral("--line"))) {
        // In the language the window was last left in (its settings file).
        velquist::LineWindow line(QString(), velquist::readEnglishUi(velquist::settingsDir()));
        line.show();
        return app.exec();
    }
#endif
    velquist::MainWindow window;
    // velquist --station JOB: the station alone, over the window's devices.
    const int station = args.indexOf(QStringLiteral("--station"));
    if (station > 0 && station + 1 < args.size()) {
        if (!window.openStation(args.at(station + 1)))
            return 1;
        return app.exec();
    }
    velquist::showMainWindow(window);

    // For start-up checks under a real display server: report what was shown
    // and leave on our own.
    bool ok = false;
    const int quitMs = qEnvironmentVariableIntValue("VELQUIST_SELFTEST_QUIT_MS", &ok);
    if (ok && quitMs >= 0) {
        QTimer::singleShot(quitMs, &app, [&window, &app] {
            QTextStream out(stdout);
            out << "title=" << window.windowTitle() << '\n'
                << "size=" << window.width() << 'x' << window.height() << '\n'
                << "platform=" << QGuiApplication::platformName() << '\n';
            out.flush();
            app.quit();
        });
    }
    return app.exec();
}
