#!/usr/bin/env python3
"""The dependency rule of the source tree, checked on every #include "..." of our code.

common/ includes only common/; platform/ only common/ and platform/; the core never includes
todo/; nothing of the task manager includes todo/pro/ (only the extension, the entry point and
the program do); a package's testing/ helpers are included by tests and benchmarks only.
Usage: check_layers.py <source dir>; prints each offending line and exits 1 when there is one.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = ("*.h", "*.cpp")


def allowed(src: str, target: str):
    """None when `src` may include `target`, else the rule it breaks."""
    top = target.split("/", 1)[0]
    if top not in ("common", "platform", "core", "todo", "testing", "bench"):
        return None  # generated headers and the like
    is_test = src.endswith("_test.cpp") or "/testing/" in src or src.startswith(("testing/", "bench/"))
    if "/testing/" in target or top == "testing":
        return None if is_test else "test helpers are for tests and benchmarks only"
    if src.startswith("common/") and top != "common":
        return "common/ includes only common/"
    if src.startswith("platform/") and top not in ("common", "platform"):
        return "platform/ includes only common/ and platform/"
    if src.startswith("core/") and top == "todo":
        return "the core never includes todo/"
    if src.startswith("todo/") and target.startswith("todo/pro/"):
        if not src.startswith(("todo/pro/", "todo/entry/", "todo/main.cpp")):
            return "the task manager never includes todo/pro/"
    return None


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    problems = []
    for area in ("common", "platform", "core", "todo", "testing", "bench"):
        for pattern in SOURCES:
            for path in sorted((root / area).rglob(pattern)):
                src = path.relative_to(root).as_posix()
                for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    why = allowed(src, m.group(1))
                    if why:
                        problems.append(f"{src}:{n}: #include \"{m.group(1)}\": {why}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
