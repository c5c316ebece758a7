#!/usr/bin/python3
"""How long the dashboard takes to load while connections that never finish their request are open.

    /usr/bin/python3 bench/slow_requests.py --orvex-sim build/bin/orvex-sim --plugin build/lib/libdsqx.so [--slow 300]

Starts orvex-sim on a free port and loads the page as a browser would, one file after the other on
fresh connections (every file of the dashboard folder), then opens its WebSocket and reads the snapshot;
20 times with no other connection, then 20 times while --slow connections each send one byte of their
request a second (as an attacker on the network would; evicted or timed out, each is opened again).
Prints the median and the largest load time of each, and their ratios.
"""

import argparse
import pathlib
import socket
import statistics
import sys
import threading
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "testing" / "python"))
from orvex_sim import OrvexSim  # noqa: E402
from raw_peer import open_raw_peer  # noqa: E402
DASHBOARD = REPO / "peers/dashboard/public"


def request(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        received = b""
        while chunk := s.recv(65536):
            received += chunk
    if not received.startswith(b"HTTP/1.1 200 "):
        raise SystemExit(f"GET {path}: {received[:80]!r}")


def snapshot(port):
    s, received = open_raw_peer(port, receive_buffer=None, timeout=30)
    with s:
        while b'"kind":"snapshot"' not in received:
            chunk = s.recv(65536)
            if not chunk:
                raise SystemExit(f"no snapshot: {received[:80]!r}")
            received += chunk


def load(port, paths):
    start = time.monotonic()
    for path in paths:
        request(port, path)
    snapshot(port)
    return time.monotonic() - start


def trickle(port, count, stop):
    """`count` connections sending their request one byte a second; a closed one is opened again."""
    head = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Slow: ".encode() + b"s" * 4000
    slow = [None] * count
    sent = [0] * count
    while not stop.is_set():
        for i in range(count):
            try:
                if slow[i] is None:
                    slow[i] = socket.create_connection(("127.0.0.1", port), timeout=5)
                    sent[i] = 0
                slow[i].sendall(head[sent[i]:sent[i] + 1])
                sent[i] += 1
            except OSError:
                if slow[i] is not None:
                    slow[i].close()
                slow[i] = None
        stop.wait(1.0)
    for s in slow:
        if s is not None:
            s.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--orvex-sim", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--slow", type=int, default=300)
    parser.add_argument("--loads", type=int, default=20)
    args = parser.parse_args()
    sim = OrvexSim(args.orvex_sim, ["--extension", args.plugin])
    port = sim.listening()
    paths = ["/"] + sorted("/" + str(p.relative_to(DASHBOARD)) for p in DASHBOARD.rglob("*") if p.is_file())
    try:
        quiet = [load(port, paths) for _ in range(args.loads)]
        stop = threading.Event()
        attacker = threading.Thread(target=trickle, args=(port, args.slow, stop))
        attacker.start()
        time.sleep(2)  # every slow connection open and sending
        slowed = [load(port, paths) for _ in range(args.loads)]
        stop.set()
        attacker.join()
    finally:
        sim.stop()
    q50, s50 = statistics.median(quiet), statistics.median(slowed)
    print(f"files per load: {len(paths)} and the WebSocket's snapshot")
    print(f"no slow connections: median {q50 * 1000:.1f} ms, max {max(quiet) * 1000:.1f} ms")
    print(f"{args.slow} slow connections: median {s50 * 1000:.1f} ms, max {max(slowed) * 1000:.1f} ms")
    print(f"ratio: median {s50 / q50:.2f}, max {max(slowed) / max(quiet):.2f}")


if __name__ == "__main__":
    main()
