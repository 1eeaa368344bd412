#include "scan/DriveClasses.h"

#include "platform/Platform.h"

uint8_t DriveClassTable[kDriveCount];

namespace {

constexpr uint16_t kRemoteAttributeBit = 0x1000;

// Only the low byte of the answer counts, whether or not the call failed:
// a redirector that fails with "invalid function" (1) is taken as fixed.
uint8_t ClassOfOneDrive(uint8_t drive) {
    uint8_t answer = static_cast<uint8_t>(Dos().IsRemovable(drive).DeviceControlValue);
    uint8_t classes = 0;
    if (answer == 0x00) classes = DriveClass::Removable;
    else if (answer == 0x01) classes = DriveClass::Fixed;
    else return 0;
    DeviceControlAnswer attributes = Dos().DeviceAttributes(drive);
    if (!attributes.DeviceControlFailed && (attributes.DeviceControlValue & kRemoteAttributeBit) != 0)
        classes |= DriveClass::Remote;
    else
        classes |= DriveClass::Local;
    return classes;
}

}  // namespace

void ClassifyDrives() {
    for (uint8_t drive = 1; drive <= kDriveCount; ++drive) DriveClassTable[drive - 1] = ClassOfOneDrive(drive);
    // One diskette drive that answers to A: and B: is walked once, as A:.
    uint8_t mapOfA = static_cast<uint8_t>(Dos().LogicalDriveMap(1).DeviceControlValue);
    constexpr uint8_t kRemovableLocal = DriveClass::Removable | DriveClass::Local;
    if (DriveClassTable[1] == kRemovableLocal && mapOfA != 0) DriveClassTable[1] = 0;
}
