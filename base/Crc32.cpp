#include "base/Crc32.h"

namespace {

constexpr uint32_t kCrc32Polynomial = 0xEDB88320u;

// The register's change for each value of its low four bits: half a byte
// per look-up keeps the table at 64 bytes, where a byte-wide one would cost
// the DOS program a kilobyte of its segment, and is still four times
// faster than stepping bit by bit.
struct NibbleTable {
    uint32_t NibbleTableEntry[16];
};

constexpr NibbleTable MakeNibbleTable() {
    NibbleTable table{};
    for (uint32_t nibble = 0; nibble < 16; ++nibble) {
        uint32_t value = nibble;
        for (int bit = 0; bit < 4; ++bit) value = (value & 1u) != 0 ? (value >> 1) ^ kCrc32Polynomial : value >> 1;
        table.NibbleTableEntry[nibble] = value;
    }
    return table;
}

constexpr NibbleTable kNibbleTable = MakeNibbleTable();

[[nodiscard]] uint32_t ShiftNibble(uint32_t value) {
    return (value >> 4) ^ kNibbleTable.NibbleTableEntry[value & 0x0Fu];
}

}  // namespace

void AddToCrc32(Crc32Record& crc, const uint8_t* bytes, uint16_t count) {
    uint32_t value = ~crc.Crc32Complement;
    for (uint16_t index = 0; index < count; ++index) {
        value ^= bytes[index];
        value = ShiftNibble(ShiftNibble(value));
    }
    crc.Crc32Complement = ~value;
}

// The final XOR of FFFFFFFFh is the complement the record keeps.
uint32_t Crc32Value(const Crc32Record& crc) { return crc.Crc32Complement; }
