#pragma once
// A scratch directory of a test and the host files in it, read and written
// whole.

#include <map>
#include <string>

// A fresh directory under the system's temporary folder, removed with the
// object.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& relative) const { return m_path + "/" + relative; }

private:
    std::string m_path;
};

// The whole file, empty when it cannot be read.
std::string ReadHostFile(const std::string& path);
void WriteHostFile(const std::string& path, const std::string& bytes);
void MakeHostDirectory(const std::string& path);
bool HostFileExists(const std::string& path);

// Every file below a host `folder` by its path relative to it, with its
// bytes: what a tree, or an image copied out, holds before and after a run.
[[nodiscard]] std::map<std::string, std::string> FilesBelow(const std::string& folder);
