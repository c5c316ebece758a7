#!/usr/bin/python3
"""orvex-sim's resident memory with idle WebSocket peers.

    /usr/bin/python3 bench/idle_peers_rss.py --orvex-sim build/bin/orvex-sim --plugin build/lib/libdsqx.so [--peers 100]

Starts orvex-sim with the plug-in on a free port of 127.0.0.1, reads its VmRSS before any peer, opens
the peers at once (each reads its snapshot, then stays idle: it sends nothing of its own but answers
the server's pings, as every WebSocket client does), lets the figure
settle, reads VmRSS and VmHWM again and prints them. Peers beyond the server's peer limit are refused
with close code 1013; they are counted and reported, never left out silently. orvex-sim is stopped with
SIGTERM at the end and must exit with 0.
"""

import argparse
import asyncio
import json
import os
import sys
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "python"))
from orvex_sim import DEADLINE, OrvexSim  # noqa: E402

SETTLE = 2.0     # seconds of idleness before the figure is read
TARGET_KIB = 40 * 1024


def read_status(pid):
    """VmRSS and VmHWM of `pid`, in KiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0])
    return fields["VmRSS"], fields["VmHWM"]


async def open_peer(port):
    """One idle peer: the open connection once it has its snapshot, or the close code that refused it."""
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws", ping_interval=None, compression=None,
                                  max_size=None, open_timeout=DEADLINE)
    try:
        text = await asyncio.wait_for(ws.recv(), DEADLINE)
    except websockets.ConnectionClosed as closed:
        return None, (closed.rcvd.code, closed.rcvd.reason) if closed.rcvd else (None, "")
    first = json.loads(text)
    # The server may carry the snapshot together with what follows it in one batch.
    if first.get("kind") == "batch" and first.get("messages"):
        first = first["messages"][0]
    if first.get("kind") != "snapshot":
        raise RuntimeError(f"the first message is not a snapshot: {text[:200]}")
    return ws, None


async def measure(pid, port, count):
    results = await asyncio.gather(*(open_peer(port) for _ in range(count)))
    peers = [ws for ws, _ in results if ws is not None]
    refusals = [why for _, why in results if why is not None]
    await asyncio.sleep(SETTLE)
    rss, hwm = read_status(pid)
    await asyncio.gather(*(ws.close() for ws in peers))
    return len(peers), refusals, rss, hwm


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--orvex-sim", required=True, help="the orvex-sim executable")
    parser.add_argument("--plugin", required=True, help="libdsqx.so")
    parser.add_argument("--peers", type=int, default=100, help="idle peers to open (default 100)")
    args = parser.parse_args()

    sim = OrvexSim(args.orvex_sim, ["--max-peers", str(max(args.peers, 1)), "--extension", args.plugin])
    try:
        port = sim.listening()
        time.sleep(SETTLE)
        base_rss, _ = read_status(sim.proc.pid)
        connected, refusals, rss, hwm = asyncio.run(measure(sim.proc.pid, port, args.peers))
    finally:
        code = sim.stop()
    if code != 0:
        sys.exit(f"idle_peers_rss: orvex-sim exited with {code} on SIGTERM; its stderr:\n{sim.stderr()}")

    print(f"orvex-sim with no peer:        VmRSS {base_rss} KiB")
    print(f"peers asked for:               {args.peers}, connected {connected}, refused {len(refusals)}")
    for (code, reason) in sorted(set(refusals), key=str):
        print(f"  refused with close {code}: {reason!r} ({refusals.count((code, reason))} peers)")
    print(f"orvex-sim with {connected} idle peers: VmRSS {rss} KiB ({rss / 1024:.1f} MiB), VmHWM {hwm} KiB")
    if connected:
        print(f"per connected peer:            {(rss - base_rss) / connected:.1f} KiB")
    verdict = "met" if rss < TARGET_KIB and connected == args.peers else "NOT met"
    if connected != args.peers:
        verdict += f" (only {connected} of {args.peers} peers were admitted)"
    print(f"target under 40 MiB with {args.peers} idle peers: {verdict}")


if __name__ == "__main__":
    main()
