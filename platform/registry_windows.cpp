#include "registrylookup.h"

#include <windows.h>

namespace {
// The registry of this machine, opened for query only; nothing is ever written.
class WindowsRegistry final : public RegistryReader
{
public:
    void *openKey(const wchar_t *path) override
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
            return nullptr;
        return key;
    }

    bool readValue(void *key, const wchar_t *name, unsigned char *data, unsigned long limit,
                   unsigned long *size) override
    {
        DWORD bytes = limit;
        // A value larger than the limit gives ERROR_MORE_DATA and counts as failed.
        if (RegQueryValueExW(static_cast<HKEY>(key), name, nullptr, nullptr, data, &bytes)
            != ERROR_SUCCESS)
            return false;
        *size = bytes;
        return true;
    }

    void closeKey(void *key) override { RegCloseKey(static_cast<HKEY>(key)); }
};
} // namespace

RegistryReader &systemRegistry()
{
    static WindowsRegistry registry;
    return registry;
}
