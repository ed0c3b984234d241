#!/usr/bin/env python3
"""The tests of a built tree at twice the build jobs (`make test`'s parallelism on two cores) beside
the build jobs alone, alternated run by run, with the wall time, the processor time and the ratio.

Tests mostly wait on what they start, so more at once than there are cores finishes sooner for the
same processor time; this shows by how much on the machine at hand. Pin it to the cores to model
(`taskset -c 0,1`); CTest's own record of the tests' times orders both alike after the first run.

Usage: bench/build/test_jobs.py [--build DIR] [--jobs N] [--rounds N] [-R regex]
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

SRC = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))


def run(build, jobs, regex):
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    argv = ["ctest", "-j", str(jobs)] + (["-R", regex] if regex else [])
    rc = subprocess.call(argv, cwd=build, stdout=subprocess.DEVNULL)
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
    return rc, time.monotonic() - t0, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SRC, "build"))
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("-R", dest="regex", default="")
    a = ap.parse_args()
    walls = {a.jobs: [], 2 * a.jobs: []}
    for i in range(a.rounds):
        for jobs in (a.jobs, 2 * a.jobs) if i % 2 == 0 else (2 * a.jobs, a.jobs):
            load = os.getloadavg()[0]
            rc, wall, cpu = run(a.build, jobs, a.regex)
            print(f"-j{jobs}: wall {wall:6.1f} s, processor {cpu:6.1f} s, load {load:.1f}"
                  f"{'' if rc == 0 else '  (a test FAILED)'}", flush=True)
            if rc != 0:
                return 1
            walls[jobs].append(wall)
    base, more = statistics.median(walls[a.jobs]), statistics.median(walls[2 * a.jobs])
    print(f"median wall: -j{2 * a.jobs} {more:.1f} s beside -j{a.jobs} {base:.1f} s, ratio {more / base:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
