// endProcess() under wine: the program started again as a child ends with the status it
// gives, after what it printed reached its redirected output, and without the exit-time
// teardown (a static object's destructor would leave a mark).

#include "check.h"
#include "owndirectory.h"
#include "processend.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char PrintedLine[] = "printed before the end\n";
// What the text-mode stream writes of it.
const char WrittenLine[] = "printed before the end\r\n";

std::wstring teardownMark()
{
    return ownDirectory() + L"\\processend-teardown.txt";
}

struct MarksTeardown
{
    bool armed = false;
    ~MarksTeardown()
    {
        if (!armed)
            return;
        HANDLE file = CreateFileW(teardownMark().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    }
};

MarksTeardown marksTeardown;

int runChild(int status)
{
    marksTeardown.armed = true;
    // Redirected to a file, the standard output is fully buffered: the line is still in
    // the buffer unless the end flushes it.
    std::fputs(PrintedLine, stdout);
    return endProcess(status);
}

std::string readAll(const std::wstring &path)
{
    std::string text;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return text;
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(file);
    return text;
}

// Runs this program as a child that ends with status; its exit code, or -1.
long runAsChild(int status, const std::wstring &outputPath)
{
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE output = CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE)
        return -1;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" child " + std::to_wstring(status);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process = {};
    long code = -1;
    if (CreateProcessW(self, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        DWORD exitCode = 0;
        if (WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0 &&
            GetExitCodeProcess(process.hProcess, &exitCode))
            code = static_cast<long>(exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(output);
    return code;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && std::string(argv[1]) == "child")
        return runChild(std::atoi(argv[2]));

    const std::wstring outputPath = ownDirectory() + L"\\processend-output.txt";
    Report report;
    for (const int status : {0, 3, 200}) {
        report.beginRow("ends with status " + std::to_string(status));
        DeleteFileW(teardownMark().c_str());
        report.expect(runAsChild(status, outputPath) == status, "another exit code");
        report.expect(readAll(outputPath) == WrittenLine, "the printed line did not reach the output");
        report.expect(GetFileAttributesW(teardownMark().c_str()) == INVALID_FILE_ATTRIBUTES,
                      "the exit-time teardown ran");
        report.endRow();
    }
    DeleteFileW(outputPath.c_str());
    DeleteFileW(teardownMark().c_str());
    return report.finish();
}
