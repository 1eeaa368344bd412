/*
 * Keeps one copy of the three service pointers, which the accessors dereference unchecked, so
 * InstallPlatform must come first.
 */
#include "platform/Platform.h"

static Platform InstalledPlatform;

void InstallPlatform(const Platform& platform) { InstalledPlatform = platform; }
DosServices& Dos() { return *InstalledPlatform.PlatformDos; }
Console& Screen() { return *InstalledPlatform.PlatformConsole; }
MemoryView& Memory() { return *InstalledPlatform.PlatformMemory; }

TextView SearchRecord::Name() const {
    // The count stops at 13 if no NUL is found.
    uint16_t length = 0;
    while (length < sizeof SearchRecordName && SearchRecordName[length] != 0) ++length;
    return TextView{reinterpret_cast<const uint8_t*>(SearchRecordName), length};
}
