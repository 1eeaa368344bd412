#!/usr/bin/env python3
"""Builds the benchmark tree: a DOS disk of nested directories holding
program files and the other files found beside them.

Every byte follows from a fixed seed, so every machine scans the same tree.
Programs look like programs to the scanner: a .COM starts with a near jump
to an entry point inside the file, an .EXE has an MZ header whose header
size, CS and IP give an entry point inside its load image.  Nothing in the
tree is infected; the code bytes are filler.

Usage: make-bench-tree.py TARGET_DIR [--files N]
The tree is built beside TARGET_DIR and renamed into place at the end, so a
run that breaks off never leaves a half tree behind under the real name.
"""

import argparse
import os
import random
import shutil
import string
import sys

SEED = 19940914
DEFAULT_FILE_COUNT = 20480
KILOBYTE = 1024
# One fixed modification time for every file and directory, in September 1994.
TREE_TIME = 779536800

NAME_LETTERS = string.ascii_uppercase + string.digits
FILLER_POOL_SIZE = 1024 * KILOBYTE
ENTRY_ROOM = 256  # the scanner reads this much at the entry point
MZ_PAGE = 512
PARAGRAPH = 16

TEXT_WORDS = (
    "A PROGRAM README FILE HASZNALAT TELEPITES KONYVTAR LEMEZ MEMORIA "
    "CONFIG SYS AUTOEXEC BAT DRIVER VERSION COPYRIGHT SHAREWARE REGISTER "
    "KEYBOARD SCREEN PRINTER MOUSE SETUP INSTALL HELP OPTIONS"
).split()

# Share of each kind of file, and its size range in bytes.  The extensions
# .SYS, .OVL, .BIN and .DRV are picked by the scanner but start with
# neither a jump nor an MZ header, so only their header is read.
FILE_KINDS = (
    # (weight, kind, extension, smallest, largest)
    (16, "com", "COM", 1 * KILOBYTE, 60 * KILOBYTE),
    (16, "exe", "EXE", 5 * KILOBYTE, 300 * KILOBYTE),
    (1, "plain-program", "SYS", 2 * KILOBYTE, 40 * KILOBYTE),
    (1, "plain-program", "OVL", 4 * KILOBYTE, 120 * KILOBYTE),
    (1, "plain-program", "BIN", 1 * KILOBYTE, 30 * KILOBYTE),
    (1, "plain-program", "DRV", 2 * KILOBYTE, 20 * KILOBYTE),
    (22, "text", "TXT", 100, 40 * KILOBYTE),
    (14, "text", "DOC", 500, 120 * KILOBYTE),
    (16, "data", "DAT", 16, 200 * KILOBYTE),
    (12, "data", "", 10, 20 * KILOBYTE),
)

# Directory shape: how many subdirectories a directory at each depth gets.
SUBDIRECTORIES_AT_DEPTH = ((12, 12), (2, 5), (0, 4), (0, 3), (0, 0))


def LogUniformSize(rng, smallest, largest):
    """Sizes spread as on a real disk: many small files, a few large ones."""
    return int(round(smallest * (largest / smallest) ** rng.random()))


def FreshName(rng, taken, extension):
    """An 8.3 upper-case name not yet used in its directory."""
    while True:
        base = "".join(rng.choice(NAME_LETTERS) for _ in range(rng.randint(3, 8)))
        if base[0].isdigit():
            continue
        name = base + "." + extension if extension else base
        if name not in taken and name != "WIN.COM":
            taken.add(name)
            return name


class Filler:
    """Deterministic bytes cut from one pool, so that building a few hundred
    megabytes does not cost a random draw per byte."""

    def __init__(self, rng):
        self.pool = rng.randbytes(FILLER_POOL_SIZE)
        self.rng = rng

    def Bytes(self, count):
        pieces = []
        while count > 0:
            start = self.rng.randrange(FILLER_POOL_SIZE)
            piece = self.pool[start:start + count]
            pieces.append(piece)
            count -= len(piece)
        return b"".join(pieces)


def ComProgram(rng, filler, size):
    """E9 lo hi: the entry point is (word + 3) mod 65536, placed so that the
    scanner's 256-byte entry read lies inside the file."""
    entry = rng.randint(3, size - ENTRY_ROOM - 1)
    jump = (entry - 3).to_bytes(2, "little")
    return b"\xE9" + jump + filler.Bytes(size - 3)


