/* The floor of the benchmark: the least work any scanner of the tree must
 * do, written plainly in C.  It lists every directory, going down into the
 * subdirectories, and for each file with a program extension opens it,
 * reads the 32-byte header, seeks to the entry point and reads the 256
 * bytes there, then closes it.  No DOS names, attributes, stamps or screen:
 * what the scanner costs beyond this is its own overhead.
 *
 * The entry point is found as the scanner finds it: an MZ header gives
 * 16*CS + 16*header paragraphs + IP, a near jump (E9h) gives its word + 3
 * modulo 64 KB, and any other file has no entry read.
 *
 * Usage: floor DIRECTORY
 * Prints "files N picked M" on standard output; exits 1 on a host error. */

#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum { HeaderSize = 32, EntrySize = 256 };

static const char *const ProgramExtensions[] = {
    "EXE", "COM", "DRV", "BIN", "SYS", "OVR", "OVL", "OV1", "OV2", "OV3", "OLY", "APP",
};

struct Totals {
    unsigned long FilesSeen;
    unsigned long FilesPicked;
    /* Keeps the reads from being optimised away. */
    unsigned long ByteSum;
};

static unsigned WordAt(const unsigned char *bytes, int offset) {
    return (unsigned)bytes[offset] | (unsigned)bytes[offset + 1] << 8;
}

/* The extension is taken from the first dot, as on a DOS name. */
static int IsPicked(const char *name) {
    const char *dot = strchr(name, '.');
    if (dot == NULL) return 0;
    for (size_t index = 0; index < sizeof ProgramExtensions / sizeof ProgramExtensions[0]; ++index)
        if (strcasecmp(dot + 1, ProgramExtensions[index]) == 0) return 1;
    return 0;
}

/* -1 when the file has no entry point to read. */
static long EntryOffsetOf(const unsigned char *header) {
    if (header[0] == 'M' && header[1] == 'Z')
        return 16L * WordAt(header, 0x16) + 16L * WordAt(header, 0x08) + WordAt(header, 0x14);
    if (header[0] == 0xE9) return (long)((WordAt(header, 0x01) + 3) & 0xFFFF);
    return -1;
}

static void ExamineFile(int directoryFd, const char *name, struct Totals *totals) {
    int fd = openat(directoryFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    unsigned char header[HeaderSize];
    if (read(fd, header, sizeof header) == (ssize_t)sizeof header) {
        long entry = EntryOffsetOf(header);
        unsigned char entryBytes[EntrySize];
        if (entry >= 0 && lseek(fd, entry, SEEK_SET) == entry) {
            ssize_t got = read(fd, entryBytes, sizeof entryBytes);
            if (got > 0) totals->ByteSum += entryBytes[0] + entryBytes[got - 1];
        }
        totals->ByteSum += header[0];
    }
    close(fd);
}

/* A file system that gives no type in the listing is asked per entry. */
static unsigned char TypeOfEntry(int directoryFd, const struct dirent *entry) {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type;
    struct stat status;
    if (fstatat(directoryFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISDIR(status.st_mode)) return DT_DIR;
    return S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
}

static int WalkDirectory(int directoryFd, struct Totals *totals) {
    DIR *directory = fdopendir(directoryFd);
    if (directory == NULL) {
        close(directoryFd);
        return -1;
    }
    int result = 0;
    struct dirent *entry;
    while ((entry = readdir(directory)) != NULL) {
        const char *name = entry->d_name;
        unsigned char type = TypeOfEntry(dirfd(directory), entry);
        if (type == DT_DIR) {
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
            int subdirectoryFd = openat(dirfd(directory), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (subdirectoryFd < 0 || WalkDirectory(subdirectoryFd, totals) != 0) result = -1;
        } else if (type == DT_REG) {
            ++totals->FilesSeen;
            if (!IsPicked(name)) continue;
            ++totals->FilesPicked;
            ExamineFile(dirfd(directory), name, totals);
        }
    }
    closedir(directory);
    return result;
}

int main(int argumentCount, char **argumentValues) {
    if (argumentCount != 2) {
        fprintf(stderr, "usage: floor DIRECTORY\n");
        return 2;
    }
    int rootFd = open(argumentValues[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        perror(argumentValues[1]);
        return 1;
    }
    struct Totals totals = {0, 0, 0};
    int result = WalkDirectory(rootFd, &totals);
    printf("files %lu picked %lu\n", totals.FilesSeen, totals.FilesPicked);
    return result == 0 ? 0 : 1;
}
