#!/usr/bin/env python3
"""Very long request lines that are not JSON, refused by nuvex-debug-headless, side by side
with Python's json module refusing the same text.

    python3 headless_refusal.py <path to nuvex-debug-headless> [--mb 100] [--rounds 3]

The host is started once and warmed up with a small request. For each shape of line, each
round times on the wall clock the line written to the host's standard input until its error
answer has been read back; right after, the reference: json.loads of the same line until it
raises. Prints every round, the medians and the ratio host / Python (the goal for the
unterminated string is at most 3x); never fails on a time.
"""

import argparse
import json
import os
import statistics
import subprocess
import time

from headless_checksum import round_trip


def shapes(size):
    """(name, line) for each shape of refused line, each about `size` bytes long."""
    head = b'{"id": 2, "cmd": "update_platform", "args": {"s": "'
    yield "unterminated string", head + b"a" * (size - len(head)) + b"\n"
    yield "string ending in a bad escape", head + b"a" * (size - len(head)) + b'\\x"}}\n'
    byte_list = b'{"id": 3, "cmd": "compute_checksum", "args": {"bytes": ['
    count = (size - len(byte_list)) // 4
    yield ("byte list ending in a bad token",
           byte_list + b"255," * count + b'x], "kind": "crc16-modbus"}}\n')
    count = size // 5
    yield "array of literals ending in a bad one", b"[" + b"true," * count + b"tru]\n"
    count = size // 9
    yield "array of numbers without the closing bracket", b"[" + b"1.25e-3, " * count + b"\n"


def python_refusal(line):
    try:
        json.loads(line)
    except ValueError:
        return
    raise SystemExit("Python's json accepted the line")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("--mb", type=float, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()

    environment = dict(os.environ, NUVEX_LOG="")
    host = subprocess.Popen([options.host], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=environment, bufsize=0)
    try:
        _, warm = round_trip(host, b'{"id": 1, "cmd": "update_platform"}\n')
        if json.loads(warm).get("ok") is None:
            raise SystemExit("unexpected warm-up answer: %r" % warm[:200])
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
        for name, line in shapes(int(options.mb * 1e6)):
            print("%s, %.1f MB:" % (name, len(line) / 1e6))
            hosts, references = [], []
            for n in range(1, options.rounds + 1):
                elapsed, answer = round_trip(host, line)
                value = json.loads(answer)
                if value.get("id", 0) is not None or "err" not in value:
                    raise SystemExit("unexpected answer: %r" % answer[:300])
                started = time.perf_counter()
                python_refusal(line)
                reference = time.perf_counter() - started
                hosts.append(elapsed)
                references.append(reference)
                print("  round %d: host %.3f s, Python json %.3f s, host/Python %.2fx"
                      % (n, elapsed, reference, elapsed / reference))
            host_median = statistics.median(hosts)
            reference_median = statistics.median(references)
            print("  median: host %.3f s, Python json %.3f s, host/Python %.2fx"
                  % (host_median, reference_median, host_median / reference_median))
            print("  answer: %s" % value["err"][:120])
    finally:
        host.stdin.close()
        host.wait(timeout=60)


if __name__ == "__main__":
    main()
