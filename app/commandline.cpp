/*
 * Decides from argv alone whether the window may start, and returns either an exit status or -1 to
 * go on. It goes through the arguments twice: the first pass looks for help and version requests,
 * the second checks that each argument is known and steps over the values that belong to options.
 * Because of that order, a help request wins over a mistake elsewhere on the line. Output goes
 * through C stdio, which on Windows is first tied to the console of the calling shell.
 */
#include "app/commandline.h"

#include <QtGlobal>

#include <cstdio>
#include <cstring>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace velquist {

namespace {

const char kHelp[] =
    "Usage: velquist [options]\n"
    "\n"
    "Opens the Velquist window: writes addresses, names and serial numbers to Velquist\n"
    "devices over USB HID, reads them back and upgrades their firmware.\n"
    "velquist-cli runs the same operations from a shell (velquist-cli --help).\n"
    "\n"
    "Options:\n"
    "  --station JOB  Open only the station for the job file JOB: every unit plugged\n"
    "                 in is programmed by the job's steps (see job-file.md).\n"
    "  --line         Open only the line's view: every station on the ledger, its\n"
    "                 pools and the last eight hours' charts (read-only).\n"
    "  -h, --help     Show this help.\n"
    "  -v, --version  Show the version.\n"
    "Qt's own options (-platform, -style, ...) are taken as well.\n"
    "\n"
    "Environment:\n"
    "  VELQUIST_SIMULATE=1|FILE     the simulated device instead of the USB bus\n"
    "  VELQUIST_TRANSCRIPT=FILE     append every report exchanged to FILE\n"
    "  VELQUIST_RECORD=FILE         the production record\n"
    "  VELQUIST_CONFIG_DIR=DIR      the folder of ZK_SN.ini and ZKAssistant.ini; by default\n"
    "                               the current folder when either is there, else\n"
    "                               ~/.config/velquist ($XDG_CONFIG_HOME/velquist)\n";

// A program built for the Windows GUI has no console of its own; the answer
// goes to the console of the shell that started it.
void attachParentConsole() {
#ifdef Q_OS_WIN
    // Attaching fails when the parent has no console or this process already has one; stdout is
    // then left as it was.
    if (AttachConsole(ATTACH_PARENT_PROCESS))
        std::freopen("CONOUT$", "w", stdout);
#endif
}

void attachParentConsoleForErrors() {
#ifdef Q_OS_WIN
    // Reopens stderr where the function above reopens stdout, so each kind of answer touches the
    // one stream it writes to.
    if (AttachConsole(ATTACH_PARENT_PROCESS))
        std::freopen("CONOUT$", "w", stderr);
#endif
}

// Compares whole arguments, so "--helpme" or "--help=1" is not taken for a help request.
bool isOption(const char *arg, const char *shortName, const char *longName) {
    return std::strcmp(arg, shortName) == 0 || std::strcmp(arg, longName) == 0;
}

// The options QApplication takes itself, with one or two dashes; those of
// the first list take a value, as the next argument or after '='.
const char *const kQtValued[] = {"platform",
                                 "platformpluginpath",
                                 "platformtheme",
                                 "plugin",
                                 "qwindowgeometry",
                                 "geometry",
                                 "qwindowtitle",
                                 "title",
                                 "qwindowicon",
                                 "icon",
                                 "style",
                                 "stylesheet",
                                 "session",
                                 "display",
                                 "name",
                                 "visual",
                                 "ncols",
                                 "qmljsdebugger"};
const char *const kQtFlags[] = {"reverse", "widgetcount", "nograb",     "dograb",
                                "sync",    "cmap",        "testability"};

// 2 when `arg` is a Qt option that takes the next argument as its value, 1
// for one that stands alone (or carries its value after '='), 0 otherwise.
int qtOption(const char *arg) {
    if (arg[0] != '-')
        return 0;
    // Skips one dash or two, so "-style" and "--style" both leave "style".
    const char *name = arg + (arg[1] == '-' ? 2 : 1);
    const char *equals = std::strchr(name, '=');
    // The length stops at '=', so "-style=fusion" is compared as the five letters "style". A lone
    // "-" leaves an empty name, which matches nothing.
    const size_t length = equals ? size_t(equals - name) : std::strlen(name);
    for (const char *valued : kQtValued) {
        // Both the length and the letters must agree; without the length test "-styles" would pass
        // as "style".
        if (std::strlen(valued) == length && std::strncmp(name, valued, length) == 0)
            return equals ? 1 : 2;
    }
    for (const char *flag : kQtFlags) {
        // A flag takes no value, so one written with '=' falls through to 0 and ends up refused.
        if (!equals && std::strcmp(name, flag) == 0)
            return 1;
    }
    return 0;
}

// Prints the complaint with the argument in quotes and returns the status, so a caller can report
// and leave in one statement. 64 is the usual Unix code for a command line used wrongly.
int usageError(const char *what, const char *arg) {
    attachParentConsoleForErrors();
    std::fprintf(stderr,
                 "velquist: %s '%s'\nUsage: velquist [--station JOB] [options]; see "
                 "velquist --help\n",
                 what, arg);
    std::fflush(stderr);
    return 64;
}

}  // namespace

int answerCommandLine(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        // Arguments after "--" are not searched, so a "-h" behind it does not print the help.
        if (std::strcmp(argv[i], "--") == 0)
            break;
        if (isOption(argv[i], "-h", "--help")) {
            attachParentConsole();
            std::fputs(kHelp, stdout);
            // The flush forces the text out here, so a closed pipe or a full disk turns into
            // status 1 instead of passing unnoticed.
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (isOption(argv[i], "-v", "--version")) {
            attachParentConsole();
            std::printf("velquist %s\n", VELQUIST_VERSION);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    // Anything else the window does not know is refused rather than ignored.
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--line") == 0)
            continue;
        if (std::strcmp(arg, "--station") == 0) {
            // The job file must be the next argument and must not be empty. What it starts with is
            // not checked: "--station -x" takes "-x" as the file.
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return usageError("--station needs a job file:", arg);
            // Steps over the job file, which would otherwise be checked as an argument of its own
            // and refused.
            ++i;
            continue;
        }
        const int qt = qtOption(arg);
        if (qt == 2 && i + 1 >= argc)
            return usageError("missing the value of", arg);
        if (qt > 0) {
            // Adds nothing for a result of 1 and one for 2, so in "-platform offscreen" the loop
            // goes on after "offscreen".
            i += qt - 1;
            continue;
        }
        return usageError(arg[0] == '-' ? "unknown option" : "unexpected argument", arg);
    }
    return -1;
}

}  // namespace velquist
