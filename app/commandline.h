// The window's command line: --help and --version are answered before the
// application object exists, so they need no display and open no window.
#pragma once

namespace velquist {

// The exit status when argv asks for --help/-h or --version/-v (printed on
// stdout), or holds what the window does not take (64, the usage line on
// stderr); else -1 and the window starts. The window takes --station JOB
// and Qt's own options.
int answerCommandLine(int argc, char **argv);

}  // namespace velquist
