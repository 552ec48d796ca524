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

bool isOption(const char *arg, const char *shortName, const char *longName) {
    return std::strcmp(arg, shortName) == 0 || std::strcmp(arg, longName) == 0;
}

// A program built for the Windows GUI has no console of its own; the answer
// goes to the console of the shell that started it.
void attachParentConsole() {
#ifdef Q_OS_WIN
    if (AttachConsole(ATTACH_PARENT_PROCESS))
        std::freopen("CONOUT$", "w", stdout);
#endif
}

}  // namespace

int answerCommandLine(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            break;
        if (isOption(argv[i], "-h", "--help")) {
            attachParentConsole();
            std::fputs(kHelp, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (isOption(argv[i], "-v", "--version")) {
            attachParentConsole();
            std::printf("velquist %s\n", VELQUIST_VERSION);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    return -1;
}

}  // namespace velquist
