#include "registrylookup.h"

int usbStorageDriveLetter(int index)
{
    return usbStorageDriveLetter(systemRegistry(), index);
}

int usbStorageDriveLetter(RegistryReader &, int)
{
    return -1;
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