def ExeHeader(rng, size):
    header_paragraphs = rng.choice((2, 4, 32, 32, 32))
    header_bytes = header_paragraphs * PARAGRAPH
    image_size = size - header_bytes
    # The entry lies in the load image with room for the entry read.
    entry = rng.randint(0, image_size - ENTRY_ROOM - 1)
    code_segment = entry // PARAGRAPH - rng.randint(0, min(entry // PARAGRAPH, 0x0FFF))
    instruction_pointer = entry - code_segment * PARAGRAPH
    pages = (size + MZ_PAGE - 1) // MZ_PAGE
    last_page_bytes = size % MZ_PAGE
    relocations = min(rng.randint(0, 40), (header_bytes - 0x1E) // 4)
    words = (
        0x5A4D,  # MZ
        last_page_bytes,
        pages,
        relocations,
        header_paragraphs,
        rng.randint(0, 0x200),  # paragraphs needed
        0xFFFF,  # paragraphs wanted
        (image_size // PARAGRAPH + 0x10) & 0xFFFF,  # SS
        0x0800,  # SP
        0,  # checksum
        instruction_pointer,
        code_segment,
        0x1E,  # relocation table
        0,  # overlay number: a program, not an overlay
    )
    header = b"".join(word.to_bytes(2, "little") for word in words)
    table = b"".join(
        rng.randint(0, 0xFFFF).to_bytes(2, "little") + rng.randint(0, 0x0FFF).to_bytes(2, "little")
        for _ in range(relocations)
    )
    return header + b"\x00\x00" + table


def ExeProgram(rng, filler, size):
    header = ExeHeader(rng, size)
    header_bytes = int.from_bytes(header[8:10], "little") * PARAGRAPH
    header = header + b"\x00" * (header_bytes - len(header))
    return header + filler.Bytes(size - header_bytes)


def PlainProgram(rng, filler, size):
    """Starts with a byte that is neither a jump nor the start of MZ or ZM."""
    first = rng.choice(b"\x0E\x1E\x2E\x50\x55\x8C\xB8\xBA\xFA\xFC")
    return bytes((first,)) + filler.Bytes(size - 1)


def TextFile(rng, filler, size):
    words = []
    length = 0
    while length < size:
        word = rng.choice(TEXT_WORDS)
        separator = "\r\n" if rng.random() < 0.12 else " "
        words.append(word + separator)
        length += len(word) + len(separator)
    return "".join(words).encode("ascii")[:size]


def DataFile(rng, filler, size):
    return filler.Bytes(size)


CONTENT_OF_KIND = {
    "com": ComProgram,
    "exe": ExeProgram,
    "plain-program": PlainProgram,
    "text": TextFile,
    "data": DataFile,
}


def DirectoryShape(rng):
    """Relative directory paths, parents before children, root first."""
    directories = [()]
    frontier = [()]
    for depth, (fewest, most) in enumerate(SUBDIRECTORIES_AT_DEPTH):
        next_frontier = []
        for parent in frontier:
            taken = set()
            for _ in range(rng.randint(fewest, most)):
                child = parent + (FreshName(rng, taken, ""),)
                directories.append(child)
                next_frontier.append(child)
        frontier = next_frontier
    return directories


def SpreadFiles(rng, directory_count, file_count):
    """How many files each directory gets: uneven, every one at least one."""
    weights = [rng.random() ** 2 + 0.05 for _ in range(directory_count)]
    total = sum(weights)
    counts = [max(1, int(file_count * weight / total)) for weight in weights]
    shortfall = file_count - sum(counts)
    index = 0
    while shortfall != 0:
        step = 1 if shortfall > 0 else -1
        if counts[index % directory_count] + step >= 1:
            counts[index % directory_count] += step
            shortfall -= step
        index += 1
    return counts


def BuildTree(root, file_count):
    rng = random.Random(SEED)
    filler = Filler(rng)
    directories = DirectoryShape(rng)
    counts = SpreadFiles(rng, len(directories), file_count)
    weights = [kind[0] for kind in FILE_KINDS]
    total_bytes = 0
    for directory, count in zip(directories, counts):
        path = os.path.join(root, *directory)
        os.makedirs(path, exist_ok=True)
        taken = set()
        for _ in range(count):
            _, kind, extension, smallest, largest = rng.choices(FILE_KINDS, weights)[0]
            size = LogUniformSize(rng, smallest, largest)
            content = CONTENT_OF_KIND[kind](rng, filler, size)
            file_path = os.path.join(path, FreshName(rng, taken, extension))
            with open(file_path, "wb") as file:
                file.write(content)
            os.utime(file_path, (TREE_TIME, TREE_TIME))
            total_bytes += size
    for directory in reversed(directories):
        os.utime(os.path.join(root, *directory), (TREE_TIME, TREE_TIME))
    return len(directories), total_bytes


def Main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("target")
    parser.add_argument("--files", type=int, default=DEFAULT_FILE_COUNT)
    arguments = parser.parse_args()
    target = os.path.abspath(arguments.target)
    building = target + ".building"
    shutil.rmtree(building, ignore_errors=True)
    directory_count, total_bytes = BuildTree(building, arguments.files)
    shutil.rmtree(target, ignore_errors=True)
    os.rename(building, target)
    print(f"{arguments.files} files in {directory_count} directories, "
          f"{total_bytes // (KILOBYTE * KILOBYTE)} MB: {target}")
    return 0


if __name__ == "__main__":
    sys.exit(Main())
