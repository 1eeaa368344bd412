// The built TUBRAN.COM itself: its size in the 64 KB segment, and no
// memory pattern of the memory scan held as the byte string it forms in
// memory, or the scan would find and patch the scanner's own image.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/fixtures/ProgramFixtures.h"
#include "tests/support/ScratchFiles.h"

namespace {

std::string ComImage() { return ReadHostFile(TUBRAN_COM_FILE); }

TEST(ComImage, FitsItsSegmentWithRoomForTheStack) {
    std::string image = ComImage();
    if (image.empty()) GTEST_SKIP() << "TUBRAN.COM was not built";
    // Loaded at offset 100h; the program keeps 8 KB for its stack.
    EXPECT_LE(image.size() + 0x100 + 8192, 65536u);
}

TEST(ComImage, HoldsNoComparedByteStringOfTheMemoryScan) {
    std::string image = ComImage();
    if (image.empty()) GTEST_SKIP() << "TUBRAN.COM was not built";
    const char* const patterns[] = {
        "FC 3D 00 4B 74 41 3D 00 6C 75",        // Alex
        "75 03 E9 E8 00 80 FC 30 75 09",        // Andromeda 1.1
        "81 FA FF 9F 75 03 EB 1B 90 07 2E 8C",  // Jesus
        "52 5F B8 00 43 CD 47 1E 33 C0 8E D8",  // Coincidence
        "FE 4B CD 21 81 FF 00 01 72 47 8C D8",  // PifPaf
        "2C 00 F8 B8 03 C6 CD 21 5B 73 07 58",  // Yankee 44
        "B4 30 E8 24 01 3C 04 19 F6 C6 06 65",  // Dir2Fat
        "87 F9 00 1E 07 BE F9 00 03 F3 BF 0D",  // COMcom
        "3D 75 75 74 17 9D E9 DE 01 2E",        // LEGOzz
    };
    for (const char* pattern : patterns) {
        ByteString bytes = HexBytes(pattern);
        std::string needle(bytes.begin(), bytes.end());
        EXPECT_EQ(image.find(needle), std::string::npos) << pattern;
    }
}

}  // namespace
