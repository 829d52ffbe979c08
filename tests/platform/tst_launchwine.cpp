// startProgram() through the Windows shell, under wine: the started program records the
// directory it runs in. Paths are handed over with forward slashes, as the installer does.

#include "check.h"
#include "launch.h"
#include "owndirectory.h"

#include <windows.h>

#include <string>

namespace {

std::wstring withForwardSlashes(std::wstring path)
{
    for (wchar_t &c : path) {
        if (c == L'\\')
            c = L'/';
    }
    return path;
}

// Same directory for Windows: slashes either way, any case, no trailing separator.
std::wstring comparable(std::wstring path)
{
    for (wchar_t &c : path) {
        if (c == L'/')
            c = L'\\';
        else if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    // Stops at three characters, so a drive root such as "Z:\" keeps its separator, while
    // "z:/work/" becomes "Z:\WORK".
    while (path.size() > 3 && path.back() == L'\\')
        path.pop_back();
    return path;
}

// False while the record can't be opened. Sharing only reads also refuses the open while a writer
// still has the file, so the caller's loop simply tries again.
bool readRecord(const std::wstring &path, std::wstring *text)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    wchar_t buffer[4096];
    DWORD read = 0;
    const bool ok = ReadFile(file, buffer, sizeof(buffer), &read, nullptr);
    CloseHandle(file);
    // ReadFile counts bytes: 20 bytes are 10 characters of two bytes each.
    if (ok)
        text->assign(buffer, read / sizeof(wchar_t));
    return ok;
}

// Creates each parent in turn, as CreateDirectoryW makes one level only. The search starts after
// "Z:\", so "Z:\a\b" creates "Z:\a" and then "Z:\a\b". Folders that exist already just make the
// call fail, which is ignored. Only backslashes separate levels here.
void makeDirectories(const std::wstring &path)
{
    for (std::size_t end = path.find(L'\\', 3); end != std::wstring::npos; end = path.find(L'\\', end + 1))
        CreateDirectoryW(path.substr(0, end).c_str(), nullptr);
    CreateDirectoryW(path.c_str(), nullptr);
}

// For messages only: characters beyond ASCII become '?'.
std::string narrow(const std::wstring &text)
{
    std::string out;
    for (wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

struct LaunchRow
{
    const char *name;
    const wchar_t *workingDirectory; // created under the test's folder
};

const LaunchRow rows[] = {
    {"starts in the given working directory", L"launch-wd"},
    {"working directory with spaces", L"launch wd\\Windows"},
};

} // namespace

int main()
{
    const std::wstring here = ownDirectory();
    const std::wstring probe = here + L"\\cwdprobe.exe";
    const std::wstring record = here + L"\\cwdprobe.txt";
    Report report;

    for (const LaunchRow &row : rows) {
        report.beginRow(row.name);
        const std::wstring directory = here + L"\\" + row.workingDirectory;
        makeDirectories(directory);
        // Both rows share one record file, so an old one would be taken for the answer of this
        // start.
        DeleteFileW(record.c_str());

        if (report.expect(startProgram(withForwardSlashes(probe), withForwardSlashes(directory)),
                          "startProgram reported failure")) {
            std::wstring started;
            // Waits up to 30 seconds. If no record appears, started stays empty and the comparison
            // below reports the failure.
            for (int waited = 0; waited < 30000 && !readRecord(record, &started); waited += 50)
                Sleep(50);
            report.expect(comparable(started) == comparable(directory),
                          "program ran in \"" + narrow(started) + "\", expected \"" + narrow(directory) + "\"");
        }
        report.endRow();
    }

    report.beginRow("missing program gives false");
    // The working directory must exist, so that the missing program is the only reason to fail.
    makeDirectories(here + L"\\launch-wd");
    report.expect(!startProgram(withForwardSlashes(here + L"\\no-such-program.exe"),
                                withForwardSlashes(here + L"\\launch-wd")),
                  "startProgram reported success");
    report.endRow();

    return report.finish();
}
