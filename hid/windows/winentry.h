// The programs' Windows entry: the process's wide command line, split the
// way Windows splits it, reaches main() as UTF-8 (the locale codec both
// programs set), so arguments outside the ANSI code page survive.
#pragma once

#include <string>
#include <vector>

namespace velquist {

// CommandLineToArgvW on `commandLine`, each argument converted to UTF-8;
// false when the line cannot be split.
bool utf8Arguments(const wchar_t *commandLine, std::vector<std::string> *arguments);

// Calls `entry` with the process's arguments (GetCommandLineW) as UTF-8 and
// a null entry after the last; -1 without calling it when the command line
// cannot be split.
int runWithUtf8Arguments(int (*entry)(int, char **));

}  // namespace velquist
