#include "registrylookup.h"

namespace {
// A system without a registry: no key can be opened, so the lookup finds no drive.
class NoRegistry final : public RegistryReader
{
public:
    void *openKey(const wchar_t *) override { return nullptr; }
    bool readValue(void *, const wchar_t *, unsigned char *, unsigned long, unsigned long *) override
    {
        return false;
    }
    void closeKey(void *) override {}
};
}

RegistryReader &systemRegistry()
{
    static NoRegistry registry;
    return registry;
}
