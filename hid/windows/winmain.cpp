// The window's entry point. Linked with -municode, the C runtime's wmain
// hands over to wWinMain, which calls the program's main() with UTF-8
// arguments.
#include "hid/windows/winentry.h"

#include <windows.h>

int main(int argc, char **argv);

extern "C" int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    return velquist::runWithUtf8Arguments(main);
}
