/*
 * Checks the search for a USB stick's drive letter against a table of registry contents and
 * expected results. buildRows composes the table from small helpers that lay out values byte by
 * byte. For each lookup, runRegistryRows first has the caller's prepare function put the contents
 * in place, then runs the search through a Probe, which passes calls on to the given reader and
 * records how keys and buffers were used. MemoryRegistry is a reader that serves the contents last
 * given to load(), so load() must come before the search. With viaSystemRegistry set, the
 * overloads that take no reader are compared as well.
 */
#include "registrycases.h"

#include <cstring>
#include <map>

const wchar_t deviceKeyName[] = L"SYSTEM\\CurrentControlSet\\Services\\USBSTOR\\Enum";
const wchar_t mountKeyName[] = L"SYSTEM\\MountedDevices";

namespace {

// ---- building the table

std::string utf16(const std::u16string &text)
{
    std::string bytes;
    for (char16_t c : text) {
        // Low byte first, as Windows keeps UTF-16 in memory: 'E' becomes 45 00.
        bytes += static_cast<char>(c & 0xff);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// The length is given because the constructor would otherwise stop at the first zero and leave an
// empty string.
const std::string terminator("\0\0", 2);

std::string withoutLastByte(std::string bytes)
{
    bytes.pop_back();
    return bytes;
}

std::u16string padded(std::u16string text, std::size_t units)
{
    // Counts UTF-16 units, not bytes, and would cut a longer text. With the terminator that
    // device() adds, 511 units make 1024 bytes and 512 make 1026.
    text.resize(units, u'x');
    return text;
}

// A device value the way the driver stores it: REG_SZ with its terminator.
RegValue device(wchar_t name, const std::u16string &path)
{
    return {std::wstring(1, name), ValueType::String, utf16(path) + terminator, {}};
}

// The tail is placed in the buffer behind the data but is not counted in the reported size. A
// lookup that ignores the size reads it and gives a different result.
RegValue deviceBytes(wchar_t name, const std::string &bytes, const std::string &tail = {})
{
    return {std::wstring(1, name), ValueType::Binary, bytes, tail};
}

std::wstring mountName(char letter)
{
    std::wstring name = L"\\DosDevices\\A:";
    // The letter is at index 12, after the 12 characters of \DosDevices\.
    name[12] = static_cast<wchar_t>(letter);
    return name;
}

// A mount record the way the mount manager stores it: UTF-16 text as REG_BINARY, unterminated.
RegValue mount(char letter, const std::u16string &record)
{
    return {mountName(letter), ValueType::Binary, utf16(record), {}};
}

RegValue mountBytes(char letter, const std::string &bytes)
{
    return {mountName(letter), ValueType::Binary, bytes, {}};
}

RegKey key(std::vector<RegValue> values)
{
    return {true, std::move(values)};
}

// Not present, so opening it fails. That differs from key({}), which opens but holds no values.
const RegKey noKey{};

std::u16string usbPath(const std::u16string &vendor, const std::u16string &serial)
{
    // The vendor starts at character 4 and, with the fixed product part, the serial starts at
    // character 22. The rows with shortened data are cut around these two positions.
    return u"USB\\" + vendor + u"&PID_5567\\" + serial;
}

const std::u16string recordPrefix = u"_??_USBSTOR#Disk&Ven_Generic&Prod_Flash_Disk&Rev_8.07#";

std::u16string usbRecord(const std::u16string &serial)
{
    return recordPrefix + serial + u"#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
}

// A fixed disk's record: disk signature and partition offset, binary.
const std::string fixedDisk("\x5e\x1f\x9a\x3c\x00\x00\x10\x00\x00\x00\x00\x00", 12);

// Serials of 22, 18 and 18 characters; only the first 16 are ever compared.
const std::u16string serial1 = u"4C530001230530109012&0";
const std::u16string serial2 = u"AA04012700007761&0";
const std::u16string serial3 = u"0019E06B9C85F9A0&0";

std::string narrow(const std::u16string &text)
{
    std::string out;
    for (char16_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::vector<RegistryRow> buildRows()
{
    std::vector<RegistryRow> rows;
    // Covers rows of a single lookup. The fields in order are device key, mount key, index,
    // expected result and the device values that should be read. Index -1 scans from value 0. The
    // result is a letter, 0 for a listed device without a drive, or -1 when no listed device is
    // found or the lookup fails.
    auto add = [&rows](const std::string &name, const Lookup &lookup) {
        rows.push_back({name, {lookup}});
    };

    add("listed vendor, its serial in the record of E:",
        {key({device(L'0', usbPath(u"VID_0781", serial1))}),
         key({mountBytes('C', fixedDisk), mount('E', usbRecord(serial1))}), -1, 'E', "0"});

    for (const std::u16string vendor :
         {u"VID_0781", u"vid_090C", u"Vid_1516", u"VID_058F", u"vId_0000", u"vid_14cd"}) {
        add("vendor " + narrow(vendor) + " is listed, case ignored",
            {key({device(L'0', usbPath(vendor, serial1))}), key({mount('E', usbRecord(serial1))}), -1,
             'E', "0"});
    }

    // Stored as 2, 0, 1 but read as 0, 1, 2. The first two vendors are not listed, and value 2
    // leads to F:.
    add("unlisted vendors are passed over in name order",
        {key({device(L'2', usbPath(u"VID_058f", serial1)), device(L'0', usbPath(u"VID_0782", serial2)),
              device(L'1', usbPath(u"VID_1234", serial3))}),
         key({mount('D', usbRecord(serial2)), mount('E', usbRecord(serial3)),
              mount('F', usbRecord(serial1))}),
         -1, 'F', "012"});

    // Here the vendor text starts at character 8, so the value is passed over. Value 1 does not
    // exist and ends the scan, yet the attempt to read it is recorded, hence "01".
    add("vendor is read at character 4 only",
        {key({device(L'0', u"USBSTOR\\VID_0781&PID_5567\\" + serial1)}),
         key({mount('E', usbRecord(serial1))}), -1, -1, "01"});

    // Value 2 would match E:, but the gap at 1 stops the scan before it.
    add("scan ends at the first missing number",
        {key({device(L'0', usbPath(u"VID_1234", serial2)), device(L'2', usbPath(u"VID_0781", serial1))}),
         key({mount('E', usbRecord(serial1))}), -1, -1, "01"});

    {
        // Values 0 to 8 with an unlisted vendor, shared by the two rows on the upper end of the
        // scan.
        RegKey nine = key({});
        for (wchar_t name = L'0'; name <= L'8'; ++name)
            nine.values.push_back(device(name, usbPath(u"VID_1234", serial2)));
        RegKey tenth = nine;
        tenth.values.push_back(device(L'9', usbPath(u"VID_0781", serial1)));
        add("value 9 is the last one examined", {tenth, key({mount('E', usbRecord(serial1))}), -1, 'E',
                                                 "0123456789"});
        RegKey afterNine = nine;
        afterNine.values.push_back(device(L'9', usbPath(u"VID_1234", serial3)));
        // The colon follows 9 in the character table, so a scan that just kept counting up would
        // find this listed device.
        afterNine.values.push_back(device(L':', usbPath(u"VID_0781", serial1)));
        add("nothing after value 9 is read", {afterNine, key({mount('E', usbRecord(serial1))}), -1, -1,
                                               "0123456789"});
    }

    // Value 0 is listed but its serial is in no record. The answer is 0, although value 1 would
    // have led to E:.
    add("first listed device ends the scan even without a letter",
        {key({device(L'0', usbPath(u"VID_090c", serial2)), device(L'1', usbPath(u"VID_0781", serial1))}),
         key({mount('E', usbRecord(serial1))}), -1, 0, "0"});

    // The record of D: differs in the 16th character only, and that of F: lacks everything after
    // the 16th. Comparing fewer characters would pick D:, comparing more would find nothing.
    add("serial over 16 characters: its first 16 are searched for",
        {key({device(L'0', usbPath(u"VID_0781", u"ABCDEFGHIJKLMNOPQRSTUV"))}),
         key({mount('D', usbRecord(u"ABCDEFGHIJKLMNOX")), mount('F', usbRecord(u"ABCDEFGHIJKLMNOP"))}),
         -1, 'F', "0"});

    // F: is stored first, so the order of letters decides and not the order of storage.
    add("two records hold the serial: the first letter wins",
        {key({device(L'0', usbPath(u"VID_0781", serial1))}),
         key({mount('F', usbRecord(serial1)), mount('D', usbRecord(serial1))}), -1, 'D', "0"});

    add("records are searched case-sensitively",
        {key({device(L'0', usbPath(u"VID_0781", u"4c53000123053010"))}),
         key({mount('E', usbRecord(u"4C53000123053010")), mount('G', usbRecord(u"4c53000123053010&0"))}),
         -1, 'G', "0"});

    add("Latin-1 serial, compared case-sensitively",
        {key({device(L'0', usbPath(u"VID_0781", u"SN\u00e9\u00df42"))}),
         key({mount('D', usbRecord(u"SN\u00c9\u00df42")), mount('E', usbRecord(u"SN\u00e9\u00df42"))}), -1,
         'E', "0"});

    add("device value of exactly 1024 bytes is read",
        {key({device(L'0', padded(usbPath(u"VID_0781", serial1), 511))}),
         key({mount('E', usbRecord(serial1))}), -1, 'E', "0"});

    // 512 units and the terminator make 1026 bytes. The lookup ends with -1 and does not go on to
    // value 1, which would match.
    add("device value over 1024 bytes fails the lookup",
        {key({device(L'0', padded(usbPath(u"VID_0781", serial1), 512)),
              device(L'1', usbPath(u"VID_0781", serial1))}),
         key({mount('E', usbRecord(serial1))}), -1, -1, "0"});

    // 513 units are 1026 bytes. Unlike an oversized device value, this costs only the one record,
    // and the search goes on to E:.
    add("mount record over 1024 bytes is skipped",
        {key({device(L'0', usbPath(u"VID_0781", serial1))}),
         key({mount('D', padded(usbRecord(serial1), 513)), mount('E', usbRecord(serial1))}), -1, 'E', "0"});

    // 496 filler units and 16 of the serial fill the 512 units exactly, so a search that stops one
    // character early misses it.
    add("mount record of 1024 bytes, serial in its last characters",
        {key({device(L'0', usbPath(u"VID_0781", serial1))}),
         key({mount('D', std::u16string(496, u'x') + serial1.substr(0, 16))}), -1, 'D', "0"});

    // The tails hold a listed device whose serial is on D:, so a lookup that
    // looks past the empty data picks D.
    add("empty device values are passed over",
        {key({deviceBytes(L'0', "", utf16(usbPath(u"VID_0781", serial2))), device(L'1', u""),
              device(L'2', usbPath(u"VID_0781", serial1))}),
         key({mount('D', usbRecord(serial2)), mount('E', usbRecord(serial1))}), -1, 'E', "012"});

    // With an index the empty value is the final answer, -1. A scan would have passed over it and
    // found value 1.
    add("empty device value with an index: no match",
        {key({deviceBytes(L'0', "", utf16(usbPath(u"VID_0781", serial2))),
              device(L'1', usbPath(u"VID_0781", serial1))}),
         key({mount('D', usbRecord(serial2)), mount('E', usbRecord(serial1))}), 0, -1, "0"});

    // An empty text is contained in any record, so without a special case the first readable
    // record would win.
    add("empty serial selects no drive",
        {key({device(L'0', u"USB\\VID_0781&PID_5567\\")}),
         key({mountBytes('C', fixedDisk), mount('E', usbRecord(serial1))}), -1, 0, "0"});

    // The serial lies only in the tail. Reading past the reported size would find E: instead of
    // giving 0.
    add("data ending where the serial starts gives an empty serial",
        {key({deviceBytes(L'0', utf16(u"USB\\VID_0781&PID_5567\\"), utf16(serial1))}),
         key({mount('E', usbRecord(serial1))}), -1, 0, "0"});

    // The data has 10 characters, but a vendor needs characters 4 to 11. The tail would complete
    // it to a listed one whose serial is on D:.
    add("device value shorter than the vendor is passed over",
        {key({deviceBytes(L'0', utf16(u"USB\\VID_07"), utf16(u"81&PID_5567\\" + serial2)),
              device(L'1', usbPath(u"VID_0781", serial1))}),
         key({mount('D', usbRecord(serial2)), mount('E', usbRecord(serial1))}), -1, 'E', "01"});

    // The vendor is complete, so the device counts as listed and gives 0 instead of being passed
    // over. The tail would supply the serial of D:.
    add("device value ending before the serial",
        {key({deviceBytes(L'0', utf16(u"USB\\VID_0781&PID_55"), utf16(u"67\\" + serial2))}),
         key({mount('D', usbRecord(serial2))}), -1, 0, "0"});

    // Read with its half character the serial would be ABCD, found only on E:.
    add("device value of odd size: the half character is dropped",
        {key({deviceBytes(L'0', withoutLastByte(utf16(usbPath(u"VID_0781", u"ABCD"))))}),
         key({mount('C', usbRecord(u"ABC")), mount('E', usbRecord(u"ABCD"))}), -1, 'C', "0"});

    // The byte cut off is the zero upper half of the D. A zeroed buffer would supply it again, so
    // rounding the size up would wrongly match C:.
    add("mount record of odd size: the half character is dropped",
        {key({device(L'0', usbPath(u"VID_0781", u"ABCD"))}),
         key({mountBytes('C', withoutLastByte(utf16(recordPrefix + u"ABCD"))),
              mount('E', usbRecord(u"ABCD"))}),
         -1, 'E', "0"});

    add("value types are not examined",
        {key({deviceBytes(L'0', utf16(usbPath(u"VID_1516", serial1)))}),
         key({{mountName('E'), ValueType::String, utf16(usbRecord(serial1)) + terminator, {}}}), -1, 'E',
         "0"});

    // Both lookups run in turn against the same reader. Characters of the first serial left behind
    // XY would keep it from matching F:.
    rows.push_back({"shorter serial after a longer one leaves nothing of it",
                    {{key({device(L'0', usbPath(u"VID_0781", u"ABCDEFGHIJKLMNOPQRST"))}),
                      key({mount('E', usbRecord(u"ABCDEFGHIJKLMNOPQRST"))}), -1, 'E', "0"},
                     {key({device(L'0', usbPath(u"VID_0781", u"XY"))}), key({mount('F', usbRecord(u"XY"))}),
                      -1, 'F', "0"}}});

    // With no key to read from, no read is recorded. An existing key without values still shows
    // the attempt at value 0, as the next row expects.
    add("missing device key", {noKey, key({mount('E', usbRecord(serial1))}), -1, -1, ""});
    add("device key without values", {key({}), key({mount('E', usbRecord(serial1))}), -1, -1, "0"});
    // A mount key that cannot be opened gives -1, while one that opens but is empty gives 0 in the
    // next row.
    add("missing mount key", {key({device(L'0', usbPath(u"VID_0781", serial1))}), noKey, -1, -1, "0"});
    add("mount key without values: no letter",
        {key({device(L'0', usbPath(u"VID_0781", serial1))}), key({}), -1, 0, "0"});

    const RegKey threeDevices = key({device(L'0', usbPath(u"VID_0781", serial2)),
                                     device(L'1', usbPath(u"VID_1234", serial3)),
                                     device(L'2', usbPath(u"VID_14CD", serial1))});
    const RegKey twoRecords = key({mount('D', usbRecord(serial2)), mount('E', usbRecord(serial1))});
    // A scan would stop at value 0 and answer D:, so E: shows that the index was honoured.
    add("index 2 examines value 2 only", {threeDevices, twoRecords, 2, 'E', "2"});
    add("index 1, unlisted vendor: no scan onward", {threeDevices, twoRecords, 1, -1, "1"});
    add("index 3, missing value", {threeDevices, twoRecords, 3, -1, "3"});
    add("index 0, listed vendor without a letter",
        {key({device(L'0', usbPath(u"VID_0781", serial3))}), twoRecords, 0, 0, "0"});
    return rows;
}

// ---- running it

std::wstring folded(const wchar_t *text)
{
    // Registry names ignore case, so both sides are folded before comparing. Only A to Z are
    // changed, which is enough for the names used here, and trailing backslashes are dropped.
    std::wstring out(text);
    for (wchar_t &c : out) {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    while (!out.empty() && out.back() == L'\\')
        out.pop_back();
    return out;
}

std::string describe(int code)
{
    // Prints 69 as E, while 0 and -1 stay numbers, so a failure line is readable.
    if (code >= 'A' && code <= 'Z')
        return std::string(1, static_cast<char>(code));
    return std::to_string(code);
}

// Wraps a reader and watches how the lookup uses it: every opened key closed once,
// every read limited to 1024 bytes into a zeroed buffer, which device values were read.
class Probe final : public RegistryReader
{
public:
    explicit Probe(RegistryReader &inner) : m_inner(inner) {}

    void *openKey(const wchar_t *path) override
    {
        void *key = m_inner.openKey(path);
        if (key) {
            // A handle that is already in the map would make two opens share one entry, and the
            // count of open keys would be wrong.
            if (m_open.count(key))
                m_misuse = true;
            m_open[key] = folded(path).find(L"usbstor") != std::wstring::npos;
        }
        return key;
    }

    bool readValue(void *key, const wchar_t *name, unsigned char *data, unsigned long limit,
                   unsigned long *size) override
    {
        const auto open = m_open.find(key);
        // The call stops here because the inner reader would follow a handle that may already be
        // deleted.
        if (open == m_open.end()) {
            m_misuse = true;
            return false;
        }
        if (limit != 1024)
            m_badLimit = true;
        // Must run before the inner read fills the buffer. It looks at limit bytes, so the
        // caller's buffer has to be at least that long.
        for (unsigned long i = 0; i < limit; ++i) {
            if (data[i] != 0)
                m_dirty = true;
        }
        // Noted before the read and whatever its outcome, so a missing value counts as well. A
        // name that is not a single ASCII character shows as a question mark.
        if (open->second)
            deviceReads += name[0] != 0 && name[1] == 0 && name[0] < 0x80 ? static_cast<char>(name[0]) : '?';
        return m_inner.readValue(key, name, data, limit, size);
    }

    void closeKey(void *key) override
    {
        // A second close is recorded but not passed on, since the inner reader would delete the
        // handle twice.
        if (m_open.erase(key) == 0) {
            m_misuse = true;
            return;
        }
        m_inner.closeKey(key);
    }

    // Meant to be called once the lookup has returned; before that, open keys are normal.
    void check(Report &report, const std::string &step) const
    {
        report.expect(m_open.empty(), step + std::to_string(m_open.size()) + " key(s) left open");
        report.expect(!m_misuse, step + "a key used or closed without being open");
        report.expect(!m_badLimit, step + "a read not limited to 1024 bytes");
        report.expect(!m_dirty, step + "a read into a buffer that was not zero-filled");
    }

    std::string deviceReads;

private:
    RegistryReader &m_inner;
    std::map<void *, bool> m_open; // key -> is the device key
    bool m_misuse = false;
    bool m_badLimit = false;
    bool m_dirty = false;
};

struct MemoryHandle
{
    // Points into the MemoryRegistry that opened it and owns nothing, so the registry must outlive
    // its handles.
    const RegKey *key;
};

} // namespace

const std::vector<RegistryRow> &registryRows()
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<RegistryRow> rows = buildRows();
    return rows;
}

void runRegistryRows(Report &report, RegistryReader &reader, const PrepareRegistry &prepare,
                     bool viaSystemRegistry)
{
    for (const RegistryRow &row : registryRows()) {
        report.beginRow(row.name);
        for (std::size_t i = 0; i < row.lookups.size(); ++i) {
            const Lookup &lookup = row.lookups[i];
            const std::string step =
                row.lookups.size() > 1 ? "lookup " + std::to_string(i + 1) + ": " : std::string();
            // Without its contents the lookup would be judged against the wrong registry. The
            // break skips the rest of the row, and endRow still counts it as failed.
            if (!report.expect(prepare(lookup), step + "registry could not be prepared"))
                break;

            // A new one for each lookup, so reads and open keys of an earlier lookup are not
            // counted again.
            Probe probe(reader);
            const int result = usbStorageDriveLetter(probe, lookup.index);
            report.expect(result == lookup.expected,
                          step + "result " + describe(result) + ", expected " + describe(lookup.expected));
            report.expect(probe.deviceReads == lookup.deviceReads,
                          step + "device values read \"" + probe.deviceReads + "\", expected \""
                              + lookup.deviceReads + "\"");
            probe.check(report, step);

            if (viaSystemRegistry) {
                // This overload opens the registry itself, past the probe, so only its result can
                // be compared.
                const int system = usbStorageDriveLetter(lookup.index);
                report.expect(system == lookup.expected, step + "system registry gives " + describe(system));
            }
            // The fallback takes no index, so it can only be compared with lookups that scan.
            if (lookup.index < 0) {
                char buffer[3] = {'A', ':', '\0'};
                const bool none =
                    viaSystemRegistry ? registryDriveFallback(buffer) : registryDriveFallback(reader, buffer);
                // Both 0 and -1 mean no drive here. The fallback must then return true and leave
                // A: in the buffer; for an expected E it returns false and writes E:.
                const bool found = lookup.expected > 0;
                report.expect(none == !found, step + "fallback returned " + (none ? "true" : "false"));
                const char letter = found ? static_cast<char>(lookup.expected) : 'A';
                report.expect(buffer[0] == letter && buffer[1] == ':' && buffer[2] == '\0',
                              step + "fallback buffer \"" + std::string(buffer, 2) + "\"");
            }
        }
        report.endRow();
    }
}

void MemoryRegistry::load(const Lookup &lookup)
{
    // Replaces the contents in place, so a handle still open would see the new values. It belongs
    // between lookups.
    m_devices = lookup.devices;
    m_mounts = lookup.mounts;
}

void *MemoryRegistry::openKey(const wchar_t *path)
{
    const std::wstring wanted = folded(path);
    const RegKey *key = wanted == folded(deviceKeyName) ? &m_devices
                        : wanted == folded(mountKeyName) ? &m_mounts
                                                         : nullptr;
    if (!key || !key->present)
        return nullptr;
    // A fresh allocation per open: a key never closed shows up as a leak, one closed twice as a double free.
    return new MemoryHandle{key};
}

bool MemoryRegistry::readValue(void *handle, const wchar_t *name, unsigned char *data, unsigned long limit,
                               unsigned long *size)
{
    const RegKey *key = static_cast<MemoryHandle *>(handle)->key;
    const std::wstring wanted = folded(name);
    for (const RegValue &value : key->values) {
        if (folded(value.name.c_str()) != wanted)
            continue;
        // The buffer is filled only up to limit and the full size is reported with a false result,
        // so a caller can tell an oversized value from a missing one, which leaves size untouched.
        if (value.bytes.size() > limit) {
            // What Windows does on ERROR_MORE_DATA: part of the data, and the size it needs.
            std::memcpy(data, value.bytes.data(), limit);
            *size = static_cast<unsigned long>(value.bytes.size());
            return false;
        }
        std::memcpy(data, value.bytes.data(), value.bytes.size());
        // Cannot go below zero after the check above. A value of exactly limit bytes leaves no
        // room, and none of its tail is copied.
        const std::size_t room = limit - value.bytes.size();
        std::memcpy(data + value.bytes.size(), value.tail.data(), value.tail.size() < room ? value.tail.size() : room);
        *size = static_cast<unsigned long>(value.bytes.size());
        return true;
    }
    return false;
}

void MemoryRegistry::closeKey(void *handle)
{
    delete static_cast<MemoryHandle *>(handle);
}
