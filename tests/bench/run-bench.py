#!/usr/bin/env python3
"""Times the host build walking the benchmark trees against the floor program,
which does only the reads any scanner of a tree must do.

Usage: tests/bench/run-bench.py [--check] [BUILD_DIR]
  --check    exit 1 when a ratio is over its goal on any tree
  BUILD_DIR  where tubran was built (default: build of the source tree); the
             trees (bench-tree, bench-tree-200000) and the floor program go
             there too.  Remove a tree to have it made again.
Environment: BENCH_RUNS (default 15) timed runs of each program per tree, the
             median counts; BENCH_LARGE_FILES (default 200000) the files of
             the second tree, 0 to leave it out; BENCH_CONTAINER_FILES
             (default 20480, the first tree's) the files of the tree scanned unpacked, in a FAT
             image and in a ZIP, 0 to leave that out.

For each tree it prints the median wall time and the median CPU time (user
and system of the process and all its threads, so that work moved to a
helper thread is not hidden), their ratios to the floor's with the goals,
and the system calls per file of one run of each, counted by strace -f -c
(left out when strace is missing).  The goals: tubran at most 1.2 times the
floor's wall time and 1.5 times its CPU time; the tree's files in a FAT image
at most 1.0 times the floor's wall time on them unpacked and 1.2 times its
CPU time.  The runs of the two programs
take turns, so that a machine getting busier slows both alike.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

WALL_GOAL = 1.2
CPU_GOAL = 1.5
# The same files read through a FAT image against the floor on them unpacked.
IMAGE_WALL_GOAL = 1.0
IMAGE_CPU_GOAL = 1.2
SMALL_TREE_FILES = 20480
HERE = os.path.dirname(os.path.abspath(__file__))


def ParseArguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="fail when a ratio is over its goal")
    parser.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "..", "build"))
    arguments = parser.parse_args()
    arguments.build = os.path.abspath(arguments.build)
    arguments.runs = int(os.environ.get("BENCH_RUNS", "15"))
    arguments.large_files = int(os.environ.get("BENCH_LARGE_FILES", "200000"))
    arguments.container_files = int(os.environ.get("BENCH_CONTAINER_FILES", str(SMALL_TREE_FILES)))
    return arguments


def Fail(message):
    print("run-bench: " + message, file=sys.stderr)
    sys.exit(2)


def ScannerWords(build, tree):
    return [os.path.join(build, "tubran"), "--no-wait", "--drive", "C=" + tree, "--", "C:\\", "/NOMEM", "/NOWR"]


def FloorWords(build, tree):
    return [os.path.join(build, "bench-floor"), tree]


def RunOnce(words, output=subprocess.DEVNULL):
    """Wall seconds and CPU seconds (user + system, every thread) of one run."""
    started = time.perf_counter()
    process = subprocess.Popen(words, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        Fail("%s ended with status %d" % (" ".join(words), os.waitstatus_to_exitcode(status)))
    return wall, usage.ru_utime + usage.ru_stime


def MakeTree(tree, files):
    if os.path.isdir(tree):
        return
    words = [sys.executable, os.path.join(HERE, "make-bench-tree.py"), tree]
    if files != SMALL_TREE_FILES:
        words += ["--files", str(files)]
    subprocess.run(words, check=True)
    # A tree just written is still being written back to the disk: the
    # writeback would run beside the timed runs and slow them unevenly.
    os.sync()


def MakeFloor(build):
    floor = os.path.join(build, "bench-floor")
    source = os.path.join(HERE, "floor.c")
    if not os.path.exists(floor) or os.path.getmtime(source) > os.path.getmtime(floor):
        subprocess.run(["cc", "-O2", "-o", floor, source], check=True)


def CountFiles(tree):
    return sum(len(files) for _, _, files in os.walk(tree))


# The untimed first runs fill the page cache and prove that both programs see
# every file of the tree: tubran's last line gives its total.
def CheckBothSeeEveryFile(build, tree, files):
    with tempfile.TemporaryFile() as output:
        RunOnce(ScannerWords(build, tree), output)
        output.seek(0)
        lines = [line for line in output.read().decode("cp437").splitlines() if line.strip()]
    if not lines or not lines[-1].endswith(": %d file" % files):
        Fail("tubran's last line does not report %d files: %s" % (files, lines[-1] if lines else "(nothing)"))
    floor = subprocess.run(FloorWords(build, tree), capture_output=True, text=True, check=True).stdout
    if not floor.startswith("files %d " % files):
        Fail("the floor program did not see %d files: %s" % (files, floor.strip()))


def SystemCallsOf(words):
    """The system calls of one run, every thread's, or None without strace."""
    if shutil.which("strace") is None:
        return None
    with tempfile.NamedTemporaryFile(mode="r") as summary:
        subprocess.run(["strace", "-f", "-c", "-o", summary.name] + words, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        for line in summary.read().splitlines():
            words_of_line = line.split()
            if words_of_line and words_of_line[-1] == "total":
                return int(words_of_line[3])
    return None


def BenchTree(arguments, tree, files):
    CheckBothSeeEveryFile(arguments.build, tree, files)
    scanner_walls, scanner_cpus, floor_walls, floor_cpus = [], [], [], []
    # The two take strict turns, each run just after one of the other: a
    # run's speed can depend on which program ran just before it, and turns
    # give both programs the same predecessor.
    for _ in range(arguments.runs):
        wall, cpu = RunOnce(ScannerWords(arguments.build, tree))
        scanner_walls.append(wall)
        scanner_cpus.append(cpu)
        wall, cpu = RunOnce(FloorWords(arguments.build, tree))
        floor_walls.append(wall)
        floor_cpus.append(cpu)
    median = statistics.median
    result = {
        "files": files,
        "scanner_wall": median(scanner_walls), "scanner_cpu": median(scanner_cpus),
        "floor_wall": median(floor_walls), "floor_cpu": median(floor_cpus),
        "scanner_calls": SystemCallsOf(ScannerWords(arguments.build, tree)),
        "floor_calls": SystemCallsOf(FloorWords(arguments.build, tree)),
    }
    result["wall_ratio"] = result["scanner_wall"] / result["floor_wall"]
    result["cpu_ratio"] = result["scanner_cpu"] / max(result["floor_cpu"], 1e-6)
    return result


def PrintResult(arguments, result):
    files = result["files"]
    print("bench tree: %d files, median of %d runs each" % (files, arguments.runs))
    for name, key in (("tubran", "scanner"), ("floor ", "floor")):
        wall, cpu = result[key + "_wall"], result[key + "_cpu"]
        print("%s: wall %8.1f ms  CPU %8.1f ms  %10.0f files/s" % (name, wall * 1e3, cpu * 1e3, files / wall))
    print("ratio tubran/floor: wall %.2f (goal %.1f), CPU %.2f (goal %.1f)"
          % (result["wall_ratio"], WALL_GOAL, result["cpu_ratio"], CPU_GOAL))
    if result["scanner_calls"] is None:
        print("system calls per file: not counted (strace is missing)")
    else:
        print("system calls per file: tubran %.2f (%d in all), floor %.2f (%d in all)"
              % (result["scanner_calls"] / files, result["scanner_calls"],
                 result["floor_calls"] / files, result["floor_calls"]))
    over = []
    if result["wall_ratio"] > WALL_GOAL:
        print("over the goal: tubran takes %.2f times the floor's wall time, the goal is %.1f"
              % (result["wall_ratio"], WALL_GOAL))
        over.append("wall")
    if result["cpu_ratio"] > CPU_GOAL:
        print("over the goal: tubran takes %.2f times the floor's CPU time, the goal is %.1f"
              % (result["cpu_ratio"], CPU_GOAL))
        over.append("CPU")
    return over


# The same files unpacked in a directory, in a FAT image (made by mkfs.fat
# and mcopy) and in a ZIP in a directory of its own (--open-archives): what
# reading them through a container costs beside reading them from the host.
def ContainerWords(build, drive, *options):
    return [os.path.join(build, "tubran"), "--no-wait", *options, "--drive", "C=" + drive, "--", "C:\\", "/NOMEM", "/NOWR"]


def MakeContainers(tree, image, zip_directory):
    if not os.path.exists(image):
        total = sum(os.path.getsize(os.path.join(top, name)) for top, _, names in os.walk(tree) for name in names)
        kilobytes = total * 3 // 2 // 1024 + 16 * 1024
        building = image + ".building"
        subprocess.run(["mkfs.fat", "-C", "-F", "16" if kilobytes < 2000 * 1024 else "32", building, str(kilobytes)],
                       check=True, stdout=subprocess.DEVNULL)
        entries = [os.path.join(tree, name) for name in sorted(os.listdir(tree))]
        subprocess.run(["mcopy", "-s", "-m", "-i", building] + entries + ["::"], check=True)
        os.rename(building, image)
    archive = os.path.join(zip_directory, "TREE.ZIP")
    if not os.path.exists(archive):
        import zipfile
        os.makedirs(zip_directory, exist_ok=True)
        with zipfile.ZipFile(archive + ".building", "w", zipfile.ZIP_DEFLATED) as output:
            for top, _, names in sorted(os.walk(tree)):
                for name in sorted(names):
                    path = os.path.join(top, name)
                    output.write(path, os.path.relpath(path, tree))
        os.rename(archive + ".building", archive)


def BenchContainers(arguments):
    files = arguments.container_files
    tree = os.path.join(arguments.build, "bench-tree" if files == SMALL_TREE_FILES else "bench-tree-%d" % files)
    image = tree + ".img"
    zip_directory = tree + "-zip"
    missing = [tool for tool in ("mkfs.fat", "mcopy") if shutil.which(tool) is None]
    if missing:
        print("containers: %s missing: the image and ZIP were not timed" % " and ".join(missing))
        return []
    MakeTree(tree, files)
    MakeContainers(tree, image, zip_directory)
    runs = {"directory": ContainerWords(arguments.build, tree),
            "FAT image": ContainerWords(arguments.build, image),
            "ZIP": ContainerWords(arguments.build, zip_directory, "--open-archives")}
    for words in runs.values():
        with tempfile.TemporaryFile() as output:
            RunOnce(words, output)
            output.seek(0)
            lines = [line for line in output.read().decode("cp437").splitlines() if line.strip()]
        if not lines or not lines[-1].endswith(": %d file" % files):
            Fail("%s: the last line does not report %d files: %s" % (" ".join(words), files, lines[-1] if lines else ""))
    # The floor reads the unpacked tree, taking its turn with the others.
    timed = dict(runs, floor=FloorWords(arguments.build, tree))
    walls = {name: [] for name in timed}
    cpus = {name: [] for name in timed}
    for _ in range(arguments.runs):
        for name, words in timed.items():
            wall, cpu = RunOnce(words)
            walls[name].append(wall)
            cpus[name].append(cpu)
    print("containers: %d files, median of %d runs each" % (files, arguments.runs))
    unpacked = statistics.median(walls["directory"])
    floor_wall, floor_cpu = statistics.median(walls["floor"]), statistics.median(cpus["floor"])
    for name in runs:
        wall, cpu = statistics.median(walls[name]), statistics.median(cpus[name])
        print("%-10s wall %8.1f ms  CPU %8.1f ms  ratio to the directory %.2f, to the floor: wall %.2f, CPU %.2f"
              % (name + ":", wall * 1e3, cpu * 1e3, wall / unpacked, wall / floor_wall, cpu / max(floor_cpu, 1e-6)))
    print("floor:     wall %8.1f ms  CPU %8.1f ms  (the unpacked tree)" % (floor_wall * 1e3, floor_cpu * 1e3))
    image_wall = statistics.median(walls["FAT image"]) / floor_wall
    image_cpu = statistics.median(cpus["FAT image"]) / max(floor_cpu, 1e-6)
    print("ratio FAT image/floor: wall %.2f (goal %.1f), CPU %.2f (goal %.1f)"
          % (image_wall, IMAGE_WALL_GOAL, image_cpu, IMAGE_CPU_GOAL))
    over = []
    if image_wall > IMAGE_WALL_GOAL:
        print("over the goal: the FAT image takes %.2f times the floor's wall time, the goal is %.1f"
              % (image_wall, IMAGE_WALL_GOAL))
        over.append("image wall")
    if image_cpu > IMAGE_CPU_GOAL:
        print("over the goal: the FAT image takes %.2f times the floor's CPU time, the goal is %.1f"
              % (image_cpu, IMAGE_CPU_GOAL))
        over.append("image CPU")
    return over


def main():
    arguments = ParseArguments()
    if not os.access(os.path.join(arguments.build, "tubran"), os.X_OK):
        Fail("%s/tubran is missing; build the host first" % arguments.build)
    MakeFloor(arguments.build)
    trees = [(os.path.join(arguments.build, "bench-tree"), SMALL_TREE_FILES)]
    if arguments.large_files > 0:
        trees.append((os.path.join(arguments.build, "bench-tree-%d" % arguments.large_files), arguments.large_files))
    failed = False
    for tree, wanted in trees:
        MakeTree(tree, wanted)
        over = PrintResult(arguments, BenchTree(arguments, tree, CountFiles(tree)))
        failed = failed or bool(over)
    if arguments.container_files > 0:
        failed = bool(BenchContainers(arguments)) or failed
    if arguments.check and failed:
        print("run-bench: a ratio is over its goal", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
