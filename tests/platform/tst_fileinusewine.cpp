// fileInUse() under wine, which shares files and running images as Windows does: a file
// or folder is in use exactly when another handle or a running program would make its
// renaming or deletion fail.

#include "check.h"
#include "fileinuse.h"
#include "owndirectory.h"

#include <windows.h>

#include <string>

namespace {

// Leaves a four-byte file with the given attributes at path, replacing one that is already there.
// The handle is closed before the function returns, since a handle opened with no sharing would
// itself make the file count as in use.
bool writeFile(const std::wstring &path, DWORD attributes = FILE_ATTRIBUTE_NORMAL)
{
    // CREATE_ALWAYS is refused on an existing read-only, hidden or system file, so leftovers are
    // made normal first. When there is no such file this call fails, which doesn't matter.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, "data", 4, &written, nullptr) && written == 4;
    CloseHandle(file);
    return ok;
}

// A folder that already exists is accepted as it is. CreateDirectoryW takes no attributes, so they
// are set in a second call.
bool makeFolder(const std::wstring &path, DWORD attributes)
{
    return (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) &&
           SetFileAttributesW(path.c_str(), attributes);
}

// Takes a file or a folder: DeleteFileW fails on a folder, and RemoveDirectoryW then takes its
// turn. The attributes are cleared first because a read-only item refuses deletion. A missing path
// is harmless, so both names of a row can be passed.
void removeItem(const std::wstring &path)
{
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileW(path.c_str()))
        RemoveDirectoryW(path.c_str());
}

