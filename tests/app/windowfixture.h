// Starts a MainWindow in a temporary working folder prepared by the test, with
// boxes and file dialogs answered by a RecordingOperator.
#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "app/appshell.h"
#include "app/mainwindow.h"
#include "device/devicecontext.h"
#include "hid/pacer.h"
#include "protocol/operator.h"
#include "resources/resources.h"
#include "ui_mainwindow.h"

namespace velquist {

class WindowFixture {
public:
    // The window's settings folder is the test's folder, whatever is in it.
    WindowFixture() : previous_(QDir::currentPath()) {
        qputenv("VELQUIST_CONFIG_DIR", QFile::encodeName(dir.path()));
    }
    ~WindowFixture() {
        window.reset();
        QDir::setCurrent(previous_);
        qunsetenv("VELQUIST_CONFIG_DIR");
    }

    bool isValid() const { return dir.isValid(); }
    QString path(const QString &name) const { return dir.filePath(name); }

    bool writeFile(const QString &name, const QByteArray &bytes) const {
        QFile file(path(name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    MainWindow *start() {
        QDir::setCurrent(dir.path());
        // The session log goes to the user's data folder: this test's, not the machine's.
        qputenv("XDG_DATA_HOME", QFile::encodeName(path(QStringLiteral("data"))));
        window = std::make_unique<MainWindow>(nullptr, &op);
        return window.get();
    }

    // On the simulated bench `simulate` names ("1" or a scenario file), with
    // the protocol waits going to `pacer`.
    MainWindow *startSimulated(const QByteArray &simulate, Pacer &pacer) {
        qputenv("VELQUIST_SIMULATE", simulate);
        start();
        qunsetenv("VELQUIST_SIMULATE");
        window->devices().setPacer(pacer);
        return window.get();
    }

    Ui::MainWindow *form() const { return window->form(); }

    QTemporaryDir dir;
    RecordingOperator op;
    std::unique_ptr<MainWindow> window;

private:
    QString previous_;
};

// Fonts resolve as in the program: main sets this before the application
// object exists, which QTEST_MAIN creates before any test function runs.
inline const bool kFormFontResolution = (useFormFontResolution(), true);

// Once per test program: resources and fonts as main sets them up.
inline void initShell() {
    initResources();
    installFontSubstitutions();
}

}  // namespace velquist
