#include "platform/host/drives/FatImageDrive.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

namespace {

// "FILE@N" names partition N of a partitioned image; the image's own name
// may hold an "@" too, so the number counts only when FILE is a file.
struct DiskImagePath {
    std::string ImageFile;
    uint32_t ImagePartition = 0;
};

DiskImagePath DiskImagePathOf(const std::string& path) {
    size_t at = path.rfind('@');
    if (at != std::string::npos && at + 1 < path.size() && at + 4 >= path.size() &&
        std::all_of(path.begin() + static_cast<ptrdiff_t>(at + 1), path.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        struct stat status {};
        if (stat(path.substr(0, at).c_str(), &status) == 0 && S_ISREG(status.st_mode))
            return DiskImagePath{path.substr(0, at), static_cast<uint32_t>(std::stoul(path.substr(at + 1)))};
    }
    return DiskImagePath{path, 0};
}

}  // namespace

SharedContainer OpenDiskImageOfDrive(const std::string& path) {
    DiskImagePath image = DiskImagePathOf(path);
    struct stat status {};
    if (stat(image.ImageFile.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    int hostError = 0;
    SharedByteSource source = OpenFileByteSource(image.ImageFile, hostError);
    if (source == nullptr) return nullptr;
    ContainerOpening opening;
    opening.OpeningPartition = image.ImagePartition;
    SharedContainer container = OpenContainer(std::move(source), opening);
    // A drive is a disk: an archive is no drive, however well it opens, nor
    // is a disk whose root directory cannot be read at all.
    if (container == nullptr || !container->Tree().IsRootReadable()) return nullptr;
    switch (container->Format()) {
    case ContainerFormat::FatImage:
    case ContainerFormat::PartitionedImage:
    case ContainerFormat::CdImage:
        return container;
    default:
        return nullptr;
    }
}

std::unique_ptr<Drive> MakeImageDrive(SharedContainer image, OpenedContainers& containers, DescriptorRoom& room,
                                      uint8_t driveIndex, HostMedium medium, std::string hostPath) {
    bool fat = image->Format() == ContainerFormat::FatImage || image->Format() == ContainerFormat::PartitionedImage;
    if (fat) return std::make_unique<FatImageDrive>(std::move(image), containers, room, driveIndex, medium, std::move(hostPath));
    return std::make_unique<MappedImageDrive>(std::move(image), containers, room, driveIndex, medium, std::move(hostPath));
}
