// Stamps the linked TUBRAN.COM: writes the file's length and the CRC-32 of
// every byte outside the stamp record into the record that Start.S leaves
// at its fixed offset (layout in app/SelfCheck.h).  The run's self-check
// compares them with the file it was loaded from.
//
//   tubran_stamp FILE
//
// Fails, leaving the file alone, when FILE has no record with the mark at
// the offset (Start.S and app/SelfCheck.h no longer agree) or is no size a
// .COM file may have.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/SelfCheck.h"
#include "base/Crc32.h"

namespace {

// DOS loads a .COM file into one segment behind the 256-byte prefix.
constexpr size_t kLongestComFile = 0xFF00;
constexpr uint8_t kShortJump = 0xEB;

[[nodiscard]] bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

[[nodiscard]] bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    return !file.fail();
}

[[nodiscard]] bool HoldsStampRecord(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < ProgramStamp::End || bytes.size() > kLongestComFile) return false;
    if (bytes[0] != kShortJump || bytes[1] != ProgramStamp::Size) return false;
    for (uint16_t index = 0; index < ProgramStamp::MarkSize; ++index)
        if (bytes[ProgramStamp::Offset + ProgramStamp::MarkAt + index] != ProgramStamp::Mark[index]) return false;
    return true;
}

void AddRange(Crc32Record& crc, const std::vector<uint8_t>& bytes, size_t start, size_t end) {
    for (size_t position = start; position < end; position += 0x8000) {
        size_t count = std::min<size_t>(0x8000, end - position);
        AddToCrc32(crc, bytes.data() + position, static_cast<uint16_t>(count));
    }
}

void PutNumber(std::vector<uint8_t>& bytes, size_t place, uint32_t value) {
    for (int index = 0; index < 4; ++index) bytes[place + index] = static_cast<uint8_t>(value >> (8 * index));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tubran_stamp FILE\n");
        return 2;
    }
    std::string path = argv[1];
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, bytes)) {
        std::fprintf(stderr, "tubran_stamp: cannot read %s\n", path.c_str());
        return 1;
    }
    if (!HoldsStampRecord(bytes)) {
        std::fprintf(stderr, "tubran_stamp: %s has no stamp record behind a short jump at offset %u\n", path.c_str(),
                     static_cast<unsigned>(ProgramStamp::Offset));
        return 1;
    }
    Crc32Record crc{};
    AddRange(crc, bytes, 0, ProgramStamp::Offset);
    AddRange(crc, bytes, ProgramStamp::End, bytes.size());
    PutNumber(bytes, ProgramStamp::Offset + ProgramStamp::LengthAt, static_cast<uint32_t>(bytes.size()));
    PutNumber(bytes, ProgramStamp::Offset + ProgramStamp::CrcAt, Crc32Value(crc));
    if (!WriteWholeFile(path, bytes)) {
        std::fprintf(stderr, "tubran_stamp: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}
