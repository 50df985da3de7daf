#!/usr/bin/env python3
"""Runs clang-tidy over the tree's sources in a compile database, remembering the clean ones.

    tidy_files.py BUILD_DIR [--record] [FILE...]

Checks every source of the tree in BUILD_DIR/compile_commands.json (or only the FILEs given)
and exits non-zero if any file
has a finding or does not compile. clang-tidy costs about a
minute of CPU per file, so a file found clean is remembered by a key made of everything that
decides its result: the clang-tidy version, .clang-tidy, the file's compile command and its
preprocessed text (so every header it includes, the system's as well). A file whose key is
remembered is not checked again. The keys live in NUVEX_TIDY_CACHE (default
~/.cache/nuvex-tidy), one empty file each; keys unused for 30 days are dropped. The keys of the
tree as committed are kept in scripts/tidy_clean as well, so that a fresh machine with the same
packages checks only the files changed since they were written: --record (a whole-tree run)
writes that file afresh once every file is clean.

Before checking, the build folder's precompiled headers are built if its commands use them
(and only if some file needs checking). NUVEX_JOBS caps the parallelism.
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The tree's own C++ folders; generated sources in the build folder are not checked.
OWN_SOURCES = re.compile(r"^(apps|foundation|tooling|testing|bench)/")
CACHE_DAYS = 30
# The keys of the files found clean when the tree was last recorded, one "KEY PATH" a line.
RECORDED = ROOT / "scripts" / "tidy_clean"


def recorded_keys():
    lines = RECORDED.read_text().splitlines() if RECORDED.exists() else []
    return {line.split()[0] for line in lines if line.strip() and not line.startswith("#")}


def record(keys):
    lines = ["# Written by `bash scripts/tidy --record`: the keys of the files clang-tidy found clean",
             "# (scripts/tidy_files.py), so that a fresh machine need not check them again."]
    lines += ["%s %s" % (key, path) for path, key in sorted(keys.items())]
    RECORDED.write_text("\n".join(lines) + "\n")


def own_entries(database, wanted):
    """The database's entries for the tree's sources (or for the wanted files), one per file."""
    entries = {}
    for entry in json.loads(database.read_text()):
        path = Path(entry["directory"], entry["file"]).resolve()
        try:
            relative = path.relative_to(ROOT).as_posix()
        except ValueError:
            continue
        if wanted is not None:
            if path in wanted:
                entries[relative] = entry
        elif OWN_SOURCES.match(relative):
            entries[relative] = entry
    return entries


def arguments(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def preprocess_arguments(args):
    """The compile command as a preprocessor run: a precompiled header gives way to the text header
    it is made from, so that this needs no build and sees every header's text."""
    out = []
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "-o":
            i += 2
            continue
        if arg == "-c":
            out.append("-E")
        elif arg == "-Xclang" and i + 3 < len(args) and args[i + 1] == "-include-pch":
            # -Xclang -include-pch -Xclang FILE.pch; the -Xclang -include of the text header
            # that follows stays (written so, the driver would swap the .pch beside it back in).
            i += 4
            continue
        else:
            out.append(arg)
        i += 1
    return out


def precompiled_headers(entries):
    """The precompiled headers the commands read (the word after -include-pch)."""
    headers = set()
    for entry in entries.values():
        args = arguments(entry)
        headers |= {args[i + 2] for i, arg in enumerate(args[:-2]) if arg == "-include-pch"}
    return sorted(headers)


def key_of(entry, common):
    """The key of one file's result, or None if it does not preprocess (clang-tidy then says why)."""
    args = arguments(entry)
    run = subprocess.run(preprocess_arguments(args), cwd=entry["directory"], capture_output=True)
    if run.returncode != 0:
        return None
    root = str(ROOT).encode()
    digest = hashlib.sha256(common)
    # Paths inside the tree are written relative to it, so that another clone shares the keys.
    digest.update(" ".join(a for a in args).encode().replace(root, b""))
    digest.update(b"\0")
    digest.update(run.stdout.replace(root, b""))
    return digest.hexdigest()


def check(path, build):
    run = subprocess.run(["clang-tidy-19", "-p", str(build), "--quiet", str(ROOT / path)],
                         capture_output=True, text=True)
    # clang-tidy writes "N warnings generated." to stderr for every file; only findings matter.
    noise = re.compile(r"^\d+ warnings? (and \d+ errors? )?generated\.$")
    stderr = "\n".join(line for line in run.stderr.splitlines() if not noise.match(line))
    return run.returncode, run.stdout + stderr


def main():
    args = sys.argv[1:]
    recording = "--record" in args
    args = [arg for arg in args if arg != "--record"]
    if not args or (recording and len(args) > 1):
        sys.exit("usage: tidy_files.py BUILD_DIR [--record | FILE...]")
    build = Path(args[0]).resolve()
    wanted = {Path(f).resolve() for f in args[1:]} or None
    entries = own_entries(build / "compile_commands.json", wanted)
    if wanted is not None and len(entries) != len(wanted):
        sys.exit("tidy: some files given are not in %s/compile_commands.json" % build)
    # The cores this process may run on (taskset, a container), not every core of the machine.
    jobs = int(os.environ.get("NUVEX_JOBS") or len(os.sched_getaffinity(0)))
    cache = Path(os.environ.get("NUVEX_TIDY_CACHE") or Path.home() / ".cache" / "nuvex-tidy")
    cache.mkdir(parents=True, exist_ok=True)

    version = subprocess.run(["clang-tidy-19", "--version"], capture_output=True).stdout
    common = version + b"\0" + (ROOT / ".clang-tidy").read_bytes() + b"\0"
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        keys = dict(zip(entries, pool.map(lambda e: key_of(e, common), entries.values())))
    recorded = recorded_keys()
    to_check = []
    for path, key in sorted(keys.items()):
        if key is not None and ((cache / key).exists() or key in recorded):
            (cache / key).touch()
        else:
            to_check.append(path)
    print("tidy: %d files, %d remembered clean, %d to check"
          % (len(entries), len(entries) - len(to_check), len(to_check)), flush=True)

    headers = precompiled_headers(entries)
    if to_check and headers:
        # Ninja builds a file named as a target, and only what it needs.
        targets = [os.path.relpath(header, build) for header in headers]
        subprocess.run(["cmake", "--build", str(build), "-j", str(jobs), "--target", *targets],
                       check=True, stdout=subprocess.DEVNULL)

    failed = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for path, (code, output) in zip(to_check, pool.map(lambda p: check(p, build), to_check)):
            if output.strip():
                print(output.rstrip(), flush=True)
            if code != 0:
                failed.append(path)
            elif keys[path] is not None:
                (cache / keys[path]).touch()

    old = time.time() - CACHE_DAYS * 86400
    for entry in cache.iterdir():
        if entry.stat().st_mtime < old:
            entry.unlink(missing_ok=True)
    if failed:
        print("tidy: findings in %d files: %s" % (len(failed), " ".join(failed)), file=sys.stderr)
        return 1
    if recording:
        if None in keys.values():
            sys.exit("tidy: a file did not preprocess; nothing recorded")
        record(keys)
        print("tidy: %d keys written to %s" % (len(keys), RECORDED.relative_to(ROOT)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
