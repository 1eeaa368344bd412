#pragma once
// A temporary directory tree for the host platform tests, made under the
// system's temporary directory and removed with everything in it, whatever
// permissions the test left behind.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "base/Text.h"
#include "platform/Platform.h"

namespace HostTest {

class TestTree {
public:
    TestTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tubran-host-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        if (made != nullptr) m_root = made;
    }
    ~TestTree() {
        std::error_code ignored;
        for (auto& entry : std::filesystem::recursive_directory_iterator(m_root, ignored))
            if (!entry.is_symlink()) std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                                                  std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(m_root, ignored);
    }
    TestTree(const TestTree&) = delete;
    TestTree& operator=(const TestTree&) = delete;

    [[nodiscard]] std::string Path(const std::string& relative = "") const {
        return relative.empty() ? m_root : m_root + "/" + relative;
    }
    void MakeDirectory(const std::string& relative) const { std::filesystem::create_directories(Path(relative)); }
    // Makes the directories on the way as well.
    void WriteFile(const std::string& relative, const std::string& bytes) const {
        std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
        std::ofstream out(Path(relative), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    [[nodiscard]] std::string ReadFile(const std::string& relative) const {
        std::ifstream in(Path(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    [[nodiscard]] bool Exists(const std::string& relative) const {
        struct stat status {};
        return lstat(Path(relative).c_str(), &status) == 0;
    }
    [[nodiscard]] struct stat Status(const std::string& relative) const {
        struct stat status {};
        lstat(Path(relative).c_str(), &status);
        return status;
    }

private:
    std::string m_root;
};

// A C string as the CP437 text the core hands to the platform.
inline TextView DosText(const char* text) {
    return TextView{reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(std::strlen(text))};
}

inline std::string StringOf(TextView text) { return std::string(reinterpret_cast<const char*>(text.Data), text.Length); }

// File requests through a platform's DOS services, for the tests' own use.
inline FileHandle OpenDosFile(DosServices& dos, const char* name, FileAccess access = FileAccess::ReadOnly) {
    FileHandle handle = 0;
    EXPECT_EQ(dos.OpenFile(DosText(name), access, handle), DosError::None) << name;
    return handle;
}

// Reads in requests of `chunk` bytes until a read gives nothing.
inline std::string ReadToEnd(DosServices& dos, FileHandle handle, uint16_t chunk) {
    std::string bytes;
    uint8_t buffer[1024];
    if (chunk > sizeof buffer) chunk = sizeof buffer;
    uint16_t read = 0;
    while (dos.ReadFile(handle, buffer, chunk, read) == DosError::None && read > 0)
        bytes.append(reinterpret_cast<char*>(buffer), read);
    return bytes;
}

inline void WriteAllBytes(DosServices& dos, FileHandle handle, const std::string& bytes) {
    uint16_t written = 0;
    ASSERT_EQ(dos.WriteFile(handle, bytes.data(), static_cast<uint16_t>(bytes.size()), written), DosError::None);
    ASSERT_EQ(written, bytes.size());
}

}  // namespace HostTest
