#!/usr/bin/env python3
"""Applies small mutations of the code one at a time, builds, runs the tests
that should catch each, and prints which were killed and which survived.

    tools/mutate.py [--list tools/mutations.json] [--build build/test] [-k TEXT] [--all] [--markdown]
    tools/mutate.py --restore

Each mutation of the list names a file, a pattern that must occur exactly
once in it, its replacement, and the tests to run:
  "ctest": a ctest -R regular expression (the unit tests by gtest name);
  "e2e": [DRIVER, PROGRAM, FILTER], run as tests/e2e/DRIVER --binary
         BUILD/PROGRAM -k FILTER;
  "python": a pytest -k expression for tests/python.
An entry with "waits" names what it waits for (tests on another branch):
it is listed, not run, unless --all. An entry with "equivalent" says why
the mutation changes nothing that a user or a caller sees: it is run all
the same, and counted equivalent where it survives (killed where a test
notices after all: then the reason is wrong).

The file is changed in place and put back afterwards, also on Ctrl-C or an
error; its original is kept in FILE.mutate-orig until then, and --restore
puts back any left by a run that was killed. The subset is run once on the
unchanged tree first: a mutation is killed only by tests that passed
without it. Not for CI: each mutation rebuilds.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BACKUP = ".mutate-orig"


def restore_all():
    restored = []
    for directory, _, files in os.walk(ROOT):
        if "/build" in directory or "/.git" in directory:
            continue
        for name in files:
            if name.endswith(BACKUP):
                path = os.path.join(directory, name)
                os.replace(path, path[:-len(BACKUP)])
                restored.append(os.path.relpath(path[:-len(BACKUP)], ROOT))
    return restored


def python_of(build):
    """The interpreter the module was built for, as ctest runs it."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("Python_EXECUTABLE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return sys.executable


def command_of(m, build):
    if "ctest" in m:
        return ["ctest", "--test-dir", build, "-R", m["ctest"], "--output-on-failure"]
    if "e2e" in m:
        driver, program, k = m["e2e"]
        return [sys.executable, os.path.join(ROOT, "tests", "e2e", driver), "--binary",
                os.path.join(build, program), "-k", k]
    if "python" in m:
        return [python_of(build), os.path.join(ROOT, "tests", "python", "run.py"), os.path.join(build, "python"),
                build, "-k", m["python"]]
    raise ValueError(f"{m['id']}: no ctest, e2e or python")


def outcome(command):
    """'pass', 'fail' or 'none' (no test ran, or every one was skipped), and
    the tail of the output."""
    result = subprocess.run(command, cwd=ROOT, capture_output=True, text=True, timeout=1800)
    text = result.stdout + result.stderr
    tail = "\n".join(text.strip().splitlines()[-5:])
    ran = None
    counts = re.search(r"(\d+) passed, (\d+) failed, (\d+) skipped", text)  # the e2e drivers
    if counts:
        ran = int(counts.group(1)) + int(counts.group(2))
    elif command[0] == "ctest":
        total = re.search(r"tests failed out of (\d+)", text)
        skipped = len(re.findall(r"\*\*\*Skipped|Not Run", text))
        ran = int(total.group(1)) - skipped if total else 0
    else:  # pytest's last line: "== 3 passed, 1 skipped in 0.5s =="
        last = text.strip().splitlines()[-1] if text.strip() else ""
        ran = sum(int(n) for n in re.findall(r"(\d+) (?:passed|failed|error)", last))
    if not ran:
        return "none", tail
    return ("pass" if result.returncode == 0 else "fail"), tail


def build(build_dir):
    result = subprocess.run(["cmake", "--build", build_dir, "-j", "4"], cwd=ROOT, capture_output=True, text=True)
    return result.returncode == 0, "\n".join((result.stdout + result.stderr).strip().splitlines()[-5:])


def apply(m):
    path = os.path.join(ROOT, m["file"])
    with open(path) as f:
        text = f.read()
    found = text.count(m["pattern"])
    if found != 1:
        return None, f"pattern found {found} times"
    shutil.copy2(path, path + BACKUP)
    with open(path, "w") as f:
        f.write(text.replace(m["pattern"], m["replacement"]))
    return path, None


