// The registry lookup against the real Windows registry of a throw-away wine prefix.
// For every lookup of the table the two keys are replaced through the system's reg.exe
// import, with the values stored the way Windows stores them, and then read back
// through the real reader.

#include "registrycases.h"
#include "owndirectory.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring escaped(const std::wstring &name)
{
    std::wstring out;
    for (wchar_t c : name) {
        if (c == L'\\' || c == L'"')
            out += L'\\';
        out += c;
    }
    return out;
}

std::wstring hexBytes(const std::string &bytes)
{
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (i > 0)
            out += L',';
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

void appendKey(std::wstring &file, const wchar_t *name, const RegKey &key)
{
    if (!key.present)
        return;
    file += L"[HKEY_LOCAL_MACHINE\\" + std::wstring(name) + L"]\r\n";
    for (const RegValue &value : key.values) {
        // hex(1) is REG_SZ given byte for byte: the data goes in exactly as the row holds it.
        file += L"\"" + escaped(value.name) + L"\"=" + (value.type == ValueType::String ? L"hex(1):" : L"hex:")
                + hexBytes(value.bytes) + L"\r\n";
    }
    file += L"\r\n";
}

// Both keys as the lookup should find them: deleted first, then created with their values.
std::wstring registryFile(const Lookup &lookup)
{
    std::wstring file = L"\xfeffWindows Registry Editor Version 5.00\r\n\r\n";
    file += L"[-HKEY_LOCAL_MACHINE\\" + std::wstring(deviceKeyName) + L"]\r\n";
    file += L"[-HKEY_LOCAL_MACHINE\\" + std::wstring(mountKeyName) + L"]\r\n\r\n";
    appendKey(file, deviceKeyName, lookup.devices);
    appendKey(file, mountKeyName, lookup.mounts);
    return file;
}

bool writeFile(const std::wstring &path, const std::wstring &text)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    DWORD written = 0;
    const bool ok = WriteFile(file, text.data(), bytes, &written, nullptr) && written == bytes;
    CloseHandle(file);
    return ok;
}

// Runs the system's reg.exe by its full path, so no reg.exe in the current folder is picked up.
bool importRegistryFile(const std::wstring &path)
{
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring reg = std::wstring(system, length) + L"\\reg.exe";
    std::wstring commandLine = L"\"" + reg + L"\" import \"" + path + L"\"";

    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                             0, nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = nul; // its "completed successfully" line for every row
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    // Wine under load now and then fails to start a process with an internal error (1359):
    // a few attempts before the row fails.
    bool started = false;
    for (int attempt = 0; attempt < 4 && !started; ++attempt) {
        if (attempt > 0)
            Sleep(250);
        started = CreateProcessW(reg.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                 &process);
    }
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (!started) {
        std::printf("cannot start reg.exe: error %lu\n", GetLastError());
        return false;
    }
    DWORD exitCode = 1;
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        std::printf("reg.exe import did not end\n");
        TerminateProcess(process.hProcess, 1);
    } else {
        GetExitCodeProcess(process.hProcess, &exitCode);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return exitCode == 0;
}

bool runningUnderWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace

int main()
{
    // The keys are deleted and rewritten: never on a real machine's registry.
    if (!runningUnderWine()) {
        std::printf("this test rewrites the registry and runs only under wine\n");
        return 1;
    }
    const std::wstring folder = ownDirectory() + L"\\registry-rows";
    CreateDirectoryW(folder.c_str(), nullptr);

    Report report;
    int imported = 0;
    runRegistryRows(report, systemRegistry(),
                    [&](const Lookup &lookup) {
                        const std::wstring path = folder + L"\\lookup-" + std::to_wstring(++imported) + L".reg";
                        return writeFile(path, registryFile(lookup)) && importRegistryFile(path);
                    },
                    true);
    std::printf("%d registry imports\n", imported);
    return report.finish();
}
