#include "registrylookup.h"

#include <cstddef>
#include <cstring>

namespace {

const wchar_t deviceKeyPath[] = L"SYSTEM\\CurrentControlSet\\Services\\USBSTOR\\Enum\\";
const wchar_t mountKeyPath[] = L"SYSTEM\\MountedDevices\\";

// Compared in this order against the 8 characters after "USB\" of the instance path.
const char *const vendors[] = {"Vid_0781", "Vid_090c", "Vid_1516", "Vid_058f", "Vid_0000", "Vid_14CD"};

constexpr std::size_t bufferSize = 2048;
constexpr unsigned long readLimit = 1024;
constexpr std::size_t vendorPosition = 4;
constexpr std::size_t vendorLength = 8;
constexpr std::size_t serialPosition = 22;
constexpr std::size_t serialLength = 16;

// Serial of the last matched device, one byte per character, always terminated.
char serial[serialLength + 1];

// A value's data as UTF-16 text. Only whole code units of the bytes the registry
// returned count, up to the first null: nothing beyond them is ever looked at.
class Utf16Text
{
public:
    Utf16Text(const unsigned char *data, unsigned long size) : m_data(data)
    {
        // A reader that claims more than it may return is held to the limit.
        const std::size_t units = (size < readLimit ? size : readLimit) / 2;
        while (m_length < units && at(m_length) != 0)
            ++m_length;
    }

    std::size_t length() const { return m_length; }
    char16_t at(std::size_t i) const
    {
        return static_cast<char16_t>(m_data[2 * i] | (m_data[2 * i + 1] << 8));
    }

private:
    const unsigned char *m_data;
    std::size_t m_length = 0;
};

char16_t asciiLower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool isListedVendor(const Utf16Text &device)
{
    if (device.length() < vendorPosition + vendorLength)
        return false;
    for (const char *vendor : vendors) {
        std::size_t i = 0;
        while (i < vendorLength
               && asciiLower(device.at(vendorPosition + i))
                   == asciiLower(static_cast<unsigned char>(vendor[i])))
            ++i;
        if (i == vendorLength)
            return true;
    }
    return false;
}

void copySerial(const Utf16Text &device)
{
    std::size_t n = 0;
    for (std::size_t i = serialPosition; i < device.length() && n < serialLength; ++i, ++n)
        serial[n] = static_cast<char>(device.at(i) & 0xff);
    serial[n] = '\0';
}

// Case-sensitive search for the serial, its bytes read as Latin-1. An empty serial
// would be found in every record, so it is found in none.
bool containsSerial(const Utf16Text &record)
{
    const std::size_t needle = std::strlen(serial);
    if (needle == 0 || needle > record.length())
        return false;
    for (std::size_t start = 0; start + needle <= record.length(); ++start) {
        std::size_t i = 0;
        while (i < needle && record.at(start + i) == static_cast<unsigned char>(serial[i]))
            ++i;
        if (i == needle)
            return true;
    }
    return false;
}

bool readValue(RegistryReader &registry, void *key, const wchar_t *name, unsigned char *data,
               unsigned long *size)
{
    std::memset(data, 0, bufferSize);
    *size = 0;
    return registry.readValue(key, name, data, readLimit, size);
}

} // namespace

int usbStorageDriveLetter(int index)
{
    return usbStorageDriveLetter(systemRegistry(), index);
}

int usbStorageDriveLetter(RegistryReader &registry, int index)
{
    // Value names are one UTF-16 character.
    if (index > 0xffff - L'0')
        return -1;
    wchar_t name[2] = {static_cast<wchar_t>(index >= 0 ? L'0' + index : L'0'), L'\0'};

    unsigned char data[bufferSize];
    unsigned long size = 0;

    void *key = registry.openKey(deviceKeyPath);
    if (!key)
        return -1;
    for (;;) {
        if (!readValue(registry, key, name, data, &size)) {
            registry.closeKey(key);
            return -1;
        }
        const Utf16Text device(data, size);
        // An empty value is no device: passed over without a comparison.
        if (device.length() > 0 && isListedVendor(device)) {
            copySerial(device);
            break;
        }
        // Names are single digits, so the scan ends after "9".
        if (index >= 0 || name[0] == L'9') {
            registry.closeKey(key);
            return -1;
        }
        ++name[0];
    }
    registry.closeKey(key);

    key = registry.openKey(mountKeyPath);
    if (!key)
        return -1;
    wchar_t mountName[] = L"\\DosDevices\\A:";
    const std::size_t letterAt = sizeof(L"\\DosDevices\\") / sizeof(wchar_t) - 1;
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        mountName[letterAt] = letter;
        if (!readValue(registry, key, mountName, data, &size))
            continue;
        if (containsSerial(Utf16Text(data, size))) {
            registry.closeKey(key);
            return static_cast<int>(letter);
        }
    }
    registry.closeKey(key);
    return 0;
}

bool registryDriveFallback(char *buffer)
{
    return registryDriveFallback(systemRegistry(), buffer);
}

bool registryDriveFallback(RegistryReader &registry, char *buffer)
{
    const signed char letter = static_cast<signed char>(usbStorageDriveLetter(registry, -1));
    if (letter > 0) {
        buffer[0] = letter;
        return false;
    }
    return true;
}