def put_back(path):
    if path and os.path.exists(path + BACKUP):
        os.replace(path + BACKUP, path)
        # The restored file must rebuild: older than the objects of the mutant.
        now = time.time()
        os.utime(path, (now, now))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", default=os.path.join(ROOT, "tools", "mutations.json"))
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "test"))
    parser.add_argument("-k", default="", help="only the mutations whose id contains this")
    parser.add_argument("--all", action="store_true", help="also those that wait for tests elsewhere")
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    parser.add_argument("--restore", action="store_true", help="put back files a killed run left mutated")
    args = parser.parse_args()
    if args.restore:
        for path in restore_all():
            print(f"restored {path}")
        return 0
    left = restore_all()
    if left:
        print(f"restored first, left by a killed run: {', '.join(left)}")
    with open(args.list) as f:
        mutations = [m for m in json.load(f) if args.k in m["id"]]

    # Ctrl-C and SIGTERM end the run through the finally below.
    def stop(number, _frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)

    baseline = {}
    rows = []
    ok, why = build(args.build)
    if not ok:
        print(f"the unchanged tree does not build:\n{why}")
        return 1
    # Every baseline on the unchanged build, before any mutation.
    for m in mutations:
        if not m.get("waits") or args.all:
            key = tuple(command_of(m, args.build))
            if key not in baseline:
                baseline[key] = outcome(list(key))
    path = None
    try:
        for m in mutations:
            if m.get("waits") and not args.all:
                rows.append((m, "waits", m["waits"]))
                print(f"waits    {m['id']}: {m['waits']}", flush=True)
                continue
            command = command_of(m, args.build)
            key = tuple(command)
            if baseline[key][0] != "pass":
                rows.append((m, "no baseline", f"the tests {baseline[key][0]} unchanged: {baseline[key][1]}"))
                print(f"no base  {m['id']}: {baseline[key][1]}", flush=True)
                continue
            path, error = apply(m)
            if error:
                rows.append((m, "stale", error))
                print(f"stale    {m['id']}: {error}", flush=True)
                continue
            ok, why = build(args.build)
            if not ok:
                result, detail = "no build", why
            else:
                state, detail = outcome(command)
                result = {"fail": "killed", "pass": "SURVIVED", "none": "not run"}[state]
                if result == "SURVIVED" and m.get("equivalent"):
                    result = "equivalent"
            put_back(path)
            path = None
            rows.append((m, result, detail))
            print(f"{result:8} {m['id']}", flush=True)
    except KeyboardInterrupt:
        print("interrupted")
        return 130
    finally:
        put_back(path)
        build(args.build)
    killed = sum(r[1] == "killed" for r in rows)
    survived = sum(r[1] == "SURVIVED" for r in rows)
    equivalent = sum(r[1] == "equivalent" for r in rows)
    print(f"{killed} killed, {survived} survived, {equivalent} equivalent, "
          f"{len(rows) - killed - survived - equivalent} other, of {len(rows)}")
    if args.markdown:
        print("\n| mutation | place | what it changes | file | tests run | result |\n|---|---|---|---|---|---|")
        for m, result, detail in rows:
            note = f" ({detail})" if result in ("waits", "stale", "no baseline", "not run") else ""
            if result == "equivalent":
                note = f": {m['equivalent']}"
            elif result == "SURVIVED" and m.get("survives"):
                note = f": {m['survives']}"
            tests = (f"ctest -R `{m['ctest']}`" if "ctest" in m else
                     f"{m['e2e'][0]} -k `{m['e2e'][2]}`" if "e2e" in m else f"pytest -k `{m['python']}`")
            print(f"| {m['id']} | {m['place']} | {m.get('note', '')} | {m['file']} | {tests} | {result}{note} |")
    return 1 if survived else 0


if __name__ == "__main__":
    sys.exit(main())
