#!/usr/bin/env python3
"""Times the memory scan of 640 KB on both builds, as figures, never judged.

Usage: tests/bench/time-memory-scan.py [--runs N] [--cycles N ...] [BUILD_DIR]

Host: the best of N runs of `tubran --no-wait` over an empty drive with the
scan, less the best of N runs with /NOMEM (which, without waits, does
nothing in its place).

DOS: TUBRAN.COM in DOSBox at each fixed cycle count given (default 20000;
3000 is what DOSBox's automatic setting gives a real-mode program), a run
with the scan less one with /NOMEM, plus the one second that /NOMEM waits
after its warning; the same sum as the DOSBox test prints.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

NO_MEMORY_WARNING_SECONDS = 1.0


def ParseArguments():
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=100, help="host runs of each kind")
    parser.add_argument("--cycles", type=int, action="append", help="DOSBox fixed cycles; repeatable")
    parser.add_argument("build", nargs="?", default=os.path.join(source, "build"))
    arguments = parser.parse_args()
    arguments.source = source
    arguments.cycles = arguments.cycles or [20000]
    return arguments


def SecondsOf(words):
    start = time.perf_counter()
    subprocess.run(words, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - start


def TimeHost(arguments):
    program = os.path.join(arguments.build, "tubran")
    with tempfile.TemporaryDirectory() as drive:
        words = [program, "--no-wait", "--drive", "C=" + drive, "--", "/NOWR"]
        withScan, withoutScan = [], []
        for _ in range(arguments.runs):
            withScan.append(SecondsOf(words))
            withoutScan.append(SecondsOf(words + ["/NOMEM"]))
    scan = (min(withScan) - min(withoutScan)) * 1000
    print("host: best run with the scan %.2f ms, with /NOMEM %.2f ms: the scan of 640 KB %.2f ms"
          % (min(withScan) * 1000, min(withoutScan) * 1000, scan))


def DosRunSeconds(arguments, cycles, tail):
    driver = os.path.join(arguments.source, "tests", "dos", "run-in-dosbox.py")
    with tempfile.TemporaryDirectory() as folder:
        drives = [os.path.join(folder, name) for name in ("c", "d", "results")]
        for drive in drives:
            os.mkdir(drive)
        words = ["python3", driver, "--drive-c", drives[0], "--drive-d", drives[1], "--results", drives[2],
                 "--tools", os.path.join(arguments.build, "dos-tools"),
                 "--program", os.path.join(arguments.build, "dos", "TUBRAN.COM"),
                 "--timeout", "300", "--cycles", str(cycles), "--", "D:\\TUBRAN.COM" + tail]
        return SecondsOf(words)


def TimeDos(arguments, cycles):
    withScan = DosRunSeconds(arguments, cycles, " /NOWR C:\\")
    withoutScan = DosRunSeconds(arguments, cycles, " /NOWR /NOMEM C:\\")
    scan = withScan - withoutScan + NO_MEMORY_WARNING_SECONDS
    print("DOS at %d cycles: run with the scan %.2f s, with /NOMEM %.2f s: the scan of 640 KB %.2f s"
          % (cycles, withScan, withoutScan, scan))


def Main():
    os.environ.setdefault("SDL_VIDEODRIVER", "dummy")
    arguments = ParseArguments()
    TimeHost(arguments)
    for cycles in arguments.cycles:
        TimeDos(arguments, cycles)
    return 0


if __name__ == "__main__":
    sys.exit(Main())
