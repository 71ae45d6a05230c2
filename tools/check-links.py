#!/usr/bin/env python3
"""Every link of README.md and docs/*.md that points into the tree leads to a
file that is there, and every #anchor to a heading of that file; every page
of docs/ is reached from README.md by following those links.

    check-links.py [ROOT]

Links to other sites are not followed (the tests run without a network).
Prints each dead link and ends with 'N passed, N failed'; status 1 on any."""
import os
import re
import sys

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
CODE = re.compile(r"```.*?```", re.S)
INLINE = re.compile(r"`[^`\n]*`")


def anchors(path):
    """The anchors a page's headings get: lower case, punctuation dropped,
    blanks to hyphens, a repeat numbered."""
    seen = {}
    out = set()
    with open(path, encoding="utf-8") as f:
        text = CODE.sub("", f.read())
    for line in text.splitlines():
        m = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        slug = re.sub(r"[^\w\- ]", "", m.group(1).lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else f"{slug}-{n}")
    return out


def pages(root):
    yield os.path.join(root, "README.md")
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        for name in sorted(os.listdir(docs)):
            if name.endswith(".md"):
                yield os.path.join(docs, name)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    passed = failed = 0
    linked = {}  # page -> the pages it links to
    for page in pages(root):
        linked[page] = set()
        with open(page, encoding="utf-8") as f:
            text = INLINE.sub("", CODE.sub("", f.read()))
        for target in LINK.findall(text):
            if re.match(r"[a-z][a-z0-9+.-]*:", target):
                continue
            path, _, anchor = target.partition("#")
            where = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            problem = None
            if not os.path.exists(where):
                problem = "no such file"
            elif anchor and where.endswith(".md") and anchor not in anchors(where):
                problem = "no such heading"
            if problem:
                failed += 1
                print(f"{os.path.relpath(page, root)}: {target}: {problem}")
            else:
                passed += 1
                if where.endswith(".md"):
                    linked[page].add(where)
    reached = set()
    todo = [os.path.join(root, "README.md")]
    while todo:
        page = todo.pop()
        if page not in reached:
            reached.add(page)
            todo += linked.get(page, ())
    for page in linked:
        if page in reached:
            passed += 1
        else:
            failed += 1
            print(f"{os.path.relpath(page, root)}: not reached from README.md")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
