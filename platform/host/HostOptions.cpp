#include "platform/host/HostOptions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace {

constexpr size_t kCommandTailLimit = 126;

bool TakesValue(const std::string& option) {
    static const char* const kValued[] = {"--drive", "--floppy", "--network", "--program",
                                          "--memory", "--memory-out", "--screen-dump"};
    return std::any_of(std::begin(kValued), std::end(kValued), [&](const char* name) { return option == name; });
}

std::optional<std::string> ParseDrive(const std::string& value, HostDriveKind kind, HostOptions& options) {
    if (value.size() < 3 || value[1] != '=' || !std::isalpha(static_cast<unsigned char>(value[0])))
        return "A meghajtó megadása X=KÖNYVTÁR alakú legyen: " + value;
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
    std::string directory = value.substr(2);
    struct stat status {};
    if (stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return "Nincs ilyen könyvtár: " + directory;
    for (const HostDriveMapping& drive : options.HostOptionsDrives)
        if (drive.HostDriveLetter == letter) return std::string("Ez a meghajtó már foglalt: ") + letter + ":";
    options.HostOptionsDrives.push_back(HostDriveMapping{letter, directory, kind});
    return std::nullopt;
}

std::optional<std::string> ApplyOption(const std::string& option, const std::string& value, HostOptions& options) {
    if (option == "--drive") return ParseDrive(value, HostDriveKind::Fixed, options);
    if (option == "--floppy") return ParseDrive(value, HostDriveKind::Floppy, options);
    if (option == "--network") return ParseDrive(value, HostDriveKind::Network, options);
    if (option == "--program") options.HostOptionsProgram = value;
    else if (option == "--memory") options.HostOptionsMemoryImage = value;
    else if (option == "--memory-out") options.HostOptionsMemoryOut = value;
    else if (option == "--screen-dump") options.HostOptionsScreenDump = value;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ParseHostOptions(const std::vector<std::string>& arguments, HostOptions& options) {
    size_t index = 0;
    while (index < arguments.size()) {
        const std::string& word = arguments[index];
        if (word == "--") {
            ++index;
            break;
        }
        if (word.rfind("--", 0) != 0) break;
        std::string option = word;
        std::string value;
        bool hasValue = false;
        if (size_t equals = word.find('='); equals != std::string::npos && TakesValue(word.substr(0, equals))) {
            option = word.substr(0, equals);
            value = word.substr(equals + 1);
            hasValue = true;
        }
        if (option == "--help") options.HostOptionsRequest = HostRequest::ShowUsage;
        else if (option == "--version") options.HostOptionsRequest = HostRequest::ShowVersion;
        else if (option == "--no-wait") options.HostOptionsNoWait = true;
        else if (option == "--sorted") options.HostOptionsSorted = true;
        else if (TakesValue(option)) {
            if (!hasValue) {
                if (index + 1 >= arguments.size()) return "Hiányzik az érték: " + option;
                value = arguments[++index];
            }
            if (auto message = ApplyOption(option, value, options)) return message;
        } else {
            return "Ismeretlen kapcsoló: " + word;
        }
        ++index;
    }
    if (options.HostOptionsDrives.empty())
        options.HostOptionsDrives.push_back(HostDriveMapping{'C', ".", HostDriveKind::Fixed});
    std::string tail;
    for (; index < arguments.size(); ++index) tail += " " + arguments[index];
    if (tail.size() > kCommandTailLimit) tail.resize(kCommandTailLimit);
    options.HostOptionsCommandTail = tail;
    if (options.HostOptionsProgram.empty())
        options.HostOptionsProgram = std::string(1, InitialDriveLetter(options.HostOptionsDrives)) + ":\\TUBRAN.EXE";
    return std::nullopt;
}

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
           "\n"
           "  --drive X=KÖNYVTÁR    a könyvtár az X: meghajtó (fix, helyi); ismételhető;\n"
           "                        alapból C=. (a munkakönyvtár)\n"
           "  --floppy X=KÖNYVTÁR   a könyvtár az X: meghajtó, cserélhető lemezként\n"
           "  --network X=KÖNYVTÁR  a könyvtár az X: meghajtó, hálózati lemezként\n"
           "  --program DOSÚT       a program helye (a .EST és .BAJ file mellette);\n"
           "                        alapból X:\\TUBRAN.EXE az aktuális meghajtón\n"
           "  --memory FILE         a valós módú memória képe a 0. címtől\n"
           "                        (alapból tiszta gép: 1 MiB nulla, 640 kB BIOS-memória)\n"
           "  --memory-out FILE     a memória képe a futás végén ide kerül\n"
           "  --screen-dump FILE    a végső 80 x 25-ös képernyő ide kerül (4000 bájt)\n"
           "  --no-wait             a várakozások és hangok azonnal visszatérnek\n"
           "  --sorted              a könyvtárak bejegyzései névsorban (ahogy a DOSBox adja)\n"
           "  --help, --version     ez a leírás, illetve a változat\n";
}

std::string HostVersionText() { return "tubran (Dorvamantix) ver. 3.0914 [6] BETA++\n"; }
