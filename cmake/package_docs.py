#!/usr/bin/env python3
"""Build-time documents for the packages, made from the files in the tree.

    package_docs.py gzip SRC DST
    package_docs.py debian-changelog CHANGELOG.md DST --source NAME --maintainer "NAME <MAIL>"
    package_docs.py debian-copyright LICENSE DST --name NAME
    package_docs.py crlf SRC DST
    package_docs.py man-html PAGE DST --mandoc MANDOC
"""
import argparse
import datetime
import email.utils
import gzip
import re
import subprocess
import sys


def write_gzip(data, dst):
    # Level 9, no file name and no time stamp, as Debian wants them: the same
    # input always gives the same bytes.
    with open(dst, "wb") as out:
        out.write(gzip.compress(data, compresslevel=9, mtime=0))


def with_crlf(text):
    lines = text.replace("\r\n", "\n").split("\n")
    if lines[-1] == "":
        lines.pop()
    return "".join(line + "\r\n" for line in lines)


def debian_changelog(text, path, source, maintainer):
    """Every "## VERSION - YYYY-MM-DD" section as one Debian changelog entry:
    "- " items become "* " items, their indented lines follow them."""
    entries = []
    changes = None
    for number, line in enumerate(text.splitlines(), 1):
        heading = re.fullmatch(r"## (\S+) - (\d{4})-(\d{2})-(\d{2})", line)
        if heading:
            version, year, month, day = heading.groups()
            date = datetime.datetime(int(year), int(month), int(day), tzinfo=datetime.timezone.utc)
            changes = []
            entries.append((version, date, changes))
        elif line.startswith("## "):
            sys.exit(f"{path}:{number}: a heading must read '## VERSION - YYYY-MM-DD'")
        elif changes is None:
            continue  # the title and what precedes the first version
        elif line.startswith("- "):
            changes.append("  * " + line[2:])
        elif line.startswith("  ") and line.strip():
            changes.append("    " + line.strip())
        elif line.strip():
            changes.append("  " + line)
        else:
            changes.append("")
        if changes and len(changes[-1]) > 80:
            sys.exit(f"{path}:{number}: longer than a Debian changelog line may be (80)")
    if not entries:
        sys.exit(f"{path}: no '## VERSION - YYYY-MM-DD' section")
    out = []
    for version, date, changes in entries:
        while changes and not changes[0]:
            changes.pop(0)
        while changes and not changes[-1]:
            changes.pop()
        if not changes:
            sys.exit(f"{path}: version {version} lists no changes")
        out += [f"{source} ({version}) unstable; urgency=medium", ""] + changes
        out += ["", f" -- {maintainer}  {email.utils.format_datetime(date)}", ""]
    return "\n".join(out[:-1]) + "\n"


def debian_copyright(text, path, name):
    """The machine-readable copyright file: one paragraph for every file, the
    notice's holder, and the licence text folded as the format wants it."""
    lines = text.rstrip("\n").splitlines()
    notice = next((i for i, line in enumerate(lines) if line.startswith("Copyright (c) ")), None)
    if notice is None or lines[0] != "MIT License":
        sys.exit(f"{path}: expected the MIT licence with a 'Copyright (c) ' line")
    holder = lines[notice][len("Copyright (c) "):]
    body = lines[notice + 1:]
    while body and not body[0].strip():
        body.pop(0)
    folded = [" " + line if line.strip() else " ." for line in body]
    # "Expat" is the format's name for this, the most common MIT licence text.
    return "\n".join([
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
        f"Upstream-Name: {name}",
        "",
        "Files: *",
        f"Copyright: {holder}",
        "License: Expat",
        "",
        "License: Expat",
    ] + folded) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["gzip", "debian-changelog", "debian-copyright", "crlf", "man-html"])
    parser.add_argument("src")
    parser.add_argument("dst")
    parser.add_argument("--source")
    parser.add_argument("--maintainer")
    parser.add_argument("--name")
    parser.add_argument("--mandoc")
    args = parser.parse_args()
    if args.what == "gzip":
        with open(args.src, "rb") as f:
            write_gzip(f.read(), args.dst)
        return
    if args.what == "man-html":
        # -Werror: only errors fail the build; tools/check-packages.sh lints
        # the pages for warnings too.
        result = subprocess.run([args.mandoc, "-Thtml", "-Werror", args.src], capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit(f"{args.src}: mandoc failed with status {result.returncode}: {result.stderr}")
        text = result.stdout
    else:
        with open(args.src, encoding="utf-8") as f:
            text = f.read()
    if args.what == "debian-changelog":
        write_gzip(debian_changelog(text, args.src, args.source, args.maintainer).encode(), args.dst)
        return
    if args.what == "debian-copyright":
        text = debian_copyright(text, args.src, args.name)
    else:
        text = with_crlf(text)
    with open(args.dst, "w", encoding="utf-8", newline="") as f:
        f.write(text)


if __name__ == "__main__":
    main()
