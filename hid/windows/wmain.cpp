// The command-line program's entry point (linked with -municode). Output is
// the same bytes as on Linux, UTF-8 with lines ended by LF alone, so scripts
// compare alike on both; a console is switched to UTF-8 for the run.
#include "hid/windows/winentry.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <cstdio>

int main(int argc, char **argv);

extern "C" int wmain(int, wchar_t **) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const UINT consoleCodePage = GetConsoleOutputCP();
    if (consoleCodePage != 0)
        SetConsoleOutputCP(CP_UTF8);
    const int status = velquist::runWithUtf8Arguments(main);
    if (consoleCodePage != 0)
        SetConsoleOutputCP(consoleCodePage);
    return status;
}
