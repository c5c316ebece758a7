#!/usr/bin/python3
"""orvex-sim's resident memory with idle WebSocket peers.

    /usr/bin/python3 bench/idle_peers_rss.py --orvex-sim build/bin/orvex-sim --plugin build/lib/libdsqx.so [--peers 100]
        [--mosquitto /usr/sbin/mosquitto] [--no-record]

Starts orvex-sim with the plug-in on a free port of 127.0.0.1, reads its VmRSS before any peer, opens
the peers at once (each reads its snapshot, then stays idle: it sends nothing of its own but answers
the server's pings, as every WebSocket client does), lets the figure
settle, reads VmRSS and VmHWM again and prints them. Peers beyond the server's peer limit are refused
with close code 1013; they are counted and reported, never left out silently. orvex-sim is stopped with
SIGTERM at the end and must exit with 0. orvex-sim records its session as it does by default (into a
temporary folder), unless --no-record: then it runs as mosquitto does here, keeping nothing on disk.

With --mosquitto, the same is measured of Debian's mosquitto beside it: started on a free port of
127.0.0.1 with a minimal configuration in a temporary folder, the same number of idle MQTT clients
(each connected and subscribed, then silent: its keepalive is longer than the run), and its VmRSS
against orvex-sim's. The peers are opened 32 at a time, below the server's limit of pending connections.
"""

import argparse
import asyncio
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "python"))
from orvex_sim import DEADLINE, OrvexSim  # noqa: E402

SETTLE = 2.0     # seconds of idleness before the figure is read
TARGET_KIB = 40 * 1024
OPENING = 32     # peers being opened at once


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


async def open_all(opener, port, count):
    """`count` results of `opener(port)`, OPENING of them in progress at a time."""
    gate = asyncio.Semaphore(OPENING)

    async def one():
        async with gate:
            return await opener(port)
    return await asyncio.gather(*(one() for _ in range(count)))


async def measure(pid, port, count):
    results = await open_all(open_peer, port, count)
    peers = [ws for ws, _ in results if ws is not None]
    refusals = [why for _, why in results if why is not None]
    await asyncio.sleep(SETTLE)
    rss, hwm = read_status(pid)
    await asyncio.gather(*(ws.close() for ws in peers))
    return len(peers), refusals, rss, hwm


def mqtt_packet(kind, body):
    """An MQTT packet: its fixed header (the remaining length as a varint), then `body`."""
    length, header = len(body), bytearray([kind])
    while True:
        byte, length = length % 128, length // 128
        header.append(byte | (0x80 if length else 0))
        if not length:
            return bytes(header) + body


async def open_mqtt_peer(port):
    """One idle MQTT client (3.1.1): connected, subscribed to the benchmark's topic, then silent."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), DEADLINE)
    keepalive = 3600
    connect = b"\x00\x04MQTT\x04\x02" + keepalive.to_bytes(2, "big") + b"\x00\x00"
    writer.write(mqtt_packet(0x10, connect))
    connack = await asyncio.wait_for(reader.readexactly(4), DEADLINE)
    if connack != b"\x20\x02\x00\x00":
        raise RuntimeError(f"mosquitto refused a CONNECT: {connack!r}")
    topic = b"bench/value"
    writer.write(mqtt_packet(0x82, b"\x00\x01" + len(topic).to_bytes(2, "big") + topic + b"\x00"))
    suback = await asyncio.wait_for(reader.readexactly(5), DEADLINE)
    if suback[0] != 0x90 or suback[4] != 0:
        raise RuntimeError(f"mosquitto refused a SUBSCRIBE: {suback!r}")
    return writer


async def measure_mqtt(pid, port, count):
    peers = await open_all(open_mqtt_peer, port, count)
    await asyncio.sleep(SETTLE)
    rss, hwm = read_status(pid)
    for writer in peers:
        writer.close()
    return rss, hwm


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mosquitto_rss(executable, count):
    """mosquitto's VmRSS with no client and with `count` idle clients, and its VmHWM."""
    folder = tempfile.mkdtemp(prefix="dsqx-mosquitto-")
    try:
        port = free_port()
        conf = os.path.join(folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "log_dest stderr\nlog_type error\n")
        broker = subprocess.Popen([executable, "-c", conf], stdin=subprocess.DEVNULL)
        try:
            until = time.monotonic() + DEADLINE
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > until or broker.poll() is not None:
                        sys.exit(f"idle_peers_rss: {executable} does not listen on 127.0.0.1:{port}")
                    time.sleep(0.05)
            time.sleep(SETTLE)
            base, _ = read_status(broker.pid)
            rss, hwm = asyncio.run(measure_mqtt(broker.pid, port, count))
        finally:
            broker.terminate()
            broker.wait()
        return base, rss, hwm
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def raise_file_limit(peers):
    """Room for every peer's descriptor here and in the servers, which inherit the limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, 2 * peers + 256))
    if want > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < peers + 64:
        sys.exit(f"idle_peers_rss: the limit of open files ({hard}) is too low for {peers} peers; raise it (ulimit -n)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--orvex-sim", required=True, help="the orvex-sim executable")
    parser.add_argument("--plugin", required=True, help="libdsqx.so")
    parser.add_argument("--peers", type=int, default=100, help="idle peers to open (default 100)")
    parser.add_argument("--mosquitto", help="also measure this mosquitto executable with as many idle clients")
    parser.add_argument("--no-record", action="store_true",
                        help="run orvex-sim with --no-record (mosquitto runs without persistence)")
    args = parser.parse_args()
    raise_file_limit(args.peers)

    sim = OrvexSim(args.orvex_sim, ["--max-peers", str(max(args.peers, 1)), "--extension", args.plugin,
                                    *(["--no-record"] if args.no_record else [])])
    try:
        port = sim.listening()
        time.sleep(SETTLE)
        base_rss, _ = read_status(sim.proc.pid)
        connected, refusals, rss, hwm = asyncio.run(measure(sim.proc.pid, port, args.peers))
    finally:
        code = sim.stop()
    if code != 0:
        sys.exit(f"idle_peers_rss: orvex-sim exited with {code} on SIGTERM; its stderr:\n{sim.stderr()}")

    print(f"orvex-sim ({'recording off' if args.no_record else 'recording'}) with no peer: VmRSS {base_rss} KiB")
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
    if args.mosquitto:
        base, mrss, mhwm = mosquitto_rss(args.mosquitto, args.peers)
        print(f"mosquitto with no client:      VmRSS {base} KiB")
        print(f"mosquitto with {args.peers} idle clients: VmRSS {mrss} KiB ({mrss / 1024:.1f} MiB), VmHWM {mhwm} KiB, "
              f"{(mrss - base) / max(args.peers, 1):.1f} KiB per client")
        verdict = "met" if rss <= mrss else "NOT met"
        print(f"ours / mosquitto, VmRSS with {args.peers} idle peers: {rss / mrss:.2f} "
              f"(per peer {(rss - base_rss) / max(connected, 1) / max((mrss - base) / max(args.peers, 1), 0.01):.1f}x); "
              f"target at most 1.0: {verdict}; at most 0.8: {'met' if rss <= 0.8 * mrss else 'NOT met'}")


if __name__ == "__main__":
    main()
