#!/usr/bin/env python3
"""What a new reader of README.md meets first: the start section opens the page and says how to
connect a model server of your own and what needs an account; the list of what the program does
not do states it as it is, with no "yet".
Usage: check_readme.py <README.md>; prints each fault and exits 1 when there is one.
"""
import re
import sys


def sections(text: str):
    """The "## " sections in order: (heading, body)."""
    parts = re.split(r"^## (.+)$", text, flags=re.M)
    return [(parts[i].strip(), parts[i + 1]) for i in range(1, len(parts), 2)]


def faults(text: str):
    found = sections(text)
    if not found:
        return ["no sections"]
    out = []
    heading, start = found[0]
    if heading != "Start":
        out.append(f'the first section is "{heading}", not "Start"')
    for what, pattern in [
        ("how to connect a model server on this computer", r"http://(127\.0\.0\.1|localhost)[:/]"),
        ("how to connect your own key", r"own key"),
        ("what needs an account", r"(?i)needs? (a signed-in|an) account"),
        ("that the assistant needs an account even with your own key", r"(?i)assistant, even with your own key"),
    ]:
        if not re.search(pattern, start):
            out.append(f"the start section does not say {what}")
    for heading, body in found:
        if heading.lower().startswith("what it does not do"):
            if re.search(r"\byet\b", heading + body):
                out.append(f'"{heading}" says "yet"')
            break
    else:
        out.append('no "What it does not do" section')
    return out


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        problems = faults(f.read())
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)
