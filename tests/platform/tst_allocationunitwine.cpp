// allocationUnit() under wine: every way the installer names a drive or a folder on it
// gives the same cluster size, the one the host's file system has under the drive
// (passed in by the build), and a drive that is not there gives 0.
//
//   tst_allocationunitwine [EXPECTED_BYTES_OF_Z]

#include "allocationunit.h"
#include "check.h"
#include "owndirectory.h"

#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

bool powerOfTwo(std::uint64_t n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

std::string text(std::uint64_t n)
{
    return std::to_string(n);
}

} // namespace

int main(int argc, char **argv)
{
    Report report;
    const std::wstring here = ownDirectory();
    const std::wstring drive = here.substr(0, 2); // "Z:"

    report.beginRow("the test's own folder");
    const std::uint64_t unit = allocationUnit(here);
    report.expect(powerOfTwo(unit) && unit >= 512 && unit <= 64u * 1024 * 1024,
                  "not a cluster size: " + text(unit));
    report.endRow();

    const std::wstring forms[] = {drive, drive + L"\\", drive + L"/", here + L"\\", std::wstring(here).append(L"\\.")};
    for (std::wstring form : forms) {
        report.beginRow("the same volume named " + std::string(form.begin(), form.end()));
        report.expect(allocationUnit(form) == unit, text(allocationUnit(form)) + " instead of " + text(unit));
        report.endRow();
    }

    report.beginRow("forward slashes, as Qt writes paths");
    std::wstring slashed = here;
    for (wchar_t &c : slashed) {
        if (c == L'\\')
            c = L'/';
    }
    report.expect(allocationUnit(slashed) == unit, text(allocationUnit(slashed)) + " instead of " + text(unit));
    report.endRow();

    if (argc > 1 && drive == L"Z:") {
        report.beginRow("what the host's file system under Z: says");
        const std::uint64_t host = std::strtoull(argv[1], nullptr, 10);
        report.expect(allocationUnit(L"Z:") == host, text(allocationUnit(L"Z:")) + " instead of " + text(host));
        report.endRow();
    }

    report.beginRow("a drive letter nothing is behind");
    const DWORD used = GetLogicalDrives();
    wchar_t letter = 0;
    for (wchar_t c = L'Y'; c >= L'D' && !letter; --c) {
        if (!(used & (1u << (c - L'A'))))
            letter = c;
    }
    if (report.expect(letter != 0, "every drive letter is in use")) {
        const std::wstring missing = std::wstring(1, letter) + L":";
        report.expect(allocationUnit(missing) == 0, "a missing drive gave " + text(allocationUnit(missing)));
    }
    report.endRow();

    return report.finish();
}
