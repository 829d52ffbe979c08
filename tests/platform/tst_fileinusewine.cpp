// fileInUse() under wine, which shares files and running images as Windows does: a file
// is in use exactly when another handle or a running program would make its deletion fail.

#include "check.h"
#include "fileinuse.h"
#include "owndirectory.h"

#include <windows.h>

#include <string>

namespace {

bool writeFile(const std::wstring &path, DWORD attributes = FILE_ATTRIBUTE_NORMAL)
{
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, "data", 4, &written, nullptr) && written == 4;
    CloseHandle(file);
    return ok;
}

struct HandleRow
{
    const char *name;
    DWORD attributes;  // of the file when it is created
    DWORD access;      // of the other handle; 0: none open
    DWORD sharing;
    bool inUse;
};

const HandleRow rows[] = {
    {"file nobody holds", FILE_ATTRIBUTE_NORMAL, 0, 0, false},
    {"read-only, hidden, system file nobody holds",
     FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, 0, 0, false},
    {"held open sharing everything", FILE_ATTRIBUTE_NORMAL, GENERIC_READ,
     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false},
    {"held open for reading without delete sharing", FILE_ATTRIBUTE_NORMAL, GENERIC_READ,
     FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    {"held open sharing reads only", FILE_ATTRIBUTE_NORMAL, GENERIC_READ, FILE_SHARE_READ, true},
    {"held open exclusively", FILE_ATTRIBUTE_NORMAL, GENERIC_READ | GENERIC_WRITE, 0, true},
};

} // namespace

int main()
{
    const std::wstring here = ownDirectory();
    const std::wstring path = here + L"\\fileinuse-target.dll";
    Report report;

    for (const HandleRow &row : rows) {
        report.beginRow(row.name);
        if (report.expect(writeFile(path, row.attributes), "cannot create the file")) {
            HANDLE other = INVALID_HANDLE_VALUE;
            if (row.access != 0) {
                other = CreateFileW(path.c_str(), row.access, row.sharing, nullptr, OPEN_EXISTING, 0, nullptr);
                report.expect(other != INVALID_HANDLE_VALUE, "cannot hold the file open");
            }
            report.expect(fileInUse(path) == row.inUse, row.inUse ? "not seen in use" : "seen in use");
            // What the check promises: a file not in use can be deleted once writable.
            if (other != INVALID_HANDLE_VALUE)
                CloseHandle(other);
            report.expect(writeFile(path) || !row.inUse, "file still locked after the handle closed");
        }
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
        report.endRow();
    }

    report.beginRow("missing file");
    report.expect(!fileInUse(here + L"\\no-such-file.exe"), "missing file seen in use");
    report.endRow();

    // A running program holds its own file, as TAVO Studio does on the stick.
    report.beginRow("program file of a running program");
    const std::wstring running = here + L"\\fileinuse-running.exe";
    if (report.expect(CopyFileW((here + L"\\cwdprobe.exe").c_str(), running.c_str(), FALSE) != FALSE,
                      "cannot copy the probe")) {
        std::wstring command = L"\"" + running + L"\" 20000";
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process = {};
        if (report.expect(CreateProcessW(running.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                                         here.c_str(), &startup, &process) != FALSE,
                          "cannot start the program")) {
            // The record it writes says it is running.
            const std::wstring record = here + L"\\fileinuse-running.txt";
            for (int waited = 0; waited < 20000 && GetFileAttributesW(record.c_str()) == INVALID_FILE_ATTRIBUTES;
                 waited += 50)
                Sleep(50);
            report.expect(fileInUse(running), "running program's file not seen in use");
            report.expect(DeleteFileW(running.c_str()) == FALSE, "running program's file could be deleted");
            TerminateProcess(process.hProcess, 0);
            WaitForSingleObject(process.hProcess, 10000);
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
            DeleteFileW(record.c_str());
            report.expect(!fileInUse(running), "ended program's file still seen in use");
        }
        DeleteFileW(running.c_str());
    }
    report.endRow();

    return report.finish();
}
