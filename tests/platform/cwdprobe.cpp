// Records the directory it was started in, as UTF-16, next to itself in a file named as the
// program with ".txt" for ".exe": the launch test starts it as it is, the Windows
// end-to-end test puts it on the stick as Windows/TavoStudio.exe. The launch passes no
// arguments; given a number of milliseconds it then stays running that long, holding its
// program file as a running TAVO Studio does.

#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t **argv)
{
    wchar_t buffer[4096];
    const DWORD length = GetCurrentDirectoryW(4096, buffer);
    const std::wstring directory(buffer, length < 4096 ? length : 0);

    const DWORD moduleLength = GetModuleFileNameW(nullptr, buffer, 4096);
    std::wstring record(buffer, moduleLength);
    record = record.substr(0, record.find_last_of(L'.')) + L".txt";
    const std::wstring partial = record + L".part";

    // Written aside and renamed, so the test never reads half a record.
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    const DWORD bytes = static_cast<DWORD>(directory.size() * sizeof(wchar_t));
    const bool ok = WriteFile(file, directory.data(), bytes, &written, nullptr) && written == bytes;
    CloseHandle(file);
    if (!ok || !MoveFileExW(partial.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING))
        return 1;
    if (argc > 1)
        Sleep(static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10)));
    return 0;
}
