#pragma once

// USB mass-storage lookup through the Windows registry. No Qt and no <windows.h> here,
// so the same algorithm runs on Windows, under wine and against an in-memory registry.

// Reads keys under HKEY_LOCAL_MACHINE, for query only.
class RegistryReader
{
public:
    virtual ~RegistryReader() = default;
    // Opens the key at path (backslash separated, relative to HKEY_LOCAL_MACHINE).
    // Returns an opaque handle, or nullptr when the key cannot be opened.
    virtual void *openKey(const wchar_t *path) = 0;
    // Reads the value name of key into data (data is zero-filled by the caller first).
    // At most limit bytes are accepted: a larger value fails. On success *size holds
    // the number of bytes returned; only those are the value's data, whatever the
    // rest of the buffer holds.
    virtual bool readValue(void *key, const wchar_t *name, unsigned char *data, unsigned long limit,
                           unsigned long *size) = 0;
    virtual void closeKey(void *key) = 0;
};

// The registry of this system: the real one on Windows; one with no keys elsewhere.
RegistryReader &systemRegistry();

// Drive letter code 'A'..'Z' of the first listed-vendor USB storage device, 0 when
// such a device has no drive letter, -1 when none was found or a key cannot be opened.
// index >= 0 examines only value index; a negative index scans from "0" upward.
int usbStorageDriveLetter(int index);
int usbStorageDriveLetter(RegistryReader &registry, int index);

// buffer holds "A:" and its terminator. When a drive is found its letter replaces
// the 'A' and the result is false; true means no drive was found.
bool registryDriveFallback(char *buffer);
bool registryDriveFallback(RegistryReader &registry, char *buffer);
