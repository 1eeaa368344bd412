#!/usr/bin/env python3
r"""Runs one DOS command line in DOSBox, headless, and collects its results.

Drives inside DOSBox:
  C:  the test tree (--drive-c), the current drive.  Nothing of the harness
      is written there, so after the run it holds exactly what the program
      left.
  D:  the program's own folder (--drive-d), optional.  --program copies the
      program file into it first; files the program writes beside itself
      (parameter files, reports) stay there for the test to read.
  E:  the harness folder (--results): the harness tools and the run's
      results, SCREEN.BIN (the final 80 x 25 screen, 4000 bytes of character
      and attribute pairs) and EXITCODE.TXT ("EXIT=n").
  X:  a disk image (--image X:KIND:FILE), mounted by IMGMOUNT: a diskette
      image, a hard disk image (its first partition) or a CD image.  An
      image of C: takes the place of the C: folder.  IMGMOUNT opens a FAT
      image for writing and refuses one it cannot write, so what the
      program writes to the drive lands in the image file.

The run: [autoexec] mounts the drives and starts E:\RUN.BAT, which runs
ESCFEED when asked for, the --before commands (resident fixtures, loaded
before the keys are typed ahead and before CLS, so that what they print is
cleared and the keys are left for the program), KEYS (typed-ahead keys in
the BIOS buffer) when keys are given, CLS, the command line, a descending
IF ERRORLEVEL chain that writes the exit code, SCRDUMP, the --after
commands (tools that read what the program left in memory or on the disks)
and EXIT.  DOSBox's batch language knows no %ERRORLEVEL%, and an
ascending chain of redirected ECHOs does not work in it, so every value from
255 down to 0 gets its own label.

Standard output: "exit_code=N" and "screen=PATH" lines.  Exit status:
0 when the run finished and left its exit code, 1 for bad arguments or
missing tools, 2 when KEYS refused the keys, 3 when DOSBox timed out or
ended without an exit code, 4 when IMGMOUNT did not mount an image.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HARNESS_TOOLS = ("SCRDUMP.COM", "KEYS.COM")
STATUS_FINISHED = 0
STATUS_BAD_ARGUMENTS = 1
STATUS_KEYS_REFUSED = 2
STATUS_NO_RESULT = 3
STATUS_IMAGE_NOT_MOUNTED = 4

# IMGMOUNT's words for each kind of image.  A hard disk needs its geometry:
# DOSBox finds it on its own only for 16 heads and 63 sectors a track, so
# the driver asks for images of whole cylinders of that shape and says so.
IMAGE_KINDS = ("floppy", "hdd", "iso")
HARD_DISK_HEADS = 16
HARD_DISK_SECTORS = 63
SECTOR_BYTES = 512
# What IMGMOUNT prints for a drive it mounted.
MOUNTED_TEXT = " is mounted as "

# 30000 instructions per emulated millisecond: about twice slower than what
# one host core manages with the normal core, so a loaded machine still runs
# the emulated clock at its nominal rate.  Fixed cycles keep the ratio of
# instructions to timer ticks the same on every run.
DEFAULT_CYCLES = 30000


def ParseArguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--drive-c", help="host folder mounted as C: (needed unless an image is C:)")
    parser.add_argument("--drive-d", help="host folder mounted as D: (the program's folder)")
    parser.add_argument("--floppy-a", help="host folder mounted as A:, a removable diskette drive")
    parser.add_argument("--image", action="append", default=[], metavar="X:KIND:FILE",
                        help="a disk image mounted by IMGMOUNT as drive X:, KIND being floppy, "
                             "hdd (whole cylinders of 16 heads and 63 sectors; its first "
                             "partition) or iso; repeatable")
    parser.add_argument("--program", help="host file copied into the D: folder before the run")
    parser.add_argument("--tools", required=True,
                        help="host folder holding SCRDUMP.COM and KEYS.COM; every *.COM in it "
                             "is copied to E:")
    parser.add_argument("--results", help="host folder mounted as E: (default: a new temporary one)")
    parser.add_argument("--keys", default="",
                        help="keys for KEYS.COM: hex words separated by blanks, "
                             "CC = character (usual scan code), SSCC = scan code and character")
    parser.add_argument("--escape-when-empty", action="store_true",
                        help="load ESCFEED.COM first: every key read that finds the BIOS buffer "
                             "empty gets Esc, as on the host build once its input runs out")
    parser.add_argument("--before", action="append", default=[], metavar="CMD",
                        help="a batch line run before the keys are typed ahead and before CLS; "
                             "repeatable, run in the order given")
    parser.add_argument("--after", action="append", default=[], metavar="CMD",
                        help="a batch line run after the screen dump; repeatable, run in the "
                             "order given")
    parser.add_argument("--timeout", type=int, default=120, help="seconds before DOSBox is killed")
    parser.add_argument("--cycles", type=int, default=DEFAULT_CYCLES)
    parser.add_argument("--screen-out", help="also copy SCREEN.BIN to this host path")
    parser.add_argument("command", nargs=argparse.REMAINDER,
                        help="the DOS command line, after --")
    arguments = parser.parse_args()
    if arguments.command and arguments.command[0] == "--":
        arguments.command = arguments.command[1:]
    arguments.command = " ".join(arguments.command)
    return arguments


def Fail(status, message):
    print("run-in-dosbox: " + message, file=sys.stderr)
    sys.exit(status)


def MountPath(folder):
    """DOSBox's MOUNT needs a trailing slash and quotes around blanks."""
    path = os.path.abspath(folder).rstrip("/") + "/"
    if any(character in path for character in ' "'):
        if '"' in path:
            Fail(STATUS_BAD_ARGUMENTS, "a folder name with a double quote cannot be mounted: " + path)
        path = '"' + path + '"'
    return path


