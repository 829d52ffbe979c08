// volumeIdentity() under wine, in a prefix whose drive letters wine-drives.sh made onto
// folders with the labels and serials it was given: every way of naming a drive or a
// folder on it gives the drive's identity, drives differing only in label or only in
// serial differ, and a drive or folder that is not there gives "".
//
//   tst_volumeidentitywine LETTER:LABEL:SERIAL...   (e.g. R:TAVO:1234ABCD)

#include "check.h"
#include "volumeidentity.h"

#include <windows.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

// Takes drives from the command line and checks what volumeIdentity() gives for them. The identity
// of the bare letter is the reference that the other spellings of a drive must match; then the
// drives are compared in pairs, and last a letter not in use is tried. Label and serial only
// decide whether two drives ought to differ: no row looks for them inside an identity. The folders
// made on the drives are left there.
struct Drive
{
    std::string letter; // "R:"
    std::string label;
    std::string serial;
};

// Splits at the first two colons, and the first must be at index 1, so the letter is one
// character. In R:TAVO:1234ABCD they are at 1 and 6, which gives letter R:, label TAVO and serial
// 1234ABCD. An empty label passes, and a third colon would stay in the serial.
bool parse(const std::string &text, Drive *drive)
{
    const size_t first = text.find(':');
    const size_t second = text.find(':', first + 1);
    if (first != 1 || second == std::string::npos)
        return false;
    drive->letter = text.substr(0, 2);
    drive->label = text.substr(2, second - 2);
    drive->serial = text.substr(second + 1);
    return true;
}

// Widens char by char, which is right only for ASCII text.
std::wstring wide(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

std::string identityOf(const std::string &path)
{
    return volumeIdentity(wide(path));
}

} // namespace

int main(int argc, char **argv)
{
    Report report;
    std::vector<Drive> drives;
    report.beginRow("the drives given");
    for (int i = 1; i < argc; ++i) {
        Drive drive;
        if (report.expect(parse(argv[i], &drive), std::string("not LETTER:LABEL:SERIAL: ") + argv[i]))
            drives.push_back(drive);
    }
    report.expect(drives.size() >= 2, "fewer than two drives");
    report.endRow();

    for (const Drive &drive : drives) {
        const std::string identity = identityOf(drive.letter);
        report.beginRow(drive.letter + " has an identity");
        report.expect(!identity.empty(), "none");
        report.endRow();

        const std::string folder = drive.letter + "\\sub";
        // The result is not looked at, since the folder may be there from an earlier run. It comes
        // before deeper because CreateDirectoryW makes one level only.
        CreateDirectoryW(wide(folder).c_str(), nullptr);
        CreateDirectoryW(wide(folder + "\\deeper").c_str(), nullptr);
        const char lower[] = {char(std::tolower(static_cast<unsigned char>(drive.letter[0]))), ':', '\0'};
        const std::string names[] = {drive.letter,      drive.letter + "\\",    drive.letter + "/",
                                     lower,             folder,                 drive.letter + "/sub/deeper",
                                     folder + "\\..\\", drive.letter + "\\sub\\deeper\\"};
        for (const std::string &name : names) {
            report.beginRow(drive.letter + " named " + name);
            const std::string named = identityOf(name);
            report.expect(named == identity, "\"" + named + "\" instead of \"" + identity + "\"");
            report.endRow();
        }

        report.beginRow("a folder missing on " + drive.letter);
        const std::string missing = identityOf(drive.letter + "\\no-such-folder");
        report.expect(missing.empty(), "gave \"" + missing + "\"");
        report.endRow();
    }

    for (size_t i = 0; i < drives.size(); ++i) {
        for (size_t j = i + 1; j < drives.size(); ++j) {
            const Drive &a = drives[i];
            const Drive &b = drives[j];
            const bool labels = a.label != b.label;
            const bool serials = a.serial != b.serial;
            report.beginRow(a.letter + " and " + b.letter + (labels ? ", other labels" : "") +
                            (serials ? ", other serials" : ""));
            // Two drives alike in both would rightly share an identity, so here the arguments are
            // blamed instead.
            if (report.expect(labels || serials, "the drives given must differ in label or serial")) {
                const std::string identity = identityOf(a.letter);
                // Two empty identities are equal and so fail here too.
                report.expect(identity != identityOf(b.letter), "both \"" + identity + "\"");
            }
            report.endRow();
        }
    }

    report.beginRow("a drive letter nothing is behind");
    const DWORD used = GetLogicalDrives();
    char letter = 0;
    // Bit 0 of the mask is A, so Y is bit 24. The highest free letter from Y down to D is taken;
    // letter stays 0 if there is none.
    for (char c = 'Y'; c >= 'D' && !letter; --c) {
        if (!(used & (1u << (c - 'A'))))
            letter = c;
    }
    if (report.expect(letter != 0, "every drive letter is in use")) {
        const std::string missing = std::string(1, letter) + ":";
        for (const std::string &name : {missing, missing + "\\"}) {
            const std::string identity = identityOf(name);
            report.expect(identity.empty(), name + " gave \"" + identity + "\"");
        }
    }
    report.endRow();

    return report.finish();
}
