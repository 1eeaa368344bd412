#pragma once
// What the DOS layer hands a drive: a DOS path made absolute, in the DOS
// names of its directories from the drive's root, and how a drive is to
// follow it.

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

// A DOS directory path made absolute: its drive (0 = A:) and the DOS names
// of the directories from the drive's root.
struct DosPath {
    uint8_t PathDrive = 0;
    std::vector<std::string> PathComponents;
};

// Whether a name is followed to read what it leads to or to change it.
enum class PathUse { Reading, Changing };
// Whether the last directory of a path may come from what a drive keeps of
// the paths it followed, or must be opened afresh, as changing into it
// requires.
enum class LastStep { MayBeTaken, OpenedAfresh };

// The directories joined with backslashes, as DOS shows a current directory.
[[nodiscard]] inline std::string JoinedDirectory(const std::vector<std::string>& components) {
    std::string joined;
    for (const std::string& component : components) {
        if (!joined.empty()) joined += '\\';
        joined += component;
    }
    return joined;
}

// The whole DOS name of a directory, or of an entry in it: "C:\GAMES\DOOM.EXE".
[[nodiscard]] inline std::string DosNameOfPath(const DosPath& directory, std::string_view entryName = {}) {
    std::string dosName = std::string(1, static_cast<char>('A' + directory.PathDrive)) + ":\\" +
                          JoinedDirectory(directory.PathComponents);
    if (!entryName.empty() && !directory.PathComponents.empty()) dosName += '\\';
    return dosName.append(entryName);
}
