#!/usr/bin/env python3
r"""Times the walk of a small DOS tree on both builds, as figures, never judged.

Usage: tests/bench/time-dos-walk.py [--runs N] [--host-runs N] [--cycles N ...] [BUILD_DIR]

The tree: 500 files with DOS names in a root and a few subdirectories,
programs (.COM, .EXE and the other picked extensions) mixed with text and
data files, built from a fixed seed by the content makers of
make-bench-tree.py, so every machine walks the same bytes.  It is made in
BUILD_DIR/dos-walk-tree (remove it to have it made again).

DOS: TUBRAN.COM in DOSBox at each fixed cycle count given (default 20000),
`C:\ /NOMEM /NOWR` over the tree, less the same over an empty drive, in
emulated time: CLOCK.COM (tests/dos/tools) reads the timer before and
after the harness's batch file runs the program.  At fixed cycles the
emulated time of a run is the same on every run and every machine; the
one second that /NOMEM waits after its warning and the batch file's own
steps are in both runs, and what is left is the walk.  The wall-clock
times of the runs, DOSBox's start-up included, are printed beside it.

Host: `tubran --no-wait --drive C=TREE -- C:\ /NOMEM /NOWR`, the best of N
runs over the tree, and the same less the best run over an empty drive.

Both runs must end with exit code 0 and report every file of the tree.
"""

import argparse
import os
import random
import runpy
import shutil
import subprocess
import sys
import tempfile
import time
import types

SEED = 19940915
FILE_COUNT = 500
# Root first; each entry is a directory's path of names from the root.
DIRECTORIES = ((), ("DOS",), ("GAMES",), ("GAMES", "TETRIS"), ("GAMES", "LEMMINGS"), ("UTIL",),
               ("UTIL", "NC"), ("WORK",), ("WORK", "LEVELEK"), ("WINDOWS",))
# A smaller share of the root, the rest spread by weight.
DIRECTORY_WEIGHTS = (3, 8, 4, 6, 6, 7, 5, 4, 3, 10)
# The file kinds of the host bench tree, with sizes cut to a diskette's
# world: the scanner reads a program's header and entry, never all of it.
LARGEST_SIZE = 48 * 1024
TIMER_HERTZ = 1193182
TIMER_PERIOD = 65536
BIOS_TICKS_A_DAY = 0x1800B0


def ParseArguments():
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=1, help="DOSBox runs of each kind")
    parser.add_argument("--host-runs", type=int, default=20, help="host runs of each kind")
    parser.add_argument("--cycles", type=int, action="append", help="DOSBox fixed cycles; repeatable")
    parser.add_argument("build", nargs="?", default=os.path.join(source, "build"))
    arguments = parser.parse_args()
    arguments.source = source
    arguments.build = os.path.abspath(arguments.build)
    arguments.cycles = arguments.cycles or [20000]
    return arguments


def LoadTreeMaker(source):
    """The host bench's tree maker, whose file makers this tree shares; its
    file name is no module name, so it is run as a file."""
    path = os.path.join(source, "tests", "bench", "make-bench-tree.py")
    return types.SimpleNamespace(**runpy.run_path(path, run_name="make_bench_tree"))


