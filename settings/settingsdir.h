// Where the settings files (ZK_SN.ini, ZKAssistant.ini) live. A bench that
// keeps them in the folder it starts the tools in goes on doing so; a program
// started from the desktop menu or as a service gets the user's
// configuration folder instead of whatever folder it happened to start in.
#pragma once

#include <QString>

namespace velquist {

// The first of: `chosen` (--config-dir), VELQUIST_CONFIG_DIR, the current
// folder when ZK_SN.ini or ZKAssistant.ini is there and both are this
// account's own (FileTrust::Own; otherwise a warning says why), and the user's
// configuration folder: $XDG_CONFIG_HOME/velquist (~/.config/velquist) on
// Linux, the program's folder on Windows. That last one is created when
// missing. An empty `chosen` or variable counts as not given.
QString settingsDir(const QString &chosen = QString());

// Why <dir>/<name> could not be read, in a few words with its path, for a
// settings file that was not found or not readable.
QString settingsFileProblem(const QString &dir, const char *name);

}  // namespace velquist
