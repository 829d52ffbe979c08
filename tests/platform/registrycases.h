#pragma once

// The registry lookup's test table, shared by the in-memory run and the run against
// the real Windows registry under wine.

#include "check.h"
#include "registrylookup.h"

#include <functional>
#include <string>
#include <vector>

enum class ValueType { String, Binary }; // REG_SZ, REG_BINARY

struct RegValue
{
    std::wstring name;
    ValueType type;
    std::string bytes; // the data exactly as stored
    // Only the in-memory registry uses this: bytes it leaves in the buffer after the
    // data, where a lookup that reads past the returned size would find them.
    std::string tail;
};

struct RegKey
{
    bool present = false;
    std::vector<RegValue> values;
};

struct Lookup
{
    RegKey devices; // under deviceKeyName
    RegKey mounts;  // under mountKeyName
    int index;
    int expected;
    std::string deviceReads; // device value names read, in order
};

struct RegistryRow
{
    std::string name;
    std::vector<Lookup> lookups; // run one after the other in the same process
};

// Relative to HKEY_LOCAL_MACHINE.
extern const wchar_t deviceKeyName[];
extern const wchar_t mountKeyName[];

const std::vector<RegistryRow> &registryRows();

// Puts a lookup's keys into the registry that reader reads; false when that failed.
using PrepareRegistry = std::function<bool(const Lookup &)>;

// Runs every row through usbStorageDriveLetter() and registryDriveFallback() on reader.
// With viaSystemRegistry the one-argument forms (the system registry) are checked too.
void runRegistryRows(Report &report, RegistryReader &reader, const PrepareRegistry &prepare,
                     bool viaSystemRegistry);

// A registry held in memory, with the real one's limits: a value larger than the
// limit fails, and only its own bytes (plus its tail) are written.
class MemoryRegistry final : public RegistryReader
{
public:
    void load(const Lookup &lookup);
    void *openKey(const wchar_t *path) override;
    bool readValue(void *key, const wchar_t *name, unsigned char *data, unsigned long limit,
                   unsigned long *size) override;
    void closeKey(void *key) override;

private:
    RegKey m_devices;
    RegKey m_mounts;
};
