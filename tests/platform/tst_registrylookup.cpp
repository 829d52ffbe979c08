// The registry lookup against an in-memory registry.

#include "registrycases.h"

#include <cstring>

int main()
{
    Report report;
    MemoryRegistry memory;
    runRegistryRows(report, memory,
                    [&memory](const Lookup &lookup) {
                        memory.load(lookup);
                        return true;
                    },
                    false);

#ifndef _WIN32
    // Without a Windows registry nothing can be found, and the caller asks the user.
    report.beginRow("system without a registry: no drive");
    char buffer[3] = {'A', ':', '\0'};
    report.expect(usbStorageDriveLetter(-1) == -1, "lookup did not give -1");
    report.expect(registryDriveFallback(buffer), "fallback reported a drive");
    report.expect(std::memcmp(buffer, "A:", 3) == 0, "fallback changed the buffer");
    report.endRow();
#endif
    return report.finish();
}
