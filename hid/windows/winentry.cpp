/*
 * Splits the process's wide command line, converts each piece to UTF-8 and hands an ordinary argc
 * and argv to the entry function; the converted strings live until that function returns.
 */
#include "hid/windows/winentry.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace velquist {

namespace {

std::string toUtf8(const wchar_t *wide) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // The count includes the null, so "abc" gives 4; 1 is an empty argument and 0 a failed
    // conversion, both ending as an empty string.
    if (size <= 1)
        return std::string();
    std::vector<char> buffer(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, buffer.data(), size, nullptr, nullptr);
    return std::string(buffer.data(), size_t(size - 1));
}

}  // namespace

bool utf8Arguments(const wchar_t *commandLine, std::vector<std::string> *arguments) {
    int count = 0;
    LPWSTR *wide = CommandLineToArgvW(commandLine, &count);
    if (!wide)
        return false;
    arguments->clear();
    for (int i = 0; i < count; ++i)
        arguments->push_back(toUtf8(wide[i]));
    LocalFree(wide);
    return true;
}

int runWithUtf8Arguments(int (*entry)(int, char **)) {
    std::vector<std::string> arguments;
    if (!utf8Arguments(GetCommandLineW(), &arguments))
        return -1;
    std::vector<char *> argv;
    argv.reserve(arguments.size() + 1);
    // These pointers go into the strings' own storage, so arguments must stay unchanged from here.
    for (std::string &argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    return entry(int(arguments.size()), argv.data());
}

}  // namespace velquist
