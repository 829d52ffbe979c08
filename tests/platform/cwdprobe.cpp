// Started by the launch test: records the directory it was started in, as UTF-16,
// in cwdprobe.txt next to itself. It takes no arguments, since the launch passes none.

#include <windows.h>

#include <string>

int main()
{
    wchar_t buffer[4096];
    const DWORD length = GetCurrentDirectoryW(4096, buffer);
    const std::wstring directory(buffer, length < 4096 ? length : 0);

    const DWORD moduleLength = GetModuleFileNameW(nullptr, buffer, 4096);
    std::wstring record(buffer, moduleLength);
    record = record.substr(0, record.find_last_of(L'\\')) + L"\\cwdprobe.txt";
    const std::wstring partial = record + L".part";

    // Written aside and renamed, so the test never reads half a record.
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    const DWORD bytes = static_cast<DWORD>(directory.size() * sizeof(wchar_t));
    const bool ok = WriteFile(file, directory.data(), bytes, &written, nullptr) && written == bytes;
    CloseHandle(file);
    return ok && MoveFileExW(partial.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
