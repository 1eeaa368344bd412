#pragma once
// The common CRC-32 (reflected, polynomial EDB88320h, start and final XOR
// FFFFFFFFh), computed over a file block by block: a running Crc32Record,
// zeroed to start (Crc32Record{}), takes the blocks in order, and its value
// is the checksum of all of them as one run of bytes.  The CRC of "123456789" is CBF43926h.

#include <stdint.h>

// The register is kept complemented, so that a zeroed record (as one in
// .bss starts) is a fresh CRC and costs the DOS program no file bytes.
struct Crc32Record {
    uint32_t Crc32Complement;
};

// Feeds `count` more bytes into the running CRC.
void AddToCrc32(Crc32Record& crc, const uint8_t* bytes, uint16_t count);
// The checksum of every byte fed so far; the record may take more after.
[[nodiscard]] uint32_t Crc32Value(const Crc32Record& crc);
