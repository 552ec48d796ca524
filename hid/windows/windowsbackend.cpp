#include "hid/windows/windowsbackend.h"

#include "hid/windows/hidclassbackend.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cwchar>
#include <vector>

// clang-format off
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>
#include <devpropdef.h>
// mingw-w64's HID headers declare C functions without a C++ guard.
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}
// clang-format on

namespace velquist {

namespace {

// DEVPKEY_Device_LocationPaths, spelt out so that no GUID library is needed.
const DEVPROPKEY kLocationPaths = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 37};

// Instance IDs are at most MAX_DEVICE_ID_LEN characters; the buffer has room
// for exactly that many, so the ID is cut at the buffer's end if it has no
// terminator there.
constexpr ULONG kInstanceIdChars = 260;

class Win32HidClass : public HidClassApi {
public:
    HidClassDeviceSet openDeviceSet() override {
        GUID hidGuid;
        HidD_GetHidGuid(&hidGuid);
        const HDEVINFO set =
            SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        return set == INVALID_HANDLE_VALUE ? nullptr : set;
    }

    bool deviceAt(HidClassDeviceSet set, quint32 index, quint32 *devInst) override {
        SP_DEVINFO_DATA data;
        ZeroMemory(&data, sizeof data);
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInfo(set, index, &data))
            return false;
        *devInst = data.DevInst;
        return true;
    }

    bool deviceInstanceId(quint32 devInst, QString *id) override {
        WCHAR buffer[kInstanceIdChars];
        if (CM_Get_Device_IDW(devInst, buffer, kInstanceIdChars, 0) != CR_SUCCESS)
            return false;
        ULONG length = 0;
        while (length < kInstanceIdChars && buffer[length] != L'\0')
            ++length;
        *id = QString::fromWCharArray(buffer, int(length));
        return true;
    }

    void closeDeviceSet(HidClassDeviceSet set) override { SetupDiDestroyDeviceInfoList(set); }

    // CM_Get_DevNode_PropertyW is looked up when first needed: a system
    // without it (or wine before it) lists devices without their places.
    bool locationPaths(quint32 devInst, QStringList *paths) override {
        using GetProperty =
            CONFIGRET(WINAPI *)(DEVINST, const DEVPROPKEY *, DEVPROPTYPE *, PBYTE, PULONG, ULONG);
        static const GetProperty getProperty = [] {
            const HMODULE module = GetModuleHandleW(L"cfgmgr32.dll");
            return module ? reinterpret_cast<GetProperty>(reinterpret_cast<void (*)()>(
                                GetProcAddress(module, "CM_Get_DevNode_PropertyW")))
                          : nullptr;
        }();
        if (!getProperty)
            return false;
        DEVINST node = devInst;
        // The HID collection, its USB interface, its USB device: a few levels.
        for (int level = 0; level < 4; ++level) {
            DEVPROPTYPE type = 0;
            ULONG size = 0;
            if (getProperty(node, &kLocationPaths, &type, nullptr, &size, 0) == CR_BUFFER_SMALL &&
                type == DEVPROP_TYPE_STRING_LIST && size > 0) {
                std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
                if (getProperty(node, &kLocationPaths, &type,
                                reinterpret_cast<PBYTE>(buffer.data()), &size, 0) == CR_SUCCESS) {
                    // A list of strings, each ended by a 0, the list by another.
                    for (const wchar_t *p = buffer.data(); *p; p += wcslen(p) + 1)
                        *paths << QString::fromWCharArray(p);
                    return !paths->isEmpty();
                }
            }
            DEVINST parent = 0;
            if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS)
                return false;
            node = parent;
        }
        return false;
    }

    // Access 0: queries and the report calls only, so interfaces the system
    // holds open (keyboards, mice) can be examined too.
    HidClassHandle openInterface(const QString &path) override {
        const std::wstring wide = path.toStdWString();
        const HANDLE handle = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
        return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    }

    bool capabilities(HidClassHandle handle, quint16 *usagePage, quint16 *usage) override {
        PHIDP_PREPARSED_DATA preparsed = nullptr;
        if (!HidD_GetPreparsedData(handle, &preparsed))
            return false;
        HIDP_CAPS caps;
        ZeroMemory(&caps, sizeof caps);
        HidP_GetCaps(preparsed, &caps);
        HidD_FreePreparsedData(preparsed);
        *usagePage = caps.UsagePage;
        *usage = caps.Usage;
        return true;
    }

    bool setOutputReport(HidClassHandle handle, quint8 *buffer, quint32 length) override {
        return HidD_SetOutputReport(handle, buffer, length);
    }

    bool getInputReport(HidClassHandle handle, quint8 *buffer, quint32 length) override {
        return HidD_GetInputReport(handle, buffer, length);
    }

    void closeInterface(HidClassHandle handle) override { CloseHandle(handle); }

    HidClassHandle lockInterface(const QString &path, QString *holder) override {
        return takeInterfaceLock(path, holder);
    }
    void unlockInterface(HidClassHandle lock) override { releaseInterfaceLock(lock); }

    QString lastErrorText() const override {
        const DWORD error = GetLastError();
        LPWSTR text = nullptr;
        const DWORD length =
            FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
        QString message = length ? QString::fromWCharArray(text, int(length)).trimmed()
                                 : QStringLiteral("error %1").arg(error);
        if (text)
            LocalFree(text);
        return message;
    }
};

