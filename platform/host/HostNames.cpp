#include "platform/host/HostNames.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "base/Cp437.h"

namespace {

constexpr size_t kBaseLength = 8;
constexpr size_t kExtensionLength = 3;
constexpr size_t kAliasStemLength = 6;
constexpr uint8_t kBlank = ' ';
constexpr uint8_t kReplacement = '_';

// One step through a UTF-8 text: a code point, or a byte that does not
// begin a well-formed character.
struct Utf8Step {
    char32_t StepCodePoint;
    size_t StepLength;
    bool StepWellFormed;
};

Utf8Step DecodeUtf8At(const std::string& text, size_t at) {
    const auto byteAt = [&](size_t index) { return static_cast<uint8_t>(text[index]); };
    uint8_t lead = byteAt(at);
    if (lead < 0x80) return Utf8Step{lead, 1, true};
    size_t length = 0;
    char32_t codePoint = 0;
    char32_t smallest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) { length = 2; codePoint = lead & 0x1F; smallest = 0x80; }
    else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; codePoint = lead & 0x0F; smallest = 0x800; }
    else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; codePoint = lead & 0x07; smallest = 0x10000; }
    else return Utf8Step{lead, 1, false};
    if (at + length > text.size()) return Utf8Step{lead, 1, false};
    for (size_t index = 1; index < length; ++index) {
        uint8_t next = byteAt(at + index);
        if ((next & 0xC0) != 0x80) return Utf8Step{lead, 1, false};
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    if (codePoint < smallest || surrogate || codePoint > 0x10FFFF) return Utf8Step{lead, 1, false};
    return Utf8Step{codePoint, length, true};
}

uint8_t UpperCaseAscii(uint8_t byte) { return (byte >= 'a' && byte <= 'z') ? static_cast<uint8_t>(byte - 32) : byte; }

// The CP437 byte for a character of a host name, ASCII letters upper-cased;
// -1 when the page has no such character.
int NameByteOf(char32_t codePoint) {
    if (codePoint < 0x20 || codePoint == 0x7F) return -1;
    int byte = Cp437ByteOf(codePoint);
    return byte < 0 ? -1 : UpperCaseAscii(static_cast<uint8_t>(byte));
}

// Whether DOS allows the byte in a file name (letters already upper case).
constexpr bool IsDosNameByteByRule(uint8_t byte) {
    if (byte >= 0x80) return true;
    if ((byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) return true;
    for (const char* allowed = "!#$%&'()-@^_`{}~"; *allowed != 0; ++allowed)
        if (byte == static_cast<uint8_t>(*allowed)) return true;
    return false;
}

// Looked up for every byte of every name of every listing read.
constexpr std::array<bool, 256> kDosNameBytes = [] {
    std::array<bool, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) table[byte] = IsDosNameByteByRule(static_cast<uint8_t>(byte));
    return table;
}();

bool IsDosNameByte(uint8_t byte) { return kDosNameBytes[byte]; }

bool AreDosNameBytes(const std::string& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char byte) { return IsDosNameByte(static_cast<uint8_t>(byte)); });
}

// Base and extension of a name split at its first dot.
struct NameParts {
    std::string PartsBase;
    std::string PartsExtension;
    bool PartsHadDot;
};

NameParts SplitAtFirstDot(const std::string& name) {
    size_t dot = name.find('.');
    if (dot == std::string::npos) return NameParts{name, "", false};
    return NameParts{name.substr(0, dot), name.substr(dot + 1), true};
}

std::string JoinDosName(const std::string& base, const std::string& extension) {
    return extension.empty() ? base : base + "." + extension;
}

// The host name in CP437 for an alias: blanks dropped, every character DOS
// does not allow (or the page cannot show) as "_", dots kept for splitting.
std::string AliasBytesOf(const std::string& hostName) {
    std::string bytes;
    for (size_t at = 0; at < hostName.size();) {
        Utf8Step step = DecodeUtf8At(hostName, at);
        at += step.StepLength;
        if (!step.StepWellFormed) {
            bytes += static_cast<char>(kReplacement);
            continue;
        }
        if (step.StepCodePoint == ' ') continue;
        if (step.StepCodePoint == '.') {
            bytes += '.';
            continue;
        }
        int byte = NameByteOf(step.StepCodePoint);
        bool allowed = byte >= 0 && IsDosNameByte(static_cast<uint8_t>(byte));
        bytes += static_cast<char>(allowed ? byte : kReplacement);
    }
    return bytes;
}

// Stem and extension of an alias: leading dots dropped, the extension taken
// from the last dot on, the stem from everything before it without dots.
struct AliasParts {
    std::string AliasStem;
    std::string AliasExtension;
};

