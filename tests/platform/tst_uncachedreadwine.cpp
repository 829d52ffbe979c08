// UncachedReader under wine: it gives a file's bytes in order, in whole, and what the file
// holds now rather than what was read before, also through a UTF-8 name and a path longer
// than MAX_PATH. Wine may ignore FILE_FLAG_NO_BUFFERING; Windows refuses such a read into
// a buffer or of a size not aligned to the sector, so the pieces are checked for that. What
// this wine cannot show is reported as SKIPPED and left out; on Windows it must all work.

#include "check.h"
#include "owndirectory.h"
#include "uncachedread.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::size_t Piece = UncachedReader::PieceSize;
// The largest sector size Windows devices report.
const std::uintptr_t Sector = 4096;

std::string bytesOf(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (char &c : bytes) {
        state = state * 1103515245u + 12345u;
        c = char(state >> 16);
    }
    return bytes;
}

bool writeFile(const std::wstring &path, const std::string &data)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = data.empty()
        || (WriteFile(file, data.data(), DWORD(data.size()), &written, nullptr) && written == data.size());
    const bool flushed = FlushFileBuffers(file) != FALSE;
    CloseHandle(file);
    return ok && flushed;
}

std::string utf8(const std::wstring &text)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(std::size_t(length > 0 ? length : 0), '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), &result[0], length, nullptr, nullptr);
    return result;
}

struct Outcome
{
    int error = -1;
    std::string bytes;
    std::vector<std::size_t> pieces;
    bool aligned = true;
};

Outcome readAll(const std::string &path, std::size_t stopAfter = 0)
{
    Outcome outcome;
    UncachedReader reader;
    outcome.error = reader.read(path, [&](const char *data, std::size_t size) {
        if (reinterpret_cast<std::uintptr_t>(data) % Sector != 0)
            outcome.aligned = false;
        outcome.bytes.append(data, size);
        outcome.pieces.push_back(size);
        return outcome.pieces.size() != stopAfter;
    });
    return outcome;
}

// Every piece but the last a whole number of sectors, each in an aligned buffer.
bool alignedReads(const Outcome &outcome)
{
    for (std::size_t i = 0; i + 1 < outcome.pieces.size(); ++i) {
        if (outcome.pieces[i] % Sector != 0)
            return false;
    }
    return outcome.aligned;
}

// The file is written at path and read through readPath, another name of it.
void readsWhole(Report &report, const std::string &row, const std::wstring &path, const std::wstring &readPath,
                std::size_t size)
{
    report.beginRow(row);
    const std::string data = bytesOf(size, unsigned(size));
    if (report.expect(writeFile(path, data), "cannot write the file")) {
        const Outcome outcome = readAll(utf8(readPath));
        report.expect(outcome.error == 0, "error " + std::to_string(outcome.error));
        report.expect(outcome.bytes.size() == data.size(),
                      "got " + std::to_string(outcome.bytes.size()) + " bytes of " + std::to_string(data.size()));
        report.expect(outcome.bytes == data, "other bytes than the file's");
        report.expect(alignedReads(outcome), "a piece not sector-aligned in place or size");
    }
    report.endRow();
}

} // namespace

