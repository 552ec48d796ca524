// The window's command line: --help and --version are answered before the
// application object exists, so they need no display and open no window.
#pragma once

namespace velquist {

// The exit status when argv asks for --help/-h or --version/-v (printed on
// stdout), else -1 and the window starts.
int answerCommandLine(int argc, char **argv);

}  // namespace velquist
