#!/usr/bin/env python3
"""compute_checksum of a large byte list through nuvex-debug-headless, side by side with
Python's own json module reading the same request line and writing the same answer line.

    python3 headless_checksum.py <path to nuvex-debug-headless> [--mib 16] [--rounds 3]

The host is started once and warmed up with a small request. Each round then times, on the
wall clock, the request line written to the host's standard input until its whole answer
line has been read back; right after, the reference: json.loads of that line and json.dumps
of the answer (the checksum itself is left out of the reference). Prints every round and the
medians; never fails on a time.
"""

import argparse
import json
import os
import statistics
import subprocess
import threading
import time


def request_line(request_id, payload):
    return ('{"id":%d,"cmd":"compute_checksum","args":{"bytes":[%s],"kind":"crc16-modbus"}}\n'
            % (request_id, ",".join(map(str, payload)))).encode()


def read_line(stream):
    # One answer line, read in large pieces (readline() of a 60 MB line is slow in Python).
    # The host answers one request at a time here, so a line ends a read.
    chunks = []
    while True:
        chunk = os.read(stream.fileno(), 1 << 20)
        if not chunk:
            raise SystemExit("the host ended before answering")
        chunks.append(chunk)
        if chunk.endswith(b"\n"):
            return b"".join(chunks)


def round_trip(host, line):
    writer = threading.Thread(target=lambda: (host.stdin.write(line), host.stdin.flush()))
    started = time.perf_counter()
    writer.start()
    answer = read_line(host.stdout)
    elapsed = time.perf_counter() - started
    writer.join()
    return elapsed, answer


def python_reference(line, checksum):
    started = time.perf_counter()
    request = json.loads(line)
    out = json.dumps({"id": request["id"], "ok": request["args"]["bytes"] + checksum},
                     separators=(",", ":"))
    elapsed = time.perf_counter() - started
    return elapsed, len(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("--mib", type=float, default=16)
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()

    size = int(options.mib * 1024 * 1024)
    payload = bytes(i * 131 % 256 for i in range(256)) * (size // 256 + 1)
    payload = payload[:size]

    environment = dict(os.environ, NUVEX_LOG="")
    host = subprocess.Popen([options.host], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=environment, bufsize=0)
    try:
        _, warm = round_trip(host, request_line(0, b"123456789"))
        if json.loads(warm).get("ok") != list(b"123456789") + [55, 75]:
            raise SystemExit("unexpected warm-up answer: %r" % warm[:200])

        print("compute_checksum of %.1f MiB (request line %.1f MB) through the headless host"
              % (size / 1048576, len(request_line(1, payload)) / 1e6))
        hosts, references = [], []
        for n in range(1, options.rounds + 1):
            line = request_line(n, payload)
            elapsed, answer = round_trip(host, line)
            value = json.loads(answer)
            if "ok" not in value or len(value["ok"]) != size + 2:
                raise SystemExit("unexpected answer: %r" % answer[:200])
            reference, _ = python_reference(line, value["ok"][-2:])
            hosts.append(elapsed)
            references.append(reference)
            print("round %d: host %.3f s, Python json %.3f s, ratio %.1fx"
                  % (n, elapsed, reference, reference / elapsed))
        host_median = statistics.median(hosts)
        reference_median = statistics.median(references)
        print("median: host %.3f s, Python json %.3f s: the host is %.1fx as fast as the reference"
              % (host_median, reference_median, reference_median / host_median))
    finally:
        host.stdin.close()
        host.wait(timeout=60)


if __name__ == "__main__":
    main()
