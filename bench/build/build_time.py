#!/usr/bin/env python3
"""A clean `make test`, timed: the build's wall and processor time beside the tests', and the total
beside the 12-minute goal for a small CI machine.

The build folder is made afresh and ccache is left out, so every file really compiles. From ninja's
log it also splits the build's job time into compiling, linking and the rest, which says where a
change to the build can win, and names the slowest jobs and the slowest tests.

The tests run as `make test` runs them: as many at once as build jobs, at least four (--test-jobs).

Usage: bench/build/build_time.py [--jobs N] [--test-jobs N] [--build DIR] [--keep] [--no-tests]
                                 [-- extra cmake flags]
Run from the top of the source tree (or anywhere: the tree is found from this file).
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import time

LIMIT_SECONDS = 12 * 60
SRC = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed(argv, **kw):
    """Runs argv; answers (exit status, wall seconds, processor seconds of it and its children)."""
    cpu0, t0 = children_cpu(), time.monotonic()
    rc = subprocess.call(argv, **kw)
    return rc, time.monotonic() - t0, children_cpu() - cpu0


def ninja_split(build):
    """Summed job seconds from ninja's log: compiling, linking, the rest (web build, embedding...)."""
    split = {"compile": 0.0, "link": 0.0, "other": 0.0}
    counts = {"compile": 0, "link": 0, "other": 0}
    slowest = []
    try:
        with open(os.path.join(build, ".ninja_log")) as f:
            lines = f.read().splitlines()[1:]
    except OSError:
        return split, counts, slowest
    for line in lines:
        parts = line.split("\t")
        if len(parts) < 4:
            continue
        secs = (int(parts[1]) - int(parts[0])) / 1000
        out = parts[3]
        if out.endswith(".o") or out.endswith(".gch"):
            kind = "compile"
        elif out.endswith((".a", ".so")) or ("." not in os.path.basename(out) and "CMakeFiles/" not in out):
            kind = "link"
        else:
            kind = "other"
        split[kind] += secs
        counts[kind] += 1
        slowest.append((secs, out))
    slowest.sort(reverse=True)
    return split, counts, slowest[:8]


def slowest_tests(build, n=8):
    """The longest tests of the run, from ctest's record of their times."""
    out = []
    try:
        with open(os.path.join(build, "Testing", "Temporary", "CTestCostData.txt")) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3:
                    out.append((float(parts[2]), parts[0]))
    except (OSError, ValueError):
        return []
    out.sort(reverse=True)
    return out[:n]


def loadavg():
    try:
        return os.getloadavg()[0]
    except OSError:
        return float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--test-jobs", type=int, default=0, help="tests run at once (default: --jobs, at least 4)")
    ap.add_argument("--build", default=os.path.join(SRC, "build-time"))
    ap.add_argument("--keep", action="store_true", help="reuse the build folder instead of starting afresh")
    ap.add_argument("--no-tests", action="store_true")
    ap.add_argument("cmake_flags", nargs="*")
    a = ap.parse_args()
    test_jobs = a.test_jobs or max(4, a.jobs)

    build = os.path.realpath(a.build)
    if not a.keep and os.path.exists(build):
        shutil.rmtree(build)
    env = dict(os.environ, CCACHE_DISABLE="1")
    flags = ["-DKYV_CCACHE=OFF", *a.cmake_flags]
    load0 = loadavg()
    print(f"clean build and tests of {SRC} in {build}, {a.jobs} jobs, {test_jobs} tests at once, ccache off, "
          f"load average {load0:.1f}",
          flush=True)

    rc, conf_wall, conf_cpu = timed(["cmake", "-S", SRC, "-B", build, "-G", "Ninja", *flags], env=env,
                                    stdout=subprocess.DEVNULL)
    if rc != 0:
        print("configure failed")
        return 1
    rc, build_wall, build_cpu = timed(["cmake", "--build", build, "-j", str(a.jobs)], env=env)
    if rc != 0:
        print("build failed")
        return 1
    load1 = loadavg()
    test_wall = test_cpu = 0.0
    if not a.no_tests:
        rc, test_wall, test_cpu = timed(["ctest", "--output-on-failure", "-j", str(test_jobs)], cwd=build, env=env)
    load2 = loadavg()

    split, counts, slowest = ninja_split(build)
    total = conf_wall + build_wall + test_wall
    print()
    print(f"configure: wall {conf_wall:7.1f} s, processor {conf_cpu:7.1f} s")
    print(f"build:     wall {build_wall:7.1f} s, processor {build_cpu:7.1f} s ({build_cpu / 60:.1f} min)"
          f"   load average at its end {load1:.1f}")
    print(f"  job time from ninja's log: compiling {split['compile']:.0f} s ({counts['compile']} jobs), "
          f"linking {split['link']:.0f} s ({counts['link']} jobs), other {split['other']:.0f} s ({counts['other']} jobs)")
    for secs, out in slowest:
        print(f"    {secs:6.1f} s  {out}")
    if not a.no_tests:
        print(f"tests:     wall {test_wall:7.1f} s, processor {test_cpu:7.1f} s ({'passed' if rc == 0 else 'FAILED'})"
              f"   load average at their end {load2:.1f}")
        for secs, name in slowest_tests(build):
            print(f"    {secs:6.1f} s  {name}")
    print(f"total wall {total:.0f} s ({total / 60:.1f} min); limit {LIMIT_SECONDS} s on 2 cores; "
          f"ratio {total / LIMIT_SECONDS:.2f}")
    return 0 if rc == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
