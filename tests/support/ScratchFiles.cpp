/*
 * Creates and removes the scratch directories of tests and moves whole files between disk and
 * strings. Reading and writing report no failure to the caller, while failing to make a directory
 * throws. Bytes pass unchanged in both directions because the streams are binary.
 */
#include "tests/support/ScratchFiles.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

ScratchDirectory::ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tubran-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = buffer.data();
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    // Read-only files and directories must not keep the folder alive.
    for (auto& entry : std::filesystem::recursive_directory_iterator(m_path, ignored))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ignored);
}

// A missing file and an empty one both give an empty string; HostFileExists tells them apart.
std::string ReadHostFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

void WriteHostFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void MakeHostDirectory(const std::string& path) { std::filesystem::create_directories(path); }

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool HostFileExists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// Directories are not recorded, so an empty one leaves no trace in the result. The map is ordered
// by path, which makes two trees comparable whatever order the disk lists them in.
std::map<std::string, std::string> FilesBelow(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), folder).string()] = ReadHostFile(entry.path().string());
    return files;
}