def ImagePath(path):
    """IMGMOUNT takes the file's path in quotes when it holds blanks."""
    path = os.path.abspath(path)
    if '"' in path:
        Fail(STATUS_BAD_ARGUMENTS, "an image name with a double quote cannot be mounted: " + path)
    return '"' + path + '"' if " " in path else path


def ParseImage(word):
    """X:KIND:FILE, the file's path being the rest after the second colon."""
    parts = word.split(":", 2)
    if len(parts) != 3 or len(parts[0]) != 1 or not parts[0].isalpha() or parts[1] not in IMAGE_KINDS:
        Fail(STATUS_BAD_ARGUMENTS, "an image is X:KIND:FILE, KIND one of %s: %s" % (", ".join(IMAGE_KINDS), word))
    letter, kind, path = parts[0].lower(), parts[1], parts[2]
    if not os.path.isfile(path):
        Fail(STATUS_BAD_ARGUMENTS, "no such image file: " + path)
    return letter, kind, path


def HardDiskGeometry(path):
    """IMGMOUNT's -size: bytes a sector, sectors a track, heads, cylinders."""
    cylinder = HARD_DISK_HEADS * HARD_DISK_SECTORS * SECTOR_BYTES
    size = os.path.getsize(path)
    if size == 0 or size % cylinder != 0:
        Fail(STATUS_BAD_ARGUMENTS, "a hard disk image must be whole cylinders of %d bytes: %s is %d bytes"
             % (cylinder, path, size))
    return "%d,%d,%d,%d" % (SECTOR_BYTES, HARD_DISK_SECTORS, HARD_DISK_HEADS, size // cylinder)


def ImageMountLine(letter, kind, path):
    """IMGMOUNT's messages go to E:\\IMGMOUNT.TXT, read after the run."""
    words = ["imgmount", letter, ImagePath(path), "-t", kind]
    if kind == "hdd":
        words += ["-fs", "fat", "-size", HardDiskGeometry(path)]
    return " ".join(words) + " >> e:\\imgmount.txt"


def BatchText(text):
    """A batch line keeps a literal percent sign only when it is doubled."""
    return text.replace("%", "%%")


def ExitCodeChain():
    """IF ERRORLEVEL n is true for n and above, so the chain descends."""
    lines = ["if errorlevel %d goto exit%d" % (level, level) for level in range(255, 0, -1)]
    lines.append("goto exit0")
    for level in range(255, -1, -1):
        lines.append(":exit%d" % level)
        lines.append("echo EXIT=%d> e:\\exitcode.txt" % level)
        lines.append("goto collect")
    return lines


def AutoexecLines(arguments):
    """DOSBox keeps [autoexec] in a 4 KB buffer and aborts when it overflows,
    so the section only mounts the drives and hands over to RUN.BAT."""
    # E: comes first: IMGMOUNT writes its messages there.
    lines = ["@echo off", "mount e " + MountPath(arguments.results)]
    if arguments.drive_c:
        lines.append("mount c " + MountPath(arguments.drive_c))
    if arguments.drive_d:
        lines.append("mount d " + MountPath(arguments.drive_d))
    if arguments.floppy_a:
        lines.append("mount a " + MountPath(arguments.floppy_a) + " -t floppy")
    for letter, kind, path in arguments.images:
        lines.append(ImageMountLine(letter, kind, path))
    lines.append("c:")
    lines.append("e:\\run.bat")
    # Reached only when RUN.BAT cannot be started.
    lines.append("exit")
    return lines


def RunBatchLines(arguments):
    lines = ["@echo off"]
    if arguments.escape_when_empty:
        lines.append("e:\\escfeed.com")
    lines.extend(BatchText(command) for command in arguments.before)
    if arguments.keys.strip():
        lines.append("e:\\keys.com " + BatchText(arguments.keys.strip()))
        # The message of KEYS stays on the screen for the test to see.
        lines.append("if errorlevel 1 goto keysrefused")
    lines.append("cls")
    lines.append(BatchText(arguments.command))
    lines.extend(ExitCodeChain())
    lines.append(":keysrefused")
    lines.append("echo KEYS REFUSED> e:\\exitcode.txt")
    lines.append(":collect")
    lines.append("e:\\scrdump.com e:\\screen.bin")
    lines.extend(BatchText(command) for command in arguments.after)
    lines.append("exit")
    return lines


def ConfigurationText(arguments):
    settings = [
        ("sdl", ["fullscreen=false", "output=surface", "autolock=false", "waitonerror=false",
                 "mapperfile=" + os.path.join(arguments.results, "MAPPER.MAP")]),
        ("dosbox", ["machine=svga_s3", "memsize=16", "captures=" + arguments.results]),
        ("render", ["frameskip=10", "aspect=false", "scaler=none"]),
        ("cpu", ["core=normal", "cputype=386", "cycles=fixed %d" % arguments.cycles]),
        ("mixer", ["nosound=true"]),
        ("midi", ["mpu401=none", "mididevice=none"]),
        ("sblaster", ["sbtype=none", "oplmode=none"]),
        ("gus", ["gus=false"]),
        ("speaker", ["pcspeaker=false", "tandy=off", "disney=false"]),
        ("joystick", ["joysticktype=none"]),
        ("serial", ["serial1=disabled", "serial2=disabled", "serial3=disabled", "serial4=disabled"]),
        ("dos", ["xms=true", "ems=true", "umb=true", "keyboardlayout=none"]),
        ("ipx", ["ipx=false"]),
    ]
    text = []
    for section, lines in settings:
        text.append("[%s]" % section)
        text.extend(lines)
    text.append("[autoexec]")
    text.extend(AutoexecLines(arguments))
    return "\n".join(text) + "\n"


def PrepareFolders(arguments):
    arguments.images = [ParseImage(word) for word in arguments.image]
    letters = [letter for letter, _, _ in arguments.images]
    if len(set(letters)) != len(letters) or "e" in letters:
        Fail(STATUS_BAD_ARGUMENTS, "each image needs a drive of its own, and E: is the harness's")
    if ("c" in letters) == bool(arguments.drive_c):
        Fail(STATUS_BAD_ARGUMENTS, "C: is either --drive-c or an image, exactly one of them")
    if arguments.drive_c and not os.path.isdir(arguments.drive_c):
        Fail(STATUS_BAD_ARGUMENTS, "no such folder for C: " + arguments.drive_c)
    for letter, folder in (("a", arguments.floppy_a), ("d", arguments.drive_d)):
        if folder and letter in letters:
            Fail(STATUS_BAD_ARGUMENTS, "%s: is both a folder and an image" % letter.upper())
    if arguments.program and not arguments.drive_d:
        Fail(STATUS_BAD_ARGUMENTS, "--program needs --drive-d")
    if arguments.drive_d:
        os.makedirs(arguments.drive_d, exist_ok=True)
    if arguments.program:
        shutil.copyfile(arguments.program,
                        os.path.join(arguments.drive_d, os.path.basename(arguments.program).upper()))
    if arguments.results:
        os.makedirs(arguments.results, exist_ok=True)
    else:
        arguments.results = tempfile.mkdtemp(prefix="dosbox-run-")
    arguments.results = os.path.abspath(arguments.results)
    for stale in ("SCREEN.BIN", "EXITCODE.TXT", "RUN.BAT", "IMGMOUNT.TXT"):
        path = os.path.join(arguments.results, stale)
        if os.path.exists(path):
            os.remove(path)
    for tool in HARNESS_TOOLS:
        if not os.path.isfile(os.path.join(arguments.tools, tool)):
            Fail(STATUS_BAD_ARGUMENTS, "missing harness tool " + os.path.join(arguments.tools, tool))
    for name in os.listdir(arguments.tools):
        if name.upper().endswith(".COM"):
            shutil.copyfile(os.path.join(arguments.tools, name),
                            os.path.join(arguments.results, name.upper()))


def RunDosBox(arguments):
    with open(os.path.join(arguments.results, "RUN.BAT"), "w", encoding="cp437", newline="\r\n") as file:
        file.write("\n".join(RunBatchLines(arguments)) + "\n")
    configuration = os.path.join(arguments.results, "DOSBOX.CNF")
    with open(configuration, "w", encoding="ascii", newline="\n") as file:
        file.write(ConfigurationText(arguments))
    environment = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy",
                       HOME=arguments.results)
    start = time.monotonic()
    with open(os.path.join(arguments.results, "DOSBOX.LOG"), "wb") as log:
        # timeout ends DOSBox by SIGTERM, and by SIGKILL when that is ignored.
        completed = subprocess.run(
            ["timeout", "--kill-after=5", str(arguments.timeout), "dosbox", "-conf", configuration],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=environment)
    seconds = time.monotonic() - start
    return completed.returncode, seconds


