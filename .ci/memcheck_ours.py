"""Which of memcheck's reports are ours, for .ci/valgrind.

    python memcheck_ours.py XML_FILE DISTRIBUTION

XML_FILE is memcheck's --xml-file; DISTRIBUTION the installed distribution
whose shared objects are ours (the rule modules, with every support file
compiled into them). A report is ours when one of its stack frames runs in
one of those objects, whatever source file the frame's code comes from: the
interpreter's and numpy's reports are only summed up. Prints the reports
that are ours on stderr and "TOTAL OURS" on stdout: TOTAL the errors in all,
as memcheck's error summary counts them ("?" when the log ends before the
counts, as when the process died), OURS the reports that are ours.
"""

import importlib.machinery
import os
import re
import sys

ERROR = re.compile(r"<error>(.*?)</error>", re.S)
FRAME = re.compile(r"<frame>(.*?)</frame>", re.S)
FIELD = re.compile(r"<(\w+)>(.*?)</\1>", re.S)
COUNTS = re.compile(r"<errorcounts>(.*?)</errorcounts>", re.S)
COUNT = re.compile(r"<count>(\d+)</count>")
ENTITIES = (("&lt;", "<"), ("&gt;", ">"), ("&quot;", '"'), ("&apos;", "'"), ("&amp;", "&"))


def _text(value):
    for entity, char in ENTITIES:
        value = value.replace(entity, char)
    return value.strip()


def _fields(block):
    """The simple fields of a block, the first of each name."""
    out = {}
    for name, value in FIELD.findall(block):
        out.setdefault(name, _text(value))
    return out


def frames(error):
    """The frames of one report, of all its stacks, as dicts of their fields."""
    return [_fields(frame) for frame in FRAME.findall(error)]


def our_objects(distribution):
    """The real paths of the shared objects the installed distribution holds."""
    from importlib import metadata

    dist = metadata.distribution(distribution)
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    return {os.path.realpath(str(dist.locate_file(f))) for f in dist.files or () if str(f).endswith(suffixes)}


def count(xml, objects):
    """(total, ours) of memcheck's XML log: the errors in all (None when the
    log has no counts) and the reports whose stack runs in one of objects."""
    objects = {os.path.realpath(o) for o in objects}
    ours = [e for e in ERROR.findall(xml) if any(os.path.realpath(f.get("obj", "")) in objects for f in frames(e))]
    counts = COUNTS.findall(xml)
    total = sum(int(n) for n in COUNT.findall(counts[-1])) if counts else None
    return total, ours


def describe(error):
    """One report as lines of text, for the log."""
    what = re.search(r"<what>(.*?)</what>", error, re.S) or re.search(r"<kind>(.*?)</kind>", error, re.S)
    lines = [_text(what.group(1)) if what else "?"]
    for f in frames(error):
        where = "{}:{}".format(f["file"], f.get("line", "?")) if "file" in f else "in " + f.get("obj", "?")
        lines.append("   at {} {} ({})".format(f.get("ip", ""), f.get("fn", "???"), where))
    return "\n".join(lines)


def main(argv):
    xml_file, distribution = argv
    objects = our_objects(distribution)
    if not objects:
        sys.exit("memcheck_ours: the distribution {} holds no shared object".format(distribution))
    with open(xml_file, errors="replace") as f:
        total, ours = count(f.read(), objects)
    for error in ours:
        print(describe(error) + "\n", file=sys.stderr)
    print("?" if total is None else total, len(ours))


if __name__ == "__main__":
    main(sys.argv[1:])