AliasParts AliasPartsOf(const std::string& hostName) {
    std::string bytes = AliasBytesOf(hostName);
    size_t firstKept = bytes.find_first_not_of('.');
    bytes.erase(0, firstKept == std::string::npos ? bytes.size() : firstKept);
    std::string stem = bytes;
    std::string extension;
    if (size_t lastDot = bytes.rfind('.'); lastDot != std::string::npos) {
        stem = bytes.substr(0, lastDot);
        extension = bytes.substr(lastDot + 1);
    }
    stem.erase(std::remove(stem.begin(), stem.end(), '.'), stem.end());
    if (stem.empty()) stem = std::string(1, static_cast<char>(kReplacement));
    if (stem.size() > kAliasStemLength) stem.resize(kAliasStemLength);
    if (extension.size() > kExtensionLength) extension.resize(kExtensionLength);
    return AliasParts{stem, extension};
}

std::string AliasCandidate(const AliasParts& parts, uint32_t number) {
    std::string tail = "~" + std::to_string(number);
    std::string stem = parts.AliasStem.substr(0, kBaseLength > tail.size() ? kBaseLength - tail.size() : 1);
    return JoinDosName(stem + tail, parts.AliasExtension);
}

void FillFcbPart(const std::string& part, size_t length, FcbName& fcb, size_t start, bool expandStar) {
    for (size_t index = 0; index < length; ++index) fcb[start + index] = kBlank;
    for (size_t index = 0; index < part.size() && index < length; ++index) {
        uint8_t byte = UpperCaseAscii(static_cast<uint8_t>(part[index]));
        if (expandStar && byte == '*') {
            for (size_t rest = index; rest < length; ++rest) fcb[start + rest] = '?';
            return;
        }
        fcb[start + index] = byte;
    }
}