// The lock that locks nothing (no lock folder on this machine).
char noLock;

// What the holder's lock file says; empty when it cannot be read.
QString readHolder(const std::wstring &file) {
    const HANDLE h = CreateFileW(file.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return QString();
    char text[256];
    DWORD read = 0;
    const BOOL ok = ReadFile(h, text, sizeof text, &read, nullptr);
    CloseHandle(h);
    return ok ? QString::fromUtf8(text, int(read)).trimmed() : QString();
}

}  // namespace

QString interfaceLockFolder() {
    const QString programData = qEnvironmentVariable("ProgramData");
    return QDir::cleanPath((programData.isEmpty() ? QStringLiteral("C:/ProgramData")
                                                  : QDir::fromNativeSeparators(programData)) +
                           QStringLiteral("/Velquist/locks"));
}

void *takeInterfaceLock(const QString &path, QString *holder) {
    const QString folder = interfaceLockFolder();
    if (!QDir().mkpath(folder))
        return &noLock;
    // Interface paths are case-insensitive; the name is fixed-length.
    const QByteArray key =
        QCryptographicHash::hash(path.toUpper().toUtf8(), QCryptographicHash::Sha1).toHex();
    const std::wstring file =
        QDir::toNativeSeparators(folder + QLatin1Char('/') + QString::fromLatin1(key.left(24)) +
                                 QStringLiteral(".lock"))
            .toStdWString();
    // Others may read who has it, and nothing more.
    const HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Held (or another account's lock file, about to go with its holder).
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) {
            if (holder)
                *holder = readHolder(file);
            return nullptr;
        }
        return &noLock;
    }
    wchar_t module[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    const QString program =
        QFileInfo(QString::fromWCharArray(module, int(length))).completeBaseName();
    const QByteArray text =
        QStringLiteral("%1 (process %2)").arg(program).arg(GetCurrentProcessId()).toUtf8();
    DWORD written = 0;
    WriteFile(h, text.constData(), DWORD(text.size()), &written, nullptr);
    SetEndOfFile(h);
    return h;
}

void releaseInterfaceLock(void *lock) {
    if (lock && lock != &noLock)
        CloseHandle(lock);
}

std::unique_ptr<HidBackend> createWindowsBackend() {
    return std::make_unique<HidClassBackend>(std::make_shared<Win32HidClass>());
}

}  // namespace velquist
