#include "platform/host/containers/ContainerReaderLoader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// Weak: absent from the host program, which loads the module instead.
extern "C" const ContainerReaderTable* TubranContainerReaderTable() __attribute__((weak));

namespace {

constexpr const char* kModuleName = "tubran-containers.so";
constexpr const char* kModuleTableSymbol = "TubranContainerReaderTable";

std::string DirectoryOfProgram() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return std::string();
    std::string program(path, static_cast<size_t>(length));
    size_t slash = program.rfind('/');
    return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

// Only beside the program (the build tree) or in its installed place
// (PREFIX/lib/tubran/modules beside PREFIX/bin): never a path from the
// environment or the working directory, so that no other code can be
// slipped in under the name.
const ContainerReaderTable* LoadModule() {
    std::string directory = DirectoryOfProgram();
    if (directory.empty()) return nullptr;
    for (const std::string& candidate :
         {directory + "/" + kModuleName, directory + "/../lib/tubran/modules/" + kModuleName}) {
        if (access(candidate.c_str(), R_OK) != 0) continue;
        // Never closed: the containers it makes live until the end.
        void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            std::fprintf(stderr, "tubran: %s\n", dlerror());
            return nullptr;
        }
        auto table = reinterpret_cast<const ContainerReaderTable* (*)()>(dlsym(module, kModuleTableSymbol));
        if (table != nullptr) return table();
    }
    std::fprintf(stderr, "tubran: a lemezképek és archívumok olvasója (%s) nem tölthető be\n", kModuleName);
    return nullptr;
}

}  // namespace

const ContainerReaderTable* LoadedContainerReaders() {
    static const ContainerReaderTable* const readers =
        TubranContainerReaderTable != nullptr ? TubranContainerReaderTable() : LoadModule();
    return readers;
}
