// pathInfo() and readRegularFile() under wine: links and junctions are seen as links, not
// as what they lead to, and only regular files within the limit are read. What this wine
// cannot make is reported as SKIPPED and left out; on Windows it must all work.

#include "check.h"
#include "owndirectory.h"
#include "stickpath.h"

#include <windows.h>
#include <winioctl.h>

#include <string>
#include <vector>

namespace {

// A console program builds files, folders, junctions and a symlink in a folder of its own, then
// holds pathInfo() and readRegularFile() against a table of expected answers. Before the table is
// run, main() finds out which links were really made, and rows that need another kind are passed
// over. On Windows a link that cannot be made fails a row of its own, while under wine it only
// prints a SKIPPED line. Checks of a device, the volume serial number and the name length follow.
// Leftovers are removed both before the fixtures are made and at the end, and Report supplies the
// exit code.
const std::size_t limit = 16;
// 11 bytes, so below the limit. The rows for file.txt repeat this text and must change with it.
const std::string fileData = "stick data\n";

bool underWine()
{
    // Wine's ntdll exports wine_get_version and the one of Windows does not. GetModuleHandleW
    // takes no reference on the module, so there is nothing to release.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

std::string narrow(const std::wstring &text)
{
    std::string result;
    // Used for messages only: a UTF-16 unit outside ASCII becomes one '?', so a character made of
    // a surrogate pair shows as two.
    for (const wchar_t c : text)
        result += c < 0x80 ? char(c) : '?';
    return result;
}

bool writeFile(const std::wstring &path, const std::string &data)
{
    // CREATE_ALWAYS replaces an earlier file's content. The share mode of 0 keeps other opens out
    // until the handle is closed, which happens before this returns, so the reads under test are
    // not refused.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, data.data(), DWORD(data.size()), &written, nullptr) && written == data.size();
    CloseHandle(file);
    return ok;
}

bool makeFolder(const std::wstring &path)
{
    // A folder that is already there is as good as a new one, which lets the fixtures be built
    // over what an earlier run left.
    return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

void appendUnits(std::vector<BYTE> *buffer, const void *data, std::size_t bytes)
{
    // The size is in bytes, not characters. Callers with wide strings must multiply by
    // sizeof(wchar_t) first.
    const BYTE *begin = static_cast<const BYTE *>(data);
    buffer->insert(buffer->end(), begin, begin + bytes);
}

void appendShort(std::vector<BYTE> *buffer, USHORT value)
{
    appendUnits(buffer, &value, sizeof(value));
}

// A mount point's reparse data: tag, data length, a reserved word, then the offsets and
// lengths (bytes, without the NUL) of the NT target path and of the name shown to users,
// then both names, each ended by a NUL.
std::vector<BYTE> junctionData(const std::wstring &target)
{
    const std::wstring substitute = L"\\??\\" + target;
    // For the target "C:\t" (4 characters) the NT path has 8 characters, so 16 bytes, and the
    // shown name has 8 bytes. With two NULs of 2 bytes each, pathBytes is 16 + 8 + 4 = 28.
    const USHORT substituteBytes = USHORT(substitute.size() * sizeof(wchar_t));
    const USHORT printBytes = USHORT(target.size() * sizeof(wchar_t));
    const USHORT pathBytes = USHORT(substituteBytes + printBytes + 2 * sizeof(wchar_t));
    std::vector<BYTE> buffer;
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    appendUnits(&buffer, &tag, sizeof(tag));
    // The length counts what follows the 8 bytes of tag, length and reserved word: four USHORTs
    // and the names. In the example that is 8 + 28 = 36, in a buffer of 44 bytes. A length that
    // does not match the buffer makes the call fail.
    appendShort(&buffer, USHORT(4 * sizeof(USHORT) + pathBytes));
    appendShort(&buffer, 0);
    // Offsets count from the start of the names, not of the buffer, so the first name lies at 0.
    appendShort(&buffer, 0);
    appendShort(&buffer, substituteBytes);
    // The second name starts after the first and its NUL, at 16 + 2 = 18 in the example.
    appendShort(&buffer, USHORT(substituteBytes + sizeof(wchar_t)));
    appendShort(&buffer, printBytes);
    // c_str() ends in a NUL, so reading one character beyond the counted length stays inside the
    // string.
    appendUnits(&buffer, substitute.c_str(), substituteBytes + sizeof(wchar_t));
    appendUnits(&buffer, target.c_str(), printBytes + sizeof(wchar_t));
    return buffer;
}

HANDLE openReparsePoint(const std::wstring &path, DWORD access)
{
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself instead of its target, and
    // FILE_FLAG_BACKUP_SEMANTICS is needed for a handle to a folder at all. Without the first, the
    // tag would be written to or read from the wrong item.
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Returns 0 or the error that stopped it.
DWORD makeJunction(const std::wstring &link, const std::wstring &target)
{
    // A junction is an empty folder that is then given a reparse point. A folder already there
    // makes this fail, which is why main() clears old items first.
    if (!CreateDirectoryW(link.c_str(), nullptr))
        return GetLastError();
    HANDLE folder = openReparsePoint(link, GENERIC_WRITE);
    if (folder == INVALID_HANDLE_VALUE)
        return GetLastError();
    std::vector<BYTE> data = junctionData(target);
    DWORD returned = 0;
    const bool ok = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, data.data(), DWORD(data.size()), nullptr, 0,
                                    &returned, nullptr) != FALSE;
    // Taken before CloseHandle, which could replace the thread's last error. If setting the data
    // failed, the plain folder stays behind and the final clean-up removes it.
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(folder);
    return error;
}

// The tag the file system holds for path, asked without pathInfo(); 0 when none.
DWORD reparseTag(const std::wstring &path)
{
    HANDLE item = openReparsePoint(path, FILE_READ_ATTRIBUTES);
    if (item == INVALID_HANDLE_VALUE)
        return 0;
    // The largest size reparse data may have, so a long target cannot make the call fail for lack
    // of room.
    std::vector<BYTE> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD returned = 0;
    const bool ok = DeviceIoControl(item, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), DWORD(data.size()),
                                    &returned, nullptr) != FALSE;
    CloseHandle(item);
    DWORD tag = 0;
    // The tag is the first DWORD of the data. It is copied out because a byte buffer should not be
    // read through a DWORD pointer.
    if (ok && returned >= sizeof(tag))
        CopyMemory(&tag, data.data(), sizeof(tag));
    return tag;
}

void removeItem(const std::wstring &path)
{
    // DeleteFileW takes files and file symlinks but refuses folders and junctions, which then go
    // to RemoveDirectoryW. That removes a junction without touching its target, and a folder only
    // when it is empty. A missing item is no error, as most are missing on a first run.
    if (!DeleteFileW(path.c_str()))
        RemoveDirectoryW(path.c_str());
}

const char *kindName(PathKind kind)
{
    // With no default label, compilers can warn when an enumerator is added and not named here. A
    // value outside the enum ends at "?".
    switch (kind) {
    case PathKind::Missing: return "Missing";
    case PathKind::File: return "File";
    case PathKind::Folder: return "Folder";
    case PathKind::Link: return "Link";
    case PathKind::Other: return "Other";
    case PathKind::Unknown: return "Unknown";
    }
    return "?";
}

const char *readName(ReadResult result)
{
    switch (result) {
    case ReadResult::Read: return "Read";
    case ReadResult::Missing: return "Missing";
    case ReadResult::NotRegular: return "NotRegular";
    case ReadResult::TooLarge: return "TooLarge";
    case ReadResult::Failed: return "Failed";
    }
    return "?";
}

// Says what a row depends on: Always rows run in any case, the others only if main() found that
// kind of link to work.
enum class Made { Always, Junction, Symlink };

struct ItemRow
{
    const char *name;
    const wchar_t *path; // below the test's folder; '/' as Qt writes it is kept
    Made made;           // a link this wine may be unable to make
    PathKind kind;
    ReadResult read;
    const char *content; // for Read
};

// Paths begin with a separator because they are appended straight to the base folder. The row at
// the limit spells out 16 characters and must follow limit if that changes.
const ItemRow rows[] = {
    {"file", L"\\file.txt", Made::Always, PathKind::File, ReadResult::Read, "stick data\n"},
    {"file named with '/'", L"/file.txt", Made::Always, PathKind::File, ReadResult::Read, "stick data\n"},
    {"file of exactly the limit", L"\\limit.bin", Made::Always, PathKind::File, ReadResult::Read,
     "xxxxxxxxxxxxxxxx"},
    {"file one byte over the limit", L"\\over.bin", Made::Always, PathKind::File, ReadResult::TooLarge, ""},
    {"folder", L"\\target", Made::Always, PathKind::Folder, ReadResult::NotRegular, ""},
    {"missing file", L"\\no-such-file", Made::Always, PathKind::Missing, ReadResult::Missing, ""},
    {"through a missing folder", L"\\no-such-folder\\file.txt", Made::Always, PathKind::Missing,
     ReadResult::Missing, ""},
    {"junction at depth 1", L"\\junction", Made::Junction, PathKind::Link, ReadResult::NotRegular, ""},
    {"junction at depth 2", L"\\sub\\junction", Made::Junction, PathKind::Link, ReadResult::NotRegular, ""},
    {"junction named with '/'", L"/sub/junction", Made::Junction, PathKind::Link, ReadResult::NotRegular, ""},
    // Only the last part is looked at itself; the caller walks the parts above it.
    {"file reached through a junction", L"\\junction\\inside.txt", Made::Junction, PathKind::File,
     ReadResult::Read, "inside"},
    {"file symlink", L"\\symlink.txt", Made::Symlink, PathKind::Link, ReadResult::NotRegular, ""},
};

} // namespace

int main()
{
    const bool wine = underWine();
    Report report;
    const std::wstring base = ownDirectory() + L"\\stickpath-test";
    // The order matters, since a folder can be removed only when empty: what lies inside comes
    // before its folder, and the links go before the target they lead to. A new fixture needs an
    // entry here, or the base folder survives.
    const std::wstring items[] = {L"\\symlink.txt", L"\\sub\\junction", L"\\sub",        L"\\junction",
                                  L"\\target\\inside.txt", L"\\target", L"\\over.bin", L"\\limit.bin",
                                  L"\\file.txt"};
    for (const std::wstring &item : items)
        removeItem(base + item);
    RemoveDirectoryW(base.c_str());

    report.beginRow("fixtures");
    // The base comes first because the rest is made inside it, and && stops at the first failure.
    report.expect(makeFolder(base) && makeFolder(base + L"\\target") && makeFolder(base + L"\\sub") &&
                      writeFile(base + L"\\file.txt", fileData) &&
                      writeFile(base + L"\\limit.bin", std::string(limit, 'x')) &&
                      writeFile(base + L"\\over.bin", std::string(limit + 1, 'x')) &&
                      writeFile(base + L"\\target\\inside.txt", "inside"),
                  "cannot make the files and folders");
    report.endRow();

    // A link counts as made when the file system holds its tag and it leads to its target.
    const DWORD junctionError = makeJunction(base + L"\\junction", base + L"\\target");
    // The second junction is tried only if the first was made. inside.txt was written to the
    // target folder alone, so finding it through the junction proves that the link is followed and
    // not merely stored.
    const bool junctions = junctionError == 0 && makeJunction(base + L"\\sub\\junction", base + L"\\target") == 0 &&
                           reparseTag(base + L"\\junction") == IO_REPARSE_TAG_MOUNT_POINT &&
                           reparseTag(base + L"\\sub\\junction") == IO_REPARSE_TAG_MOUNT_POINT &&
                           GetFileAttributesW((base + L"\\sub\\junction\\inside.txt").c_str()) !=
                               INVALID_FILE_ATTRIBUTES;
    // The flag lets a user without the symlink privilege make one when Windows is in developer
    // mode.
    const bool symlinkMade = CreateSymbolicLinkW((base + L"\\symlink.txt").c_str(), (base + L"\\file.txt").c_str(),
                                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != FALSE;
    // Success reported by the call is not enough; the tag has to be read back as well.
    const bool symlinks = symlinkMade && reparseTag(base + L"\\symlink.txt") == IO_REPARSE_TAG_SYMLINK;
    if (!wine) {
        report.beginRow("links can be made");
        report.expect(junctions, "cannot make a junction, error " + std::to_string(junctionError));
        report.expect(symlinks, "cannot make a file symlink (is developer mode on?)");
        report.endRow();
    } else {
        if (!junctions)
            std::printf("SKIPPED: wine does not make junctions (FSCTL_SET_REPARSE_POINT with "
                        "IO_REPARSE_TAG_MOUNT_POINT: %s): rows with a junction left out\n",
                        junctionError ? ("error " + std::to_string(junctionError)).c_str()
                                      : "no mount point tag read back");
        if (!symlinks)
            std::printf("SKIPPED: wine does not make file symlinks (CreateSymbolicLinkW %s): "
                        "rows with a symlink left out\n",
                        symlinkMade ? "reports success, no symlink tag read back" : "fails");
        // Output to a pipe or a file is buffered. Flushing here gets the SKIPPED lines out before
        // the rows run, even if one of them crashes.
        std::fflush(stdout);
    }

    for (const ItemRow &row : rows) {
        // This applies on Windows too: the missing link has failed its own row by then, and its
        // dependent rows would only repeat that.
        if ((row.made == Made::Junction && !junctions) || (row.made == Made::Symlink && !symlinks))
            continue;
        report.beginRow(row.name);
        // Rows with '/' give mixed paths such as "...\stickpath-test/sub/junction", which must
        // work like the others.
        const std::wstring path = base + row.path;
        const PathKind kind = pathInfo(path).kind;
        report.expect(kind == row.kind, std::string("pathInfo gave ") + kindName(kind) + " instead of " +
                                            kindName(row.kind));
        // Filled beforehand, so the rows that expect "" also show that readRegularFile() empties
        // the string when it refuses an item.
        std::string content = "left over";
        const ReadResult read = readRegularFile(path, limit, &content);
        report.expect(read == row.read, std::string("readRegularFile gave ") + readName(read) + " instead of " +
                                            readName(row.read));
        report.expect(content == row.content, "content \"" + content + "\" instead of \"" + row.content + "\"");
        report.endRow();
    }
    report.beginRow("a device is neither a file nor a folder");
    // The null device, named in the device namespace so that no file in a folder is meant.
    const std::wstring device = L"\\\\.\\NUL";
    const PathKind deviceKind = pathInfo(device).kind;
    report.expect(deviceKind == PathKind::Other, std::string("pathInfo gave ") + kindName(deviceKind));
    std::string content;
    const ReadResult deviceRead = readRegularFile(device, limit, &content);
    report.expect(deviceRead == ReadResult::NotRegular, std::string("readRegularFile gave ") + readName(deviceRead));
    report.endRow();

    // The volume is the serial number of the volume the item lies on.
    report.beginRow("volume serial number");
    // GetVolumeInformationW wants a root with its final backslash. Taking three characters relies
    // on the base starting with a drive letter; a network path would not fit.
    const std::wstring drive = base.substr(0, 3); // "Z:\"
    DWORD serial = 0;
    // serial is set only if the call succeeds, so the two comparisons depend on it.
    if (report.expect(GetVolumeInformationW(drive.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) != 0,
                      "cannot ask the volume of " + narrow(drive))) {
        report.expect(pathInfo(base + L"\\file.txt").volume == serial, "the file's volume is not the drive's serial");
        report.expect(pathInfo(base).volume == serial, "the folder's volume is not the drive's serial");
    }
    report.endRow();

    report.beginRow("longest name");
    report.expect(maxNameLength(base) > 0, "no name length for the test's folder");
    report.expect(maxNameLength(base + L"/file.txt") == maxNameLength(base), "a file and its folder differ");
    const DWORD used = GetLogicalDrives();
    wchar_t letter = 0;
    // Goes down from Y to D and stops at the first free letter. Bit 0 of the mask is A, so D is
    // tested as bit 3 and Y as bit 24; if Y is free, the path asked about is "Y:\folder".
    for (wchar_t c = L'Y'; c >= L'D' && !letter; --c) {
        if (!(used & (1u << (c - L'A'))))
            letter = c;
    }
    // Without a free letter there is no drive known to be missing, so the row fails instead of
    // asking about a made-up path.
    if (report.expect(letter != 0, "every drive letter is in use")) {
        const std::wstring missing = std::wstring(1, letter) + L":\\folder";
        report.expect(maxNameLength(missing) == 0, "a missing drive has a name length");
    }
    report.endRow();

    // The same list in the same order as at the start, so that the base folder is empty when its
    // own turn comes.
    for (const std::wstring &item : items)
        removeItem(base + item);
    RemoveDirectoryW(base.c_str());
    return report.finish();
}