bool IsDotEntry(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

std::string StringOfText(TextView text) { return std::string(reinterpret_cast<const char*>(text.Data), text.Length); }

std::string Cp437ToUtf8(const std::string& cp437) {
    std::string utf8;
    for (char character : cp437) {
        uint8_t byte = static_cast<uint8_t>(character);
        if (byte < 0x80) {
            utf8 += character;
            continue;
        }
        char32_t codePoint = kCp437ToUnicode[byte];
        if (codePoint < 0x800) {
            utf8 += static_cast<char>(0xC0 | (codePoint >> 6));
        } else {
            utf8 += static_cast<char>(0xE0 | (codePoint >> 12));
            utf8 += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        }
        utf8 += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    return utf8;
}

std::string Utf8ToCp437Leniently(const std::string& utf8) {
    std::string cp437;
    for (size_t at = 0; at < utf8.size();) {
        Utf8Step step = DecodeUtf8At(utf8, at);
        int byte = step.StepWellFormed && step.StepCodePoint >= 0x80 ? Cp437ByteOf(step.StepCodePoint) : -1;
        if (byte >= 0)
            cp437 += static_cast<char>(byte);
        else
            cp437.append(utf8, at, step.StepLength);
        at += step.StepLength;
    }
    return cp437;
}

namespace {

// A name as DOS keeps it: one to eight name bytes, and at most one dot with
// one to three after it.  Such names are given back as they stand: every
// file a walk opens is named so.
bool IsCanonicalDosName(const std::string& name) {
    size_t dot = name.find('.');
    size_t baseLength = dot == std::string::npos ? name.size() : dot;
    if (baseLength == 0 || baseLength > kBaseLength) return false;
    if (dot != std::string::npos) {
        size_t extensionLength = name.size() - dot - 1;
        if (extensionLength == 0 || extensionLength > kExtensionLength) return false;
    }
    for (size_t index = 0; index < name.size(); ++index)
        if (index != dot && !IsDosNameByte(static_cast<uint8_t>(name[index]))) return false;
    return true;
}

}  // namespace

std::optional<std::string> PlainDosNameOf(const std::string& hostName) {
    std::string dosName;
    FcbName fcb{};
    if (!PlainDosNameInto(hostName, dosName, fcb)) return std::nullopt;
    return dosName;
}

namespace {

const std::array<int16_t, 0x80>& AsciiPlainNameBytes() {
    // What an ASCII character stands for in a plain name: its DOS byte
    // (letters upper-cased), the dot, or -1 for one no 8.3 name may hold.
    static const std::array<int16_t, 0x80> table = [] {
        std::array<int16_t, 0x80> bytes{};
        for (char32_t lead = 0; lead < 0x80; ++lead) {
            int byte = NameByteOf(lead);
            bool allowed = byte == '.' || (byte >= 0 && IsDosNameByte(static_cast<uint8_t>(byte)));
            bytes[lead] = static_cast<int16_t>(allowed ? byte : -1);
        }
        return bytes;
    }();
    return table;
}

// The DOS byte the host name's character at `at` stands for in a plain
// name, the dot, or -1; `at` moves past the character.  In line: every
// character of every name of every listing read comes here.
[[gnu::always_inline]] inline int PlainNameByteAt(const std::array<int16_t, 0x80>& ascii, const std::string& hostName,
                                                  size_t& at) {
    uint8_t lead = static_cast<uint8_t>(hostName[at]);
    if (lead < 0x80) {
        ++at;
        return ascii[lead];
    }
    Utf8Step step = DecodeUtf8At(hostName, at);
    at += step.StepLength;
    int byte = step.StepWellFormed ? NameByteOf(step.StepCodePoint) : -1;
    return byte < 0 || (byte != '.' && !IsDosNameByte(static_cast<uint8_t>(byte))) ? -1 : byte;
}

// What a CP437 byte of a FAT entry's name stands for in a plain name, as
// PlainDosNameInto reads the byte's character in the name's UTF-8: made by
// that same reading, so that both ways give the same names.
const std::array<int16_t, 0x100>& Cp437PlainNameBytes() {
    static const std::array<int16_t, 0x100> table = [] {
        const std::array<int16_t, 0x80>& ascii = AsciiPlainNameBytes();
        std::array<int16_t, 0x100> bytes{};
        for (unsigned byte = 0; byte < 0x100; ++byte) {
            std::string character = Cp437ToUtf8(std::string(1, static_cast<char>(byte)));
            size_t at = 0;
            bytes[byte] = static_cast<int16_t>(PlainNameByteAt(ascii, character, at));
        }
        return bytes;
    }();
    return table;
}

// One pass in place over a name's characters, `takeByte(at)` giving the
// DOS byte each stands for (the dot, or -1) and moving `at` past it; given
// up at the first character that cannot stand where it is (a second dot, a
// base of nine, an extension of four, a byte DOS does not allow in a
// name).  The name's FCB form is filled on the way.
template <typename TakeByte>
bool PlainDosNameOfCharacters(size_t size, TakeByte takeByte, std::string& dosName, FcbName& fcb) {
    constexpr size_t kLongestName = kBaseLength + 1 + kExtensionLength;
    if (size == 0 || size > 4 * kLongestName) return false;
    FcbName parts;
    parts.fill(kBlank);
    char bytes[kLongestName];
    size_t length = 0;
    size_t at = 0;
    int byte = 0;
    while (at < size && (byte = takeByte(at)) != '.') {
        if (byte < 0 || length == kBaseLength) return false;
        parts[length] = static_cast<uint8_t>(byte);
        bytes[length++] = static_cast<char>(byte);
    }
    if (length == 0) return false;
    if (byte == '.') {
        bytes[length++] = '.';
        size_t extension = 0;
        while (at < size) {
            byte = takeByte(at);
            if (byte < 0 || byte == '.' || extension == kExtensionLength) return false;
            parts[kBaseLength + extension++] = static_cast<uint8_t>(byte);
            bytes[length++] = static_cast<char>(byte);
        }
        if (extension == 0) return false;
    }
    dosName.assign(bytes, length);
    fcb = parts;
    return true;
}

}  // namespace

// Every entry of every listing read comes here.
bool PlainDosNameInto(const std::string& hostName, std::string& dosName, FcbName& fcb) {
    const std::array<int16_t, 0x80>& ascii = AsciiPlainNameBytes();
    return PlainDosNameOfCharacters(
        hostName.size(), [&](size_t& at) { return PlainNameByteAt(ascii, hostName, at); }, dosName, fcb);
}

// Every entry of every FAT directory read comes here: byte by byte, with
// no UTF-8 made on the way.
bool PlainDosNameOfCp437Into(const std::string& cp437, std::string& dosName, FcbName& fcb) {
    const std::array<int16_t, 0x100>& table = Cp437PlainNameBytes();
    return PlainDosNameOfCharacters(
        cp437.size(), [&](size_t& at) { return table[static_cast<uint8_t>(cp437[at++])]; }, dosName, fcb);
}

namespace {

// Whether the names all differ, by an open-addressing table of their
// indexes: every listing read asks it of all its names.
bool NoTwoAlike(const std::vector<std::string>& names) {
    size_t places = 4;
    while (places < 2 * names.size()) places *= 2;
    std::vector<uint32_t> taken(places, 0);
    for (size_t index = 0; index < names.size(); ++index) {
        uint32_t hash = 2166136261u;
        for (char byte : names[index]) hash = (hash ^ static_cast<uint8_t>(byte)) * 16777619u;
        size_t place = hash & (places - 1);
        for (; taken[place] != 0; place = (place + 1) & (places - 1))
            if (names[taken[place] - 1] == names[index]) return false;
        taken[place] = static_cast<uint32_t>(index + 1);
    }
    return true;
}

// Whether every host name is a plain DOS name, no two alike: the usual
// directory, whose names are then its DOS names as they stand.
bool TakePlainNamesWhenAllDiffer(const std::vector<std::string>& hostNames, std::vector<std::string>& dosNames) {
    for (size_t index = 0; index < hostNames.size(); ++index) {
        std::optional<std::string> plain = PlainDosNameOf(hostNames[index]);
        if (!plain) return false;
        dosNames[index] = std::move(*plain);
    }
    return NoTwoAlike(dosNames);
}

}  // namespace

std::vector<std::string> AssignDosNames(const std::vector<std::string>& hostNames) {
    std::vector<std::string> dosNames(hostNames.size());
    if (TakePlainNamesWhenAllDiffer(hostNames, dosNames)) return dosNames;
    std::fill(dosNames.begin(), dosNames.end(), std::string());

    std::vector<size_t> order(hostNames.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t left, size_t right) { return hostNames[left] < hostNames[right]; });

    std::unordered_set<std::string> taken;
    for (size_t index : order) {
        std::optional<std::string> plain = PlainDosNameOf(hostNames[index]);
        if (plain && taken.insert(*plain).second) dosNames[index] = *plain;
    }
    // Aliases sharing stem and extension are numbered on from the last one
    // given, so that a directory of many similar long names stays linear.
    std::unordered_map<std::string, uint32_t> nextNumber;
    for (size_t index : order) {
        if (!dosNames[index].empty()) continue;
        AliasParts parts = AliasPartsOf(hostNames[index]);
        uint32_t& number = nextNumber[JoinDosName(parts.AliasStem, parts.AliasExtension)];
        std::string candidate;
        do candidate = AliasCandidate(parts, ++number);
        while (!taken.insert(candidate).second);
        dosNames[index] = candidate;
    }
    return dosNames;
}


std::optional<std::string> CanonicalDosName(const std::string& given) {
    if (IsCanonicalDosName(given)) return given;
    std::string upper;
    for (char character : given) upper += static_cast<char>(UpperCaseAscii(static_cast<uint8_t>(character)));
    NameParts parts = SplitAtFirstDot(upper);
    if (parts.PartsBase.empty() || parts.PartsExtension.find('.') != std::string::npos) return std::nullopt;
    if (!AreDosNameBytes(parts.PartsBase) || !AreDosNameBytes(parts.PartsExtension)) return std::nullopt;
    if (parts.PartsBase.size() > kBaseLength) parts.PartsBase.resize(kBaseLength);
    if (parts.PartsExtension.size() > kExtensionLength) parts.PartsExtension.resize(kExtensionLength);
    return JoinDosName(parts.PartsBase, parts.PartsExtension);
}

bool IsPlainPathStep(const std::string& name) {
    return !name.empty() && !IsDotEntry(name) && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string PlainPathStepOf(const std::string& name) { return IsPlainPathStep(name) ? name : "_"; }

// Measured in place: every entry of every listing read comes here.
FcbName FcbNameOf(const std::string& dosName) {
    FcbName fcb;
    fcb.fill(kBlank);
    size_t dot = IsDotEntry(dosName) ? std::string::npos : dosName.find('.');
    size_t baseEnd = dot == std::string::npos ? dosName.size() : dot;
    for (size_t index = 0; index < baseEnd && index < kBaseLength; ++index)
        fcb[index] = UpperCaseAscii(static_cast<uint8_t>(dosName[index]));
    if (dot == std::string::npos) return fcb;
    for (size_t index = 0; dot + 1 + index < dosName.size() && index < kExtensionLength; ++index)
        fcb[kBaseLength + index] = UpperCaseAscii(static_cast<uint8_t>(dosName[dot + 1 + index]));
    return fcb;
}

FcbName FcbPatternOf(const std::string& pattern) {
    if (IsDotEntry(pattern)) return FcbNameOf(pattern);
    FcbName fcb{};
    NameParts parts = SplitAtFirstDot(pattern);
    FillFcbPart(parts.PartsBase, kBaseLength, fcb, 0, true);
    FillFcbPart(parts.PartsExtension, kExtensionLength, fcb, kBaseLength, true);
    return fcb;
}

bool MatchesEveryName(const FcbName& pattern) {
    return std::all_of(pattern.begin(), pattern.end(), [](uint8_t byte) { return byte == '?'; });
}

bool FcbMatches(const FcbName& pattern, const FcbName& name) {
    for (size_t index = 0; index < pattern.size(); ++index)
        if (pattern[index] != '?' && pattern[index] != name[index]) return false;
    return true;
}