def ReadExitCode(arguments):
    path = os.path.join(arguments.results, "EXITCODE.TXT")
    if not os.path.exists(path):
        return None
    with open(path, encoding="ascii", errors="replace") as file:
        return file.read().strip()


def CheckImagesMounted(arguments):
    """Without its image the drive would be missing and the run would say
    only that the path cannot be entered: IMGMOUNT's own words say why."""
    if not arguments.images:
        return
    path = os.path.join(arguments.results, "IMGMOUNT.TXT")
    text = ""
    if os.path.exists(path):
        with open(path, encoding="cp437", errors="replace") as file:
            text = file.read()
    mounted = text.count(MOUNTED_TEXT)
    if mounted != len(arguments.images):
        Fail(STATUS_IMAGE_NOT_MOUNTED, "IMGMOUNT mounted %d of %d images: %s"
             % (mounted, len(arguments.images), " / ".join(line.strip() for line in text.splitlines() if line.strip())))


def Main():
    arguments = ParseArguments()
    if not arguments.command:
        Fail(STATUS_BAD_ARGUMENTS, "no DOS command line given")
    PrepareFolders(arguments)
    dosboxStatus, seconds = RunDosBox(arguments)
    screen = os.path.join(arguments.results, "SCREEN.BIN")
    if arguments.screen_out and os.path.exists(screen):
        shutil.copyfile(screen, arguments.screen_out)
    result = ReadExitCode(arguments)
    CheckImagesMounted(arguments)
    print("results=%s" % arguments.results)
    print("seconds=%.2f" % seconds)
    if os.path.exists(screen):
        print("screen=%s" % screen)
    if result == "KEYS REFUSED":
        Fail(STATUS_KEYS_REFUSED, "KEYS.COM refused the keys: " + arguments.keys)
    if result is None or not result.startswith("EXIT="):
        Fail(STATUS_NO_RESULT, "no exit code (dosbox status %d after %.1f s; timeout is %d s)"
             % (dosboxStatus, seconds, arguments.timeout))
    print("exit_code=%s" % result[len("EXIT="):])
    return STATUS_FINISHED


if __name__ == "__main__":
    sys.exit(Main())
