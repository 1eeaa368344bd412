#include "platform/host/HostOptions.h"

#include "TubranVersion.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/host/drives/ContainerDrive.h"

namespace {

// Counted in bytes over the whole tail, the leading blank and a prefixed "C:\" included.
constexpr size_t kCommandTailLimit = 126;
constexpr char kScanDriveLetter = 'C';

using OptionOutcome = std::optional<std::string>;

enum class OptionValue { None, Required };

// One host option: its long name, its short form (or none), whether it takes
// a value ("--name VALUE" or "--name=VALUE"), and what it does with it.
struct HostOptionRule {
    // Compared as a whole word, dashes included, so "--memory" does not catch "--memory-out".
    const char* HostOptionRuleName;
    const char* HostOptionRuleShortName;
    OptionValue HostOptionRuleValue;
    // A plain function pointer, so a lambda in the table must capture nothing; what it changes
    // reaches it through `options`. A row that takes no value is called with an empty string.
    OptionOutcome (*HostOptionRuleApply)(const std::string& value, HostOptions& options);
};

bool IsHostDirectory(const std::string& path) {
    // The `struct` keyword is needed, since a function has the same name. stat follows symbolic
    // links, so a link to a directory counts as one; a path that cannot be examined counts as
    // none.
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A file, or "FILE@N" for a partition of one.
bool IsHostFileOrPartition(const std::string& path) {
    struct stat status {};
    // The whole path is tried first, so a file with "@" in its own name is found as it stands.
    // Only when nothing has that path is the part from the last "@" dropped: "disk.img@2" is then
    // tested as "disk.img". The partition number itself is not checked here, as the answer only
    // selects a message.
    if (stat(path.c_str(), &status) == 0) return S_ISREG(status.st_mode);
    size_t at = path.rfind('@');
    return at != std::string::npos && stat(path.substr(0, at).c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

constexpr char kReadOnlySuffix[] = ":ro";
constexpr char kReadWriteSuffix[] = ":rw";

bool EndsWith(const std::string& text, const char* suffix) {
    size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// The place a mapping value names, and whether DOS may change it.
struct MappingValue {
    std::string MappingValuePath;
    HostDriveAccess MappingValueAccess;
};

// A mapping value may end in ":ro", for a drive DOS may not change, or in
// ":rw", the default spelled out; one suffix is taken, the last.  It is
// read from the words alone, never from what the host holds: "GAMES:ro" is
// GAMES read-only even beside a directory named "GAMES:ro", so that a drive
// meant to be read-only is never written because of a name on the disk.  A
// path that itself ends in ":ro" or ":rw" takes one suffix more: "x:ro:rw".
MappingValue MappingValueOf(const std::string& value) {
    if (EndsWith(value, kReadOnlySuffix))
        return {value.substr(0, value.size() - std::strlen(kReadOnlySuffix)), HostDriveAccess::ReadOnly};
    if (EndsWith(value, kReadWriteSuffix))
        return {value.substr(0, value.size() - std::strlen(kReadWriteSuffix)), HostDriveAccess::ReadWrite};
    return {value, HostDriveAccess::ReadWrite};
}

// The mapping value that names `path` itself, as a hint quotes it.
std::string MappingValueNaming(const std::string& path) {
    if (EndsWith(path, kReadOnlySuffix) || EndsWith(path, kReadWriteSuffix)) return path + kReadWriteSuffix;
    return path;
}

bool IsHostEntry(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

// The line for a mapped place that is not there.  When the suffix was taken
// from a value that names something as a whole, the line says how to give
// that name.
std::string MissingPlaceMessage(const std::string& value, const std::string& path) {
    std::string message = (IsHostFileOrPartition(path) ? "Ez nem olvasható lemezkép: " : "Nincs ilyen könyvtár: ") + path;
    if (value != path && IsHostEntry(value))
        message += "; ha a neve " + value + ", így add meg: " + MappingValueNaming(value) + ", csak olvashatóan " +
                   value + kReadOnlySuffix;
    return message;
}

OptionOutcome AddDrive(const std::string& value, HostDriveKind kind, HostOptions& options) {
    MappingValue mapping = MappingValueOf(value.size() < 2 ? std::string() : value.substr(2));
    if (value.size() < 3 || value[1] != '=' || !std::isalpha(static_cast<unsigned char>(value[0])) ||
        mapping.MappingValuePath.empty())
        return "A meghajtó megadása X=KÖNYVTÁR alakú legyen: " + value;
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
    const std::string& directory = mapping.MappingValuePath;
    // A file is a disk image, which the drive is when it opens as one; the
    // image opened here is the drive's, read once.
    bool isDirectory = IsHostDirectory(directory);
    SharedContainer image = isDirectory ? nullptr : OpenDiskImageOfDrive(directory);
    if (!isDirectory && image == nullptr) return MissingPlaceMessage(value.substr(2), directory);
    for (const HostDriveMapping& drive : options.HostOptionsDrives)
        if (drive.HostDriveLetter == letter) return std::string("Ez a meghajtó már foglalt: ") + letter + ":";
    options.HostOptionsDrives.push_back(
        HostDriveMapping{letter, directory, kind, std::move(image), mapping.MappingValueAccess});
    return std::nullopt;
}

// A count of bytes, with K, M or G for 1024, 1024² or 1024³ of them.
std::optional<uint64_t> ByteCountOf(const std::string& value) {
    size_t digits = 0;
    while (digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits])) != 0) ++digits;
    if (digits == 0 || digits + 1 < value.size()) return std::nullopt;
    uint32_t shift = 0;
    if (digits < value.size()) {
        const char* suffixes = "KMG";
        const char* suffix = std::strchr(suffixes, std::toupper(static_cast<unsigned char>(value[digits])));
        if (suffix == nullptr || *suffix == 0) return std::nullopt;
        shift = 10 * static_cast<uint32_t>(suffix - suffixes + 1);
    }
    uint64_t count = 0;
    for (size_t index = 0; index < digits; ++index) {
        uint64_t digit = static_cast<uint64_t>(value[index] - '0');
        if (count > (UINT64_MAX - digit) / 10) return std::nullopt;
        count = count * 10 + digit;
    }
    if (count > (UINT64_MAX >> shift)) return std::nullopt;
    return count << shift;
}

OptionOutcome TakeTemporarySpace(const std::string& value, HostOptions& options) {
    std::optional<uint64_t> bytes = ByteCountOf(value);
    if (!bytes) return "A --temporary-space értéke bájtszám legyen, K, M vagy G utótaggal is: " + value;
    options.HostOptionsTemporarySpace = *bytes;
    return std::nullopt;
}

OptionOutcome TakeScanPlace(const std::string& value, HostOptions& options) {
    if (MappingValueOf(value).MappingValuePath.empty()) return "Hiányzik az érték: --scan";
    options.HostOptionsScanPlaces.push_back(value);
    return std::nullopt;
}

OptionOutcome TakeExcluded(const std::string& value, HostOptions& options) {
    if (value.empty()) return "Hiányzik az érték: --exclude";
    options.HostOptionsExcluded.push_back(value);
    return std::nullopt;
}

const HostOptionRule kHostOptionRules[] = {
    {"--help", "-h", OptionValue::None,
     [](const std::string&, HostOptions& options) -> OptionOutcome {
         // Parsing goes on after this, so a bad option later still gives its message, and a later
         // --version replaces the request.
         options.HostOptionsRequest = HostRequest::ShowUsage;
         return std::nullopt;
     }},
    {"--version", "-V", OptionValue::None,
     [](const std::string&, HostOptions& options) -> OptionOutcome {
         options.HostOptionsRequest = HostRequest::ShowVersion;
         return std::nullopt;
     }},
    {"--no-wait", nullptr, OptionValue::None,
     [](const std::string&, HostOptions& options) -> OptionOutcome {
         options.HostOptionsNoWait = true;
         return std::nullopt;
     }},
    {"--quiet", "-q", OptionValue::None,
     [](const std::string&, HostOptions& options) -> OptionOutcome {
         options.HostOptionsQuiet = true;
         return std::nullopt;
     }},
    {"--open-archives", nullptr, OptionValue::None,
     [](const std::string&, HostOptions& options) -> OptionOutcome {
         options.HostOptionsOpenArchives = true;
         return std::nullopt;
     }},
    {"--temporary-space", nullptr, OptionValue::Required, TakeTemporarySpace},
    {"--read-only", nullptr, OptionValue::None,
     [](const std::string&, HostOptions& options) -> OptionOutcome {
         options.HostOptionsDriveAccess = HostDriveAccess::ReadOnly;
         return std::nullopt;
     }},
    {"--sorted", nullptr, OptionValue::None,
     [](const std::string&, HostOptions& options) -> OptionOutcome {
         options.HostOptionsSorted = true;
         return std::nullopt;
     }},
    {"--scan", nullptr, OptionValue::Required, TakeScanPlace},
    {"--exclude", nullptr, OptionValue::Required, TakeExcluded},
    {"--drive", nullptr, OptionValue::Required,
     [](const std::string& value, HostOptions& options) { return AddDrive(value, HostDriveKind::Fixed, options); }},
    {"--floppy", nullptr, OptionValue::Required,
     [](const std::string& value, HostOptions& options) { return AddDrive(value, HostDriveKind::Floppy, options); }},
    {"--network", nullptr, OptionValue::Required,
     [](const std::string& value, HostOptions& options) { return AddDrive(value, HostDriveKind::Network, options); }},
    {"--program", nullptr, OptionValue::Required,
     [](const std::string& value, HostOptions& options) -> OptionOutcome {
         options.HostOptionsProgram = value;
         options.HostOptionsProgramGiven = true;
         return std::nullopt;
     }},
    {"--report", nullptr, OptionValue::Required,
     [](const std::string& value, HostOptions& options) -> OptionOutcome {
         if (value.empty()) return "Hiányzik az érték: --report";
         options.HostOptionsReport = value;
         return std::nullopt;
     }},
    {"--memory", nullptr, OptionValue::Required,
     [](const std::string& value, HostOptions& options) -> OptionOutcome {
         options.HostOptionsMemoryImage = value;
         return std::nullopt;
     }},
    {"--memory-out", nullptr, OptionValue::Required,
     [](const std::string& value, HostOptions& options) -> OptionOutcome {
         options.HostOptionsMemoryOut = value;
         return std::nullopt;
     }},
    {"--screen-dump", nullptr, OptionValue::Required,
     [](const std::string& value, HostOptions& options) -> OptionOutcome {
         options.HostOptionsScreenDump = value;
         return std::nullopt;
     }},
    {"--findings", nullptr, OptionValue::Required,
     [](const std::string& value, HostOptions& options) -> OptionOutcome {
         if (value.empty()) return "Hiányzik az érték: --findings";
         options.HostOptionsFindings = value;
         return std::nullopt;
     }},
    {"--findings-status", nullptr, OptionValue::None,
     [](const std::string&, HostOptions& options) -> OptionOutcome {
         options.HostOptionsFindingsStatus = true;
         return std::nullopt;
     }},
};

// The result points into the static table and stays valid for the whole run; null means no such
// option.
const HostOptionRule* FindRule(const std::string& name) {
    for (const HostOptionRule& rule : kHostOptionRules) {
        if (name == rule.HostOptionRuleName) return &rule;
        if (rule.HostOptionRuleShortName != nullptr && name == rule.HostOptionRuleShortName) return &rule;
    }
    return nullptr;
}

// Host options are the leading words that begin with "--" and the short
// forms of the table; any other word, "-x" and "/KILL" included, starts the
// DOS command tail.
bool IsHostOptionWord(const std::string& word) {
    // Unknown words with "--" count as well, so a mistyped option is reported by TakeOption and
    // does not slip into the DOS tail.
    if (word.rfind("--", 0) == 0) return true;
    for (const HostOptionRule& rule : kHostOptionRules)
        if (rule.HostOptionRuleShortName != nullptr && word == rule.HostOptionRuleShortName) return true;
    return false;
}

// Takes the option at arguments[index], and its value when it has one;
// leaves index on the last word it took.
OptionOutcome TakeOption(const std::vector<std::string>& arguments, size_t& index, HostOptions& options) {
    const std::string& word = arguments[index];
    std::string name = word;
    std::optional<std::string> value;
    // The first "=" splits the word: "--drive=D=/games" gives the name "--drive" and the value
    // "D=/games". For an option without a value the word stays whole, so "--sorted=1" is looked up
    // as such and is unknown.
    if (size_t equals = word.find('='); equals != std::string::npos) {
        const HostOptionRule* valued = FindRule(word.substr(0, equals));
        if (valued != nullptr && valued->HostOptionRuleValue == OptionValue::Required) {
            name = word.substr(0, equals);
            value = word.substr(equals + 1);
        }
    }
    const HostOptionRule* rule = FindRule(name);
    if (rule == nullptr) return "Ismeretlen kapcsoló: " + word;
    // Tests whether a value was given, not whether it is empty: "--memory=" passes on an empty
    // string and leaves the next word alone.
    if (rule->HostOptionRuleValue == OptionValue::Required && !value) {
        if (index + 1 >= arguments.size()) return "Hiányzik az érték: " + name;
        // The next word is taken whatever it looks like, so "--program --sorted" makes "--sorted"
        // the program. The caller's own increment then steps past it.
        value = arguments[++index];
    }
    return rule->HostOptionRuleApply(value.value_or(std::string()), options);
}

// A regular file that opens as no disk image is scanned as one file: its
// directory, with that file alone shown, so that the file is examined (and
// disinfected) where it lies.  The real path is taken, as a link is never
// listed.
OptionOutcome AddSingleFileDrive(char letter, const std::string& path, HostDriveAccess access, HostOptions& options) {
    char* absolute = realpath(path.c_str(), nullptr);
    if (absolute == nullptr) return "Nincs ilyen file: " + path;
    std::string real = absolute;
    std::free(absolute);
    size_t slash = real.find_last_of('/');
    HostDriveMapping mapping{letter, slash == 0 ? "/" : real.substr(0, slash), HostDriveKind::Fixed, nullptr, access};
    mapping.HostDriveShown.ShownOnlyEntry = real.substr(slash + 1);
    options.HostOptionsDrives.push_back(std::move(mapping));
    return std::nullopt;
}

bool IsHostRegularFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// A directory or a disk image is the drive, as --drive maps it; the image
// opened here is the drive's, read once.
OptionOutcome AddScanPlace(char letter, const std::string& value, HostOptions& options) {
    MappingValue mapping = MappingValueOf(value);
    const std::string& path = mapping.MappingValuePath;
    if (IsHostDirectory(path)) return AddDrive(std::string(1, letter) + "=" + value, HostDriveKind::Fixed, options);
    SharedContainer image = OpenDiskImageOfDrive(path);
    if (image != nullptr) {
        options.HostOptionsDrives.push_back(
            HostDriveMapping{letter, path, HostDriveKind::Fixed, std::move(image), mapping.MappingValueAccess});
        return std::nullopt;
    }
    if (IsHostRegularFile(path)) return AddSingleFileDrive(letter, path, mapping.MappingValueAccess, options);
    return MissingPlaceMessage(value, path);
}

constexpr char kLastScanDriveLetter = 'Z';

// The places to scan are drives C:, D:, ... in their order, and nothing
// else may claim those letters.  Several of them are walked as the fixed
// drives they are, so no other drive may be one: the walk would take it too.
OptionOutcome MapScanPlaces(HostOptions& options) {
    const std::vector<std::string>& places = options.HostOptionsScanPlaces;
    if (places.size() > static_cast<size_t>(kLastScanDriveLetter - kScanDriveLetter + 1))
        return "Legfeljebb 24 --scan adható meg (C:-től Z:-ig)";
    for (size_t index = 0; index < places.size(); ++index) {
        char letter = static_cast<char>(kScanDriveLetter + index);
        for (const HostDriveMapping& drive : options.HostOptionsDrives) {
            if (drive.HostDriveLetter != letter) continue;
            if (places.size() == 1)
                return "A --scan könyvtára a C: meghajtó, mellette más nem lehet C: (--drive, --floppy, --network C=)";
            return std::string("A --scan helyei sorban a C:, D:, ... meghajtók, mellettük más nem lehet ") + letter +
                   ": (--drive, --floppy, --network " + letter + "=)";
        }
    }
    if (places.size() > 1)
        for (const HostDriveMapping& drive : options.HostOptionsDrives)
            if (drive.HostDriveKindOf != HostDriveKind::Floppy)
                return std::string("Több --scan mellett csak --floppy meghajtó állhat, mert minden fix és hálózati "
                                   "meghajtó sorra kerül: ") +
                       drive.HostDriveLetter + ":";
    for (size_t index = 0; index < places.size(); ++index)
        if (auto message = AddScanPlace(static_cast<char>(kScanDriveLetter + index), places[index], options))
            return message;
    return std::nullopt;
}

// Whether the DOS words came after a lone "--", which makes them DOS words
// whatever they name on the host.
enum class DosWordsStart { AfterOptions, AfterSeparator };

// As the core reads it: the first word is the path to walk unless it is
// an option word.
bool StartsWithDosPath(const std::vector<std::string>& words) {
    // "D:\GAMES" is a path, "/KILL" is not; an empty first word counts as no path.
    return !words.empty() && !words.front().empty() && words.front().front() != '/';
}

// "~" and "~/..." as the shell would have expanded them, had it been asked.
std::string ExpandHome(const std::string& word) {
    // With HOME=/root, "~/dos" becomes "/root/dos". "~name" is returned unchanged, and so is
    // everything when HOME is not set.
    const char* home = std::getenv("HOME");
    if (home == nullptr || word.empty() || word[0] != '~' || (word.size() > 1 && word[1] != '/')) return word;
    return home + word.substr(1);
}

// A cheap test on spelling alone. "/KILL" passes it too, so the caller also asks whether such a
// directory exists.
bool LooksLikeHostPath(const std::string& word) {
    return word.rfind("/", 0) == 0 || word.rfind("./", 0) == 0 || word.rfind("../", 0) == 0 || word == "." ||
           word == ".." || word.rfind("~", 0) == 0;
}

enum class HostPlaceKind { None, Directory, OtherEntry };

// What the word names on the host, as the shell would have read it (a link
// is looked at, not followed: a dangling one is an entry too).
HostPlaceKind HostPlaceNamedBy(const std::string& word) {
    struct stat status {};
    for (const std::string& path : {word, ExpandHome(word)}) {
        if (path.empty() || lstat(path.c_str(), &status) != 0) continue;
        if (S_ISDIR(status.st_mode) || (S_ISLNK(status.st_mode) && IsHostDirectory(path))) return HostPlaceKind::Directory;
        return HostPlaceKind::OtherEntry;
    }
    return HostPlaceKind::None;
}

// The directory a file name lies in, as a path the shell takes.
std::string HostDirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The line that tells how to scan the Linux place `word` names, with the
// DOS words that followed it, when any, after "--".
std::string HostPlaceHint(const std::string& word, HostPlaceKind kind, const std::vector<std::string>& rest) {
    std::string hint = "a(z) " + word;
    // A regular file is scanned by itself; anything else, a device or a
    // dangling link, is in a directory that can be.
    if (kind == HostPlaceKind::Directory)
        hint += " Linux-könyvtár, de itt DOS-os parancssor áll; így vizsgáld: tubran --scan " + MappingValueNaming(word);
    else if (IsHostRegularFile(word) || IsHostRegularFile(ExpandHome(word)))
        hint += " Linux-file, de itt DOS-os parancssor áll; így vizsgáld: tubran --scan " + MappingValueNaming(word);
    else
        hint += " Linux-file, de itt DOS-os parancssor áll; így vizsgáld a könyvtárát: tubran --scan " +
                MappingValueNaming(HostDirectoryOf(word));
    if (!rest.empty()) hint += " --";
    for (const std::string& next : rest) hint += " " + next;
    return hint;
}

// A Linux directory given after "--", where DOS wants its own path: DOS
// takes "/home" for an option and "./dos" from its own current directory,
// so the run goes on as on DOS and the user is told how to scan that
// directory.
void WarnOfHostDirectoryWord(const std::vector<std::string>& words, HostOptions& options) {
    if (words.empty()) return;
    const std::string& word = words.front();
    if (!LooksLikeHostPath(word) || !IsHostDirectory(ExpandHome(word))) return;
    options.HostOptionsWarnings.push_back(HostPlaceHint(word, HostPlaceKind::Directory, {}));
}

// Without "--" before it, a first word that names anything on the host is
// taken for the Linux place it names, never for DOS words: "/media/dos"
// would be an option to DOS and the run would scan and write the working
// directory instead.  So the run does not start.  The rule is the literal
// one, also for a relative word such as GAMES that the default drive C=.
// would lead to the same directory: whether DOS reaches the same place
// hangs on the DOS current directory, on the aliases of the names and on
// their case, and the path word is part of the option string too (a path
// "old/kill" turns /KILL on), so a rule that let some such words through
// could not be told in one line; the run refused has done nothing yet.
OptionOutcome RefuseHostPlaceWord(const std::vector<std::string>& words, DosWordsStart start,
                                  const HostOptions& options) {
    if (words.empty() || start == DosWordsStart::AfterSeparator || options.HostOptionsRequest != HostRequest::Run)
        return std::nullopt;
    HostPlaceKind kind = HostPlaceNamedBy(words.front());
    if (kind == HostPlaceKind::None) return std::nullopt;
    return HostPlaceHint(words.front(), kind, std::vector<std::string>(words.begin() + 1, words.end()));
}

// A word that names a DOS path: a drive and a colon, or a backslash, and
// no slash that could make it part of an option word.
bool IsDosPathWord(const std::string& word) {
    if (word.find('/') != std::string::npos) return false;
    bool drive = word.size() >= 2 && std::isalpha(static_cast<unsigned char>(word[0])) != 0 && word[1] == ':';
    return drive || word.find('\\') != std::string::npos;
}

// DOS walks the path of the first word and no other: "C:\ D:\" walks C:
// alone, and the drive loop of several places walks no path at all.  A
// path word that DOS would pass by after the path it walks, or beside
// several places, is refused, as the user meant it to be scanned.  After a
// first word that is an option DOS has no path, and a later word is one
// of its words as it always was ("/REM C:\X" walks the removable drives).
OptionOutcome RefuseUnusedDosPathWords(const std::vector<std::string>& words, const HostOptions& options) {
    if (options.HostOptionsRequest != HostRequest::Run) return std::nullopt;
    bool severalPlaces = options.HostOptionsScanPlaces.size() > 1;
    if (!severalPlaces && !StartsWithDosPath(words)) return std::nullopt;
    for (size_t index = 0; index < words.size(); ++index) {
        bool walked = index == 0 && !severalPlaces;
        if (walked || !IsDosPathWord(words[index])) continue;
        if (severalPlaces)
            return "Több --scan mellett minden meghajtó a gyökerétől kerül sorra, DOS-os út nem adható meg: " +
                   words[index];
        return "A DOS csak az első szó útját vizsgálja, ezt nem (több helyhez több --scan kell): " + words[index];
    }
    return std::nullopt;
}

// One place to scan is walked as a path, from C:\ unless a path is given;
// several are walked as the fixed drives they are (the drive loop of
// /FIX), each with its own line of totals.
std::string CommandTailOf(const std::vector<std::string>& words, const HostOptions& options) {
    std::string tail;
    if (options.HostOptionsScanPlaces.size() > 1)
        tail = " /FIX";
    else if (!options.HostOptionsScanPlaces.empty() && !StartsWithDosPath(words))
        tail = std::string(" ") + kScanDriveLetter + ":\\";
    for (const std::string& word : words) tail += " " + word;
    if (tail.size() > kCommandTailLimit) tail.resize(kCommandTailLimit);
    return tail;
}

// Every host directory drive of the run passes the excluded entries by.
void ExcludeOnEveryDrive(HostOptions& options) {
    if (options.HostOptionsExcluded.empty()) return;
    for (HostDriveMapping& drive : options.HostOptionsDrives)
        drive.HostDriveShown.ShownExcluded = options.HostOptionsExcluded;
}

}  // namespace

std::optional<std::string> ParseHostOptions(const std::vector<std::string>& arguments, HostOptions& options) {
    size_t index = 0;
    DosWordsStart start = DosWordsStart::AfterOptions;
    for (; index < arguments.size(); ++index) {
        if (arguments[index] == "--") {
            ++index;
            start = DosWordsStart::AfterSeparator;
            break;
        }
        if (!IsHostOptionWord(arguments[index])) break;
        if (auto message = TakeOption(arguments, index, options)) return message;
    }
    if (auto message = MapScanPlaces(options)) return message;
    if (!options.HostOptionsReport.empty() && options.HostOptionsScanPlaces.empty())
        return "A --report csak --scan mellett adható meg (--drive mellett a riport a program mellé kerül, mint DOS alatt)";
    if (options.HostOptionsDrives.empty())
        options.HostOptionsDrives.push_back(HostDriveMapping{'C', ".", HostDriveKind::Fixed});
    // --read-only holds for every drive of the run, wherever it stood among
    // the options; a ":rw" never undoes it.
    if (options.HostOptionsDriveAccess == HostDriveAccess::ReadOnly)
        for (HostDriveMapping& drive : options.HostOptionsDrives) drive.HostDriveAccessOf = HostDriveAccess::ReadOnly;
    ExcludeOnEveryDrive(options);
    std::vector<std::string> words(arguments.begin() + static_cast<std::ptrdiff_t>(index), arguments.end());
    if (auto message = RefuseHostPlaceWord(words, start, options)) return message;
    if (auto message = RefuseUnusedDosPathWords(words, options)) return message;
    WarnOfHostDirectoryWord(words, options);
    options.HostOptionsCommandTail = CommandTailOf(words, options);
    if (options.HostOptionsProgram.empty())
        options.HostOptionsProgram = std::string(1, InitialDriveLetter(options.HostOptionsDrives)) + ":\\TUBRAN.EXE";
    return std::nullopt;
}

// Without C: the lowest letter wins, not the one given first: F: and then D: gives D. The
// comparison relies on upper-case letters, as AddDrive stores them. An empty list gives Z.
char InitialDriveLetter(const std::vector<HostDriveMapping>& drives) {
    for (const HostDriveMapping& drive : drives)
        if (drive.HostDriveLetter == 'C') return 'C';
    char first = 'Z';
    for (const HostDriveMapping& drive : drives) first = std::min(first, drive.HostDriveLetter);
    return first;
}

std::string HostUsageText() {
    return "Használat: tubran [KAPCSOLÓK] [--] [d:path] [/KILL] [/REPORT] ...\n"
           "A kapcsolók után álló szavak a DOS-os parancssor, mint DOS alatt (/? a program súgója).\n"
           "Ha az első DOS-os szó egy létező Linux-könyvtár vagy -file neve, a futás el sem\n"
           "indul, hacsak -- nem áll előtte.  A DOS csak az első szó útját járja be: egy\n"
           "második út (C:\\ D:\\) hiba, a futás nem indul.\n"
           "\n"
           "  --scan KÖNYVTÁR       a könyvtár a C: meghajtó (fix, helyi), és a C:\\ vizsgálata\n"
           "                        indul, hacsak az első DOS-os szó nem maga egy út;\n"
           "                        C: mellette más kapcsolóval nem adható meg; lemezkép\n"
           "                        is lehet, mint a --drive-nál\n"
           "  --scan FILE           egy file (archívum is), ami nem lemezkép: a könyvtára\n"
           "                        a C:, de abban csak ez a file látszik, és a helyén\n"
           "                        kerül vizsgálatra\n"
           "  --scan ÚT --scan ÚT ...\n"
           "                        több hely sorban a C:, D:, E:, ... meghajtó, mindegyik\n"
           "                        a gyökerétől, saját összesítő sorral, mint a /FIX\n"
           "                        alatt; mellettük csak --floppy meghajtó állhat, és a\n"
           "                        DOS-os szavak közt nem lehet út\n"
           "  --exclude MINTA       a MINTÁ-ra (shell-minta: *.BAK, GAMES/OLD) illő\n"
           "                        bejegyzést a DOS nem látja: könyvtárba nem lép, file-t\n"
           "                        nem vizsgál; a minta a meghajtó könyvtárától számított\n"
           "                        útra ('/' a nevek közt) és a névre magára illik, a\n"
           "                        Linux-os neveken, kis- és nagybetűre érzékenyen;\n"
           "                        ismételhető; archívumon és lemezképen belül nem hat\n"
           "  --drive X=KÖNYVTÁR    a könyvtár az X: meghajtó (fix, helyi); ismételhető;\n"
           "                        alapból C=. (a munkakönyvtár)\n"
           "  --drive X=LEMEZKÉP    a lemezkép (FAT, partíciós tábla mögött is; ISO 9660)\n"
           "                        az X: meghajtó; KÉP@N: az N. partíció; a /KILL a\n"
           "                        FAT-képben is irt, hacsak nem csak olvasható\n"
           "  --floppy X=KÖNYVTÁR   a könyvtár (vagy lemezkép) az X: meghajtó,\n"
           "                        cserélhető lemezként\n"
           "  --network X=KÖNYVTÁR  a könyvtár az X: meghajtó, hálózati lemezként\n"
           "  --drive X=ÚT:ro       (--floppy, --network, --scan ÚT:ro is) a meghajtó\n"
           "                        csak olvasható, mint egy írásvédett lemez; KÉP@N:ro;\n"
           "                        a :ro vagy :rw végű út után még egy :rw áll (x:ro:rw)\n"
           "  --read-only           a futás minden meghajtója csak olvasható, a --scan\n"
           "                        könyvtára és az alapértelmezett C=. is\n"
           "  --program DOSÚT       a program helye (a .EST és .BAJ file mellette);\n"
           "                        alapból X:\\TUBRAN.EXE az aktuális meghajtón\n"
           "  --memory FILE         a valós módú memória képe a 0. címtől\n"
           "                        (alapból tiszta gép: 1 MiB nulla, 640 kB BIOS-memória)\n"
           "  --memory-out FILE     a memória képe a futás végén ide kerül\n"
           "  --report FILE         --scan mellett a /REPORT riportja ide kerül (alapból a\n"
           "                        munkakönyvtár TUBRAN.BAJ-a); a vizsgált fába a futás\n"
           "                        nem ír, csak a /KILL\n"
           "  --screen-dump FILE    a végső 80 x 25-ös képernyő ide kerül (4000 bájt)\n"
           "  --findings FILE       a leletek JSON-sorokban (UTF-8) ide kerülnek,\n"
           "                        ahogy előkerülnek; \"-\": a szabványos hibakimenet;\n"
           "                        ha nem írható, a futás 2-es kóddal véget ér\n"
           "  --findings-status     kilépési kód 1, ha vírusos vagy gyanús dolog került\n"
           "                        elő, és a futás egyébként 0-val végződne\n"
           "  --no-wait             a várakozások és hangok azonnal visszatérnek\n"
           "  -q, --quiet           csak a leletek sorai (vírusos, gyanús file-ok és mi\n"
           "                        lett velük, megjegyzések file-okról) és az összesítők;\n"
           "                        terminálon is, rajzolás nélkül\n"
           "  --open-archives       a bejárt fában talált archívum (ZIP, LHA, CAB, RAR, 7Z,\n"
           "                        tar) és lemezkép könyvtárként látszik, a tagjaival;\n"
           "                        a /KILL a FAT lemezképbe és a ZIP-be ír, a többibe nem\n"
           "  --temporary-space MÉRET\n"
           "                        az archívumban talált, 8 MiB-nál nagyobb lemezkép vagy\n"
           "                        archívum egyszer, egészében egy névtelen ideiglenes\n"
           "                        file-ba bomlik ki ($TMPDIR, vagy /tmp); ezek együtt\n"
           "                        legfeljebb MÉRET bájtot foglalnak (K, M, G utótaggal\n"
           "                        is); alapból 4G\n"
           "  --sorted              a könyvtárak bejegyzései névsorban (ahogy a DOSBox adja)\n"
           "  -h, --help            ez a leírás\n"
           "  -V, --version         a változat\n"
           "\n"
           "Példa: tubran --scan ~/dos -- /KILL\n";
}

std::string HostUsageHintText() { return "Próbáld: tubran --help\n"; }

// The first line ends with the version number (CMake's project version); the
// second gives it as the DOS program's title line does.
std::string HostVersionText() {
    // The version macros must be string literals, as they are joined with their neighbours at
    // compile time.
    return "tubran (Dorvamantix) " TUBRAN_VERSION_NUMBER "\n"
           "ver. " TUBRAN_VERSION_TITLE " BETA++\n";
}
