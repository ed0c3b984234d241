#!/usr/bin/env python3
"""Every source file and header compiles on its own, without the precompiled header.

With KYV_PRECOMPILED_HEADERS the build force-includes a precompiled header (the standard
library, JSON, fmt, GoogleTest) into every file, so a file that forgets an #include still builds
there and breaks elsewhere. This check compiles each header of the tree alone, through a one-line file that
includes it, and, in a build that uses the precompiled header, each .cpp of the build (syntax
only) with the build's own flags minus that header; a build without it has compiled them so
already. A file that passed is checked again only when its flags or the contents of what it
includes (outside the system folders) change; the record is kept in <build dir>/includes-check.json.

Usage: check_includes.py <source dir> <build dir> [jobs]
"""
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

FOLDERS = ("common", "platform", "todo", "core", "testing", "bench", "web")
MAX_ERROR_LINES = 12


def strip_pch(args, source):
    """The compile command of `source` without output, dependency and precompiled-header flags."""
    out = []
    skip = 0
    for i, a in enumerate(args):
        if skip:
            skip -= 1
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = 1
        elif a == "-include" and i + 1 < len(args) and "cmake_pch" in args[i + 1]:
            skip = 1
        elif a in ("-c", "-MD", "-MMD", "-Winvalid-pch") or a == source:
            continue
        else:
            out.append(a)
    return out


def tracked_headers(src):
    try:
        files = subprocess.run(["git", "-C", src, "ls-files", "--cached", "--others", "--exclude-standard",
                                "--", *FOLDERS], capture_output=True, text=True, check=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        files = [os.path.relpath(os.path.join(d, f), src) for top in FOLDERS
                 for d, _, names in os.walk(os.path.join(src, top)) if "node_modules" not in d for f in names]
    return sorted(f for f in files if f.endswith(".h") and not f.startswith("web/node_modules/"))


def first_include(path):
    """The name the first #include line of a file names."""
    with open(path) as f:
        for line in f:
            m = re.match(r'\s*#\s*include\s*[<"]([^>"]+)[>"]', line)
            if m:
                return m.group(1)
    return None


def fingerprint(argv, stdin, deps):
    """A digest of the command and of the current contents of the files it read; None if one is gone."""
    h = hashlib.sha256(json.dumps([argv, stdin]).encode())
    for d in deps:
        try:
            with open(d, "rb") as f:
                h.update(d.encode() + b"\0" + hashlib.sha256(f.read()).digest())
        except OSError:
            return None
    return h.hexdigest()


def read_deps(depfile):
    """The files a make-style dependency file lists."""
    try:
        with open(depfile) as f:
            text = f.read().replace("\\\n", " ")
    except OSError:
        return []
    return sorted(set(text.split(":", 1)[1].split())) if ":" in text else []


def run(job, passed, depdir):
    rel, cwd, argv, stdin = job
    old = passed.get(rel)
    if old and fingerprint(argv, stdin, old["deps"]) == old["key"]:
        return rel, None, old
    depfile = os.path.join(depdir, hashlib.sha256(rel.encode()).hexdigest()[:16] + ".d")
    p = subprocess.run(argv + ["-MMD", "-MF", depfile, "-MT", "x"], cwd=cwd, input=stdin, capture_output=True,
                       text=True)
    if p.returncode == 0:
        deps = [os.path.realpath(os.path.join(cwd, d)) for d in read_deps(depfile)]
        return rel, None, {"deps": deps, "key": fingerprint(argv, stdin, deps)}
    lines = [l for l in p.stderr.splitlines() if l.strip()]
    return rel, lines[:MAX_ERROR_LINES] + (["..."] if len(lines) > MAX_ERROR_LINES else []), None


def main():
    src, build = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    jobs = int(sys.argv[3]) if len(sys.argv) > 3 else (os.cpu_count() or 2)
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)

    by_file = {}
    uses_pch = False
    for e in entries:
        path = os.path.realpath(os.path.join(e["directory"], e["file"]))
        if not path.startswith(src + os.sep) or path.startswith(build + os.sep) or not path.endswith(".cpp"):
            continue
        args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        stripped = strip_pch(args, e["file"])
        uses_pch = uses_pch or any("cmake_pch" in a for a in args)
        by_file[path] = (e["directory"], stripped)

    work = []
    if uses_pch:
        for path, (cwd, args) in sorted(by_file.items()):
            work.append((os.path.relpath(path, src), cwd, args + ["-fsyntax-only", path], None))

    # A header that a .cpp of the build includes first is checked with that .cpp (its own, or e.g.
    # its test). Another header takes the flags of its own .cpp, else of a .cpp in its folder or the
    # nearest one above.
    included_first = {first_include(path) for path in by_file}
    for rel in tracked_headers(src):
        path = os.path.join(src, rel)
        stem = os.path.splitext(path)[0] + ".cpp"
        if rel in included_first:
            continue
        flags = by_file.get(stem)
        folder = os.path.dirname(path)
        while flags is None and folder.startswith(src):
            flags = next((v for k, v in sorted(by_file.items()) if os.path.dirname(k) == folder), None)
            folder = os.path.dirname(folder)
        if flags is None:
            flags = next(iter(sorted(by_file.items())))[1]
        cwd, args = flags
        work.append((rel, cwd, [*args, "-fsyntax-only", "-x", "c++", "-"], f'#include "{path}"\n'))

    record_path = os.path.join(build, "includes-check.json")
    depdir = os.path.join(build, "includes-check")
    os.makedirs(depdir, exist_ok=True)
    try:
        with open(record_path) as f:
            passed = json.load(f)
    except (OSError, ValueError):
        passed = {}
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(lambda job: run(job, passed, depdir), work))
    with open(record_path + ".tmp", "w") as f:
        json.dump({rel: rec for rel, _, rec in results if rec}, f)
    os.replace(record_path + ".tmp", record_path)
    failures = [(rel, lines) for rel, lines, _ in results if lines is not None]
    if not failures:
        print(f"{len(work)} files compile on their own")
        return 0
    for rel, lines in failures:
        print(f"{rel} does not compile on its own (without the precompiled header).")
        print("  Fix: add the #include lines for what it uses (e.g. <vector>, <string>, \"common/json.h\");")
        print("  do not rely on the precompiled header or on another header that happens to include them.")
        for l in lines:
            print("    " + l)
    print(f"{len(failures)} of {len(work)} files do not compile on their own")
    return 1


if __name__ == "__main__":
    sys.exit(main())