// Starts the probe program copied to program, in workingFolder, and waits for the record
// that says it runs.
bool startProbe(const std::wstring &here, const std::wstring &program, const std::wstring &workingFolder,
                PROCESS_INFORMATION *process)
{
    if (!CopyFileW((here + L"\\cwdprobe.exe").c_str(), program.c_str(), FALSE))
        return false;
    // CreateProcessW may write into the command line, so it gets a modifiable string. The quotes
    // keep a path with spaces together as one argument.
    std::wstring command = L"\"" + program + L"\" 20000";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    if (!CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, workingFolder.c_str(),
                        &startup, process))
        return false;
    // The record lies beside the program: "fileinuse-running.exe" gives "fileinuse-running.txt".
    // Four characters are cut, so program must end in an extension such as ".exe".
    const std::wstring record = program.substr(0, program.size() - 4) + L".txt";
    // Looks every 50 ms for up to 20 seconds. CreateProcessW returns before the new program has
    // got far, and the record shows that it is really running.
    for (int waited = 0; waited < 20000 && GetFileAttributesW(record.c_str()) == INVALID_FILE_ATTRIBUTES;
         waited += 50)
        Sleep(50);
    return GetFileAttributesW(record.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Call only after startProbe() succeeded, because it uses and closes the two handles stored there.
void endProbe(const std::wstring &program, PROCESS_INFORMATION *process)
{
    TerminateProcess(process->hProcess, 0);
    // TerminateProcess only requests the end. The callers check right afterwards that the program
    // file or folder is free, so the process must really be gone first.
    WaitForSingleObject(process->hProcess, 10000);
    CloseHandle(process->hThread);
    CloseHandle(process->hProcess);
    // A record left behind would end the wait of the next start under this name at once.
    DeleteFileW((program.substr(0, program.size() - 4) + L".txt").c_str());
}

// One item, the handle held on it meanwhile, and the expected verdict. With access 0 no handle is
// opened and sharing has no effect.
struct HandleRow
{
    const char *name;
    bool folder;
    DWORD attributes;  // of the file or folder when it is made
    DWORD access;      // of the other handle; 0: none open
    DWORD sharing;
    // True in exactly those rows whose other handle lacks FILE_SHARE_DELETE; attributes and read
    // or write sharing don't change it. It is checked twice, against fileInUse() and, inverted,
    // against a real rename.
    bool inUse;
};

const DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
const DWORD readOnly = FILE_ATTRIBUTE_READONLY;
const DWORD hidden = FILE_ATTRIBUTE_HIDDEN;
const DWORD hiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Read-only files are refused write access before Windows looks at the sharing; they are
// in use all the same when held.
const HandleRow rows[] = {
    {"file nobody holds", false, FILE_ATTRIBUTE_NORMAL, 0, 0, false},
    {"read-only file nobody holds", false, readOnly, 0, 0, false},
    {"hidden file nobody holds", false, hidden, 0, 0, false},
    {"read-only, hidden, system file nobody holds", false, readOnly | hiddenSystem, 0, 0, false},
    {"held open sharing everything", false, FILE_ATTRIBUTE_NORMAL, GENERIC_READ, shareAll, false},
    {"held open for reading without delete sharing", false, FILE_ATTRIBUTE_NORMAL, GENERIC_READ,
     FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    {"held open sharing reads only", false, FILE_ATTRIBUTE_NORMAL, GENERIC_READ, FILE_SHARE_READ, true},
    {"held open exclusively", false, FILE_ATTRIBUTE_NORMAL, GENERIC_READ | GENERIC_WRITE, 0, true},
    {"read-only file held sharing everything", false, readOnly, GENERIC_READ, shareAll, false},
    {"read-only file held without delete sharing", false, readOnly, GENERIC_READ,
     FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    {"read-only file held exclusively", false, readOnly, GENERIC_READ, 0, true},
    {"hidden, system file held without delete sharing", false, hiddenSystem, GENERIC_READ,
     FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    {"folder nobody holds", true, FILE_ATTRIBUTE_NORMAL, 0, 0, false},
    {"folder held open sharing everything", true, FILE_ATTRIBUTE_NORMAL, GENERIC_READ, shareAll, false},
    {"folder held open without delete sharing", true, FILE_ATTRIBUTE_NORMAL, GENERIC_READ,
     FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    {"read-only, hidden folder held open without delete sharing", true, readOnly | hidden, GENERIC_READ,
     FILE_SHARE_READ | FILE_SHARE_WRITE, true},
};

} // namespace

// Each table row makes an item, holds it as described, and compares fileInUse() with what a rename
// does. Three cases without a table row follow: a missing file, the file of a running program, and
// its current folder.
int main()
{
    const std::wstring here = ownDirectory();
    Report report;

    for (const HandleRow &row : rows) {
        const std::wstring path = here + (row.folder ? L"\\fileinuse-folder" : L"\\fileinuse-target.dll");
        const std::wstring moved = path + L".moved";
        report.beginRow(row.name);
        const bool made = row.folder ? makeFolder(path, row.attributes) : writeFile(path, row.attributes);
        if (report.expect(made, "cannot make the file")) {
            HANDLE other = INVALID_HANDLE_VALUE;
            if (row.access != 0) {
                // Windows opens a handle to a folder only with FILE_FLAG_BACKUP_SEMANTICS.
                other = CreateFileW(path.c_str(), row.access, row.sharing, nullptr, OPEN_EXISTING,
                                    row.folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
                report.expect(other != INVALID_HANDLE_VALUE, "cannot hold the file open");
            }
            report.expect(fileInUse(path) == row.inUse, row.inUse ? "not seen in use" : "seen in use");
            // What the check stands for: the removal's first step, moving the item aside,
            // fails exactly when it is in use.
            const bool movable = MoveFileExW(path.c_str(), moved.c_str(), 0) != FALSE;
            report.expect(movable != row.inUse, movable ? "moved while in use" : "not moved while free");
            // Back to the old name, so that the last check of the row looks at the item and not at
            // a missing path.
            if (movable)
                MoveFileExW(moved.c_str(), path.c_str(), 0);
            if (other != INVALID_HANDLE_VALUE)
                CloseHandle(other);
            // With the handle gone the same item must be free, whatever its attributes, which
            // shows that the handle alone decided the verdict.
            report.expect(!fileInUse(path), "still in use after the handle closed");
        }
        removeItem(path);
        // Does something only if the item could not be moved back.
        removeItem(moved);
        report.endRow();
    }

    report.beginRow("missing file");
    report.expect(!fileInUse(here + L"\\no-such-file.exe"), "missing file seen in use");
    report.endRow();

    // A running program holds its own file, as TAVO Studio does on the stick, and Windows
    // refuses to delete it.
    report.beginRow("program file of a running program");
    const std::wstring running = here + L"\\fileinuse-running.exe";
    PROCESS_INFORMATION process = {};
    if (report.expect(startProbe(here, running, here, &process), "cannot start the program")) {
        report.expect(fileInUse(running), "running program's file not seen in use");
        // Confirms the verdict with Windows itself: the delete must fail while the program runs.
        // If it succeeded, the check after endProbe() would look at a missing file.
        report.expect(DeleteFileW(running.c_str()) == FALSE, "running program's file could be deleted");
        endProbe(running, &process);
        report.expect(!fileInUse(running), "ended program's file still seen in use");
    }
    DeleteFileW(running.c_str());
    report.endRow();

    // Windows holds a running program's current folder: it can be neither moved nor removed.
    report.beginRow("current folder of a running program");
    const std::wstring working = here + L"\\fileinuse-working";
    const std::wstring worker = here + L"\\fileinuse-worker.exe";
    // The old values belong to handles that endProbe() has already closed.
    process = {};
    // The second check runs only if the first succeeded, so no program is started without its
    // folder. The program file lies outside that folder, so only the current directory of the
    // process can hold it.
    if (report.expect(makeFolder(working, FILE_ATTRIBUTE_NORMAL), "cannot make the folder") &&
        report.expect(startProbe(here, worker, working, &process), "cannot start the program")) {
        report.expect(fileInUse(working), "running program's folder not seen in use");
        // The test puts nothing into the folder, so a refusal comes from the running program and
        // not from contents.
        report.expect(RemoveDirectoryW(working.c_str()) == FALSE, "running program's folder could be removed");
        endProbe(worker, &process);
        report.expect(!fileInUse(working), "ended program's folder still seen in use");
    }
    DeleteFileW(worker.c_str());
    RemoveDirectoryW(working.c_str());
    report.endRow();

    return report.finish();
}