int main()
{
    Report report;
    const std::wstring base = ownDirectory() + L"\\uncachedread-test";
    CreateDirectoryW(base.c_str(), nullptr);

    const struct { const char *name; std::size_t size; } sizes[] = {
        {"empty", 0},
        {"one byte", 1},
        {"not a whole sector", 5000},
        {"one byte short of a piece", Piece - 1},
        {"one piece", Piece},
        {"one byte over a piece", Piece + 1},
        {"several pieces and a part", 3 * Piece + 4097},
    };
    for (const auto &size : sizes) {
        const std::wstring path = base + L"\\" + std::wstring(size.name, size.name + std::strlen(size.name)) + L".bin";
        readsWhole(report, size.name, path, path, size.size);
    }
    const std::wstring nonAscii = base + L"\\Gr\u00fc\u00dfe \u6b4c.bin";
    readsWhole(report, "non-ASCII name", nonAscii, nonAscii, 300);
    readsWhole(report, "named with '/' as Qt does", base + L"\\slash.bin", base + L"/slash.bin", 300);

    // Past MAX_PATH a path opens only in its \\?\ form: the test makes it, the reader is
    // given the path as the kit joins it, with '/'.
    std::wstring deep = base;
    std::wstring deepQt = base;
    bool deepMade = true;
    for (int i = 0; i < 6 && deepMade; ++i) {
        const std::wstring part = L"folder-with-a-long-name-to-pass-max-path-" + std::to_wstring(i);
        deep += L"\\" + part;
        deepQt += L"/" + part;
        deepMade = CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
    }
    report.beginRow("long path folders");
    report.expect(deepMade && deep.size() > MAX_PATH, "cannot make folders past MAX_PATH");
    report.endRow();
    // Where a plain path past MAX_PATH opens (wine does), the row would pass without the \\?\ form.
    const DWORD plainLong = GetFileAttributesW(deep.c_str());
    if (deepMade && plainLong != INVALID_FILE_ATTRIBUTES)
        std::printf("SKIPPED: a path past MAX_PATH opens here without \\\\?\\: the row reading one left out\n");
    else if (deepMade)
        readsWhole(report, "path longer than MAX_PATH", L"\\\\?\\" + deep + L"\\file.bin", deepQt + L"/file.bin", Piece + 3);

    const std::wstring changing = base + L"\\changing.bin";
    const std::string before = bytesOf(2 * Piece + 10, 1);
    const struct { const char *name; std::size_t size; } changes[] = {
        {"rewritten in place", before.size()},
        {"cut shorter", before.size() - Piece},
        {"made longer", before.size() + Piece},
    };
    for (const auto &change : changes) {
        report.beginRow(std::string("gives what the file holds now: ") + change.name);
        const std::string after = bytesOf(change.size, 2);
        if (report.expect(writeFile(changing, before), "cannot write the file")) {
            report.expect(readAll(utf8(changing)).bytes == before, "the first read gave other bytes");
            report.expect(writeFile(changing, after), "cannot rewrite the file");
            const Outcome outcome = readAll(utf8(changing));
            report.expect(outcome.error == 0, "error " + std::to_string(outcome.error));
            report.expect(outcome.bytes == after, "not the bytes written last");
        }
        report.endRow();
    }

    report.beginRow("stops when told");
    const std::wstring longFile = base + L"\\long.bin";
    const std::string longData = bytesOf(3 * Piece, 4);
    if (report.expect(writeFile(longFile, longData), "cannot write the file")) {
        const Outcome outcome = readAll(utf8(longFile), 1);
        report.expect(outcome.error == 0, "error " + std::to_string(outcome.error));
        report.expect(outcome.pieces.size() == 1, std::to_string(outcome.pieces.size()) + " pieces given");
    }
    report.endRow();

    const struct { const char *name; std::string path; int error; } refusals[] = {
        {"missing file", utf8(base + L"\\no-such-file"), ERROR_FILE_NOT_FOUND},
        {"through a missing folder", utf8(base + L"\\no-such-folder\\file"), ERROR_PATH_NOT_FOUND},
        {"a folder", utf8(base), ERROR_ACCESS_DENIED},
        {"not UTF-8", utf8(base) + "\\\xff\xfe.bin", ERROR_INVALID_NAME},
        // Opens, but is no file on a disk: its reads would tell nothing of the stick.
        {"a device", "NUL", ERROR_INVALID_FUNCTION},
    };
    for (const auto &refusal : refusals) {
        report.beginRow(refusal.name);
        int calls = 0;
        UncachedReader reader;
        const int error = reader.read(refusal.path, [&](const char *, std::size_t) { return ++calls > 0; });
        report.expect(error == refusal.error,
                      "error " + std::to_string(error) + " instead of " + std::to_string(refusal.error));
        report.expect(calls == 0, "bytes given");
        report.endRow();
    }
    return report.finish();
}
