#include "hid/windows/windowsbackend.h"

#include "hid/windows/hidclassbackend.h"

// clang-format off
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>
// mingw-w64's HID headers declare C functions without a C++ guard.
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}
// clang-format on

namespace velquist {

namespace {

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

}  // namespace

std::unique_ptr<HidBackend> createWindowsBackend() {
    return std::make_unique<HidClassBackend>(std::make_shared<Win32HidClass>());
}

}  // namespace velquist
