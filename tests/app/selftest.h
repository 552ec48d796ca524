// A tiny script runner for checks of the window under a real display server,
// where driving the widgets from outside is impractical. It lives only in the
// test program velquist_selftest_window (selftest_window.cpp), never in the
// installed one.
//
// VELQUIST_SELFTEST_SCRIPT holds steps separated by ';' or line breaks, each
// "name [argument]", run in order on the GUI thread once the window is shown:
//   wait MS                 let the event loop run for MS milliseconds
//   wait-connected MS       wait until the monitor shows a device (label_15
//                           reads "USB Is Connect"); fails after MS
//   wait-idle MS            wait until no device operation runs (the readout
//                           a connection starts, say); fails after MS
//   set OBJECT TEXT         text of the line or text edit named OBJECT
//   type OBJECT TEXT        key presses for TEXT into the widget named OBJECT,
//                           after clearing it (goes through an input mask the
//                           way an operator's typing does)
//   click OBJECT            click the button or check box named OBJECT
//   assistant-send TEXT     set textEdit_5 to TEXT and click pushButton_14
//   print lights            "lights=green,green,green,green" (red/green/none)
//   print OBJECT            "OBJECT=<its text>"
//   print elapsed           "elapsed=N ms" since the script started
//   print sim               what the first simulated device holds, hex:
//                           "sim btMac=… bleMac=… btName=… bleName=… sn=…"
//                           (sn: the flash at the SN offset, SN length bytes)
//   save-picture OBJECT FILE  the pixmap of the label OBJECT as a PNG file
//   quit                    leave with status 0, or 1 if a step failed
// Each step prints "step N NAME: ok" or "step N NAME: failed (why)" on stdout.
// Message boxes are the real modal ones, so a script should not provoke them.
//
// To add a step for another area, call registerSelfTestStep before the
// script starts (e.g. from a static initialiser in the area's slot file).
#pragma once

#include <QString>
#include <functional>

namespace velquist {

class MainWindow;

enum class SelfTestStep { Done, Again, Failed };

struct SelfTestContext {
    MainWindow &window;
    QString argument;
    qint64 elapsedMs = 0;  // since this step first ran
    QString failure;       // set with Failed: why
    std::function<void(const QString &line)> print;
};

// Again: the runner calls the step once more after a short pause.
using SelfTestStepFunction = std::function<SelfTestStep(SelfTestContext &)>;

void registerSelfTestStep(const QString &name, const SelfTestStepFunction &step);

// Starts the script; false (with the reason on stdout) when a step is unknown.
bool startSelfTestScript(MainWindow &window, const QString &script);

}  // namespace velquist