def BuildTree(maker, root):
    rng = random.Random(SEED)
    filler = maker.Filler(rng)
    kinds = maker.FILE_KINDS
    weights = [kind[0] for kind in kinds]
    for directory in DIRECTORIES:
        os.makedirs(os.path.join(root, *directory), exist_ok=True)
    # A file without extension must not take a subdirectory's name.
    taken = {directory: set() for directory in DIRECTORIES}
    for directory in DIRECTORIES[1:]:
        taken[directory[:-1]].add(directory[-1])
    for _ in range(FILE_COUNT):
        directory = rng.choices(DIRECTORIES, DIRECTORY_WEIGHTS)[0]
        _, kind, extension, smallest, largest = rng.choices(kinds, weights)[0]
        largest = min(largest, LARGEST_SIZE)
        smallest = min(smallest, largest // 2)
        size = maker.LogUniformSize(rng, smallest, largest)
        content = maker.CONTENT_OF_KIND[kind](rng, filler, size)
        path = os.path.join(root, *directory, maker.FreshName(rng, taken[directory], extension))
        with open(path, "wb") as file:
            file.write(content)
        os.utime(path, (maker.TREE_TIME, maker.TREE_TIME))
    for directory in reversed(DIRECTORIES):
        os.utime(os.path.join(root, *directory), (maker.TREE_TIME, maker.TREE_TIME))


def EnsureTree(arguments):
    tree = os.path.join(arguments.build, "dos-walk-tree")
    if not os.path.isdir(tree):
        building = tree + ".building"
        shutil.rmtree(building, ignore_errors=True)
        BuildTree(LoadTreeMaker(arguments.source), building)
        os.rename(building, tree)
    return tree


def Fail(message):
    print("time-dos-walk: " + message, file=sys.stderr)
    sys.exit(1)


def TimeHostRun(arguments, drive, file_count):
    words = [os.path.join(arguments.build, "tubran"), "--no-wait", "--drive", "C=" + drive, "--",
             "C:\\", "/NOMEM", "/NOWR"]
    start = time.perf_counter()
    completed = subprocess.run(words, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, check=False)
    seconds = time.perf_counter() - start
    if completed.returncode != 0:
        Fail("tubran ended with exit code %d" % completed.returncode)
    if (b": %d file" % file_count) not in completed.stdout:
        Fail("tubran did not report %d files" % file_count)
    return seconds


def ReadClock(results, name):
    """The BIOS tick count and the timer count that CLOCK.COM wrote."""
    path = os.path.join(results, name)
    if not os.path.exists(path):
        Fail("CLOCK.COM left no %s: is it in the build's dos-tools?" % name)
    with open(path, "rb") as file:
        reading = file.read()
    if len(reading) != 6:
        Fail("%s holds %d bytes instead of 6" % (name, len(reading)))
    return int.from_bytes(reading[0:4], "little"), int.from_bytes(reading[4:6], "little") or TIMER_PERIOD


def EmulatedSeconds(results):
    start_ticks, start_count = ReadClock(results, "CLOCK1.BIN")
    end_ticks, end_count = ReadClock(results, "CLOCK2.BIN")
    ticks = (end_ticks - start_ticks) % BIOS_TICKS_A_DAY
    return (ticks * TIMER_PERIOD + start_count - end_count) / TIMER_HERTZ


# Emulated and wall-clock seconds of one run.
def TimeDosRun(arguments, drive, file_count, cycles):
    driver = os.path.join(arguments.source, "tests", "dos", "run-in-dosbox.py")
    with tempfile.TemporaryDirectory() as folder:
        program, results = os.path.join(folder, "d"), os.path.join(folder, "results")
        words = ["python3", driver, "--drive-c", drive, "--drive-d", program, "--results", results,
                 "--tools", os.path.join(arguments.build, "dos-tools"),
                 "--program", os.path.join(arguments.build, "dos", "TUBRAN.COM"),
                 "--timeout", "300", "--cycles", str(cycles),
                 "--before", "E:\\CLOCK.COM S", "--after", "E:\\CLOCK.COM E",
                 "--", "D:\\TUBRAN.COM C:\\ /NOMEM /NOWR"]
        start = time.perf_counter()
        completed = subprocess.run(words, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
        seconds = time.perf_counter() - start
        if b"exit_code=0" not in completed.stdout.split():
            Fail("TUBRAN.COM in DOSBox did not end with exit code 0")
        with open(os.path.join(results, "SCREEN.BIN"), "rb") as file:
            characters = file.read()[0::2]
        if (b": %d file" % file_count) not in characters:
            Fail("TUBRAN.COM did not report %d files on its screen" % file_count)
        return EmulatedSeconds(results), seconds


def BestOf(runs, timeOneRun):
    return min(timeOneRun() for _ in range(runs))


def Main():
    os.environ.setdefault("SDL_VIDEODRIVER", "dummy")
    arguments = ParseArguments()
    tree = EnsureTree(arguments)
    with tempfile.TemporaryDirectory() as empty:
        # Taken in turns, so that a machine busy for a while weighs on both.
        host_tree, host_empty = float("inf"), float("inf")
        for _ in range(arguments.host_runs):
            host_tree = min(host_tree, TimeHostRun(arguments, tree, FILE_COUNT))
            host_empty = min(host_empty, TimeHostRun(arguments, empty, 0))
        print("dos walk tree: %d files in %d directories, best of %d runs on the host, of %d in DOSBox"
              % (FILE_COUNT, len(DIRECTORIES), arguments.host_runs, arguments.runs))
        print("host: run over the tree %.2f ms, over an empty drive %.2f ms: the walk %.2f ms"
              % (host_tree * 1000, host_empty * 1000, (host_tree - host_empty) * 1000))
        for cycles in arguments.cycles:
            dos_tree = BestOf(arguments.runs, lambda: TimeDosRun(arguments, tree, FILE_COUNT, cycles))
            dos_empty = BestOf(arguments.runs, lambda: TimeDosRun(arguments, empty, 0, cycles))
            print("DOS at %d cycles, emulated: run over the tree %.4f s, over an empty drive %.4f s: "
                  "the walk %.4f s (wall clock with DOSBox's start-up: %.2f s and %.2f s)"
                  % (cycles, dos_tree[0], dos_empty[0], dos_tree[0] - dos_empty[0], dos_tree[1], dos_empty[1]))
    return 0


if __name__ == "__main__":
    sys.exit(Main())
