#!/usr/bin/python3
"""What recording costs: orvex-sim recording against orvex-sim with --no-record, in one run.

    flock /work/bench.lock /usr/bin/python3 bench/recording_cost.py --orvex-sim build/bin/orvex-sim \
        --plugin build/lib/libdsqx.so [--window 20] [--repetitions 5] [--writes 3] [--peers 10] [--settle 2]

Both run side by side, each with the plug-in, the robot enabled at the default 50 Hz and 10 peers (one a
console that enabled it; each reads everything it is sent, as a dashboard does). Per repetition:

- CPU: both started afresh; then one window in which a console writes one entry 20 times a second (a
  driver's slider) and the robot's view and match time change at 50 Hz; orvex-sim's CPU time (the sum of
  its threads' /proc/PID/task/TID/schedstat) over the window, both subjects in the same window, and by
  thread. Target: recording on at most 1.15x off.
- File size: that session, stopped cleanly (so that its WAL is checkpointed into the file), its file's
  bytes per second of its life, as MiB for 10 minutes of such a session.
- Sets per second: both started afresh; one writer process sends sets to one entry as fast as the acks
  come back (at most 256 on their way) for --writes seconds, against one subject at a time (the order
  turned each repetition). Target: recording on at least 0.9x off. The writer builds its frames by hand
  over a plain socket, so that the server, not the client, is what is measured.

The load average is read at each window's start and end. orvex-sim is stopped with SIGTERM at the end of
each repetition and must exit with 0. Ratios are of medians over the repetitions, and per repetition.
"""

import argparse
import asyncio
import concurrent.futures
import glob
import json
import multiprocessing
import os
import signal
import socket
import statistics
import struct
import sys
import time

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing", "python"))
from orvex_sim import DEADLINE, OrvexSim  # noqa: E402
from raw_peer import open_raw_peer  # noqa: E402
sys.path.insert(0, HERE)
from process_cpu import Sample, Window, loadavg  # noqa: E402

SETTLE = 2.0            # seconds after the peers joined and the robot was enabled, before a window opens (--settle)
CPU_TARGET = 1.15       # recording on: at most this many times the CPU time of off
SETS_TARGET = 0.9       # recording on: at least this many times the sets per second of off
SLIDER_HZ = 20          # the console's writes during the CPU window
IN_FLIGHT = 256         # the writer's sets on their way at most
ENABLED = "/sim/DS_CONTROL/mode/enabled?"


def recording_bytes(folder):
    """The session files' bytes in `folder` (the database with its WAL and shared memory)."""
    return sum(os.path.getsize(p) for p in glob.glob(os.path.join(folder, "*.sqlite*")))


async def reader(ws):
    """Reads everything, as a dashboard does, until the connection ends."""
    try:
        async for _ in ws:
            pass
    except websockets.ConnectionClosed:
        pass


async def open_peers(port, count):
    """`count` peers that have read their snapshot, the first a console; each reads on in the background."""
    peers = []
    for i in range(count):
        ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws", open_timeout=DEADLINE, max_size=None,
                                      compression=None)
        first = json.loads(await asyncio.wait_for(ws.recv(), DEADLINE))
        first = first["messages"][0] if first.get("kind") == "batch" else first
        assert first["kind"] == "snapshot", first
        if i == 0:
            await ws.send(json.dumps({"kind": "hello", "role": "console"}))
            await ws.send(json.dumps({"kind": "set", "name": ENABLED, "value": True}))
        peers.append((ws, asyncio.create_task(reader(ws))))
    return peers


async def close_peers(peers):
    for ws, task in peers:
        await ws.close()
        await task


async def slider(ws, stop):
    """The console's writes at SLIDER_HZ until `stop` is set."""
    value = 0
    while not stop.is_set():
        value += 1
        await ws.send(json.dumps({"kind": "set", "name": "/bench/slider", "value": value}))
        await asyncio.sleep(1 / SLIDER_HZ)


def frame(text):
    """A masked text frame with a mask of zeros, so the payload is sent as it is."""
    payload = text.encode()
    n = len(payload)
    head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack("!H", n))
    return head + b"\0\0\0\0" + payload


def write_flat_out(port, seconds):
    """Sets as fast as the acks come, at most IN_FLIGHT on their way; returns sets acknowledged per second.
    Runs in a process of its own."""
    s, received = open_raw_peer(port, receive_buffer=None)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    acks = received.count(b'"ack"')
    sent = 0
    batch = 32
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        if sent - acks < IN_FLIGHT:
            s.sendall(b"".join(frame(f'{{"kind":"set","name":"/bench/flat","value":{sent + i + 1},"id":{sent + i + 1}}}')
                               for i in range(batch)))
            sent += batch
        chunk = s.recv(1 << 20)
        if not chunk:
            raise RuntimeError("orvex-sim closed the writer's connection")
        # Acks may be cut between reads: count on the joined tail.
        joined = received[-8:] + chunk
        acks += joined.count(b'"ack"') - received[-8:].count(b'"ack"')
        received = chunk
    elapsed = time.monotonic() - start
    s.close()
    return acks / elapsed


class Subject:
    def __init__(self, name, extra):
        self.name, self.extra = name, extra
        self.cpu, self.sets, self.growth = [], [], []
        self.threads = []  # per repetition: {thread name: CPU seconds in the window}


async def start_all(subjects, args):
    """Every subject started, with its peers and the robot enabled: [(subject, sim, port, peers)]."""
    running = []
    for subject in subjects:
        sim = OrvexSim(args.orvex_sim, ["--extension", args.plugin, "--idle-timeout", "60000", *subject.extra])
        port = sim.listening()
        running.append((subject, sim, port, await open_peers(port, args.peers)))
    return running


async def stop_all(running):
    """Stops each, and returns each one's recording bytes just before it stopped and once it had."""
    sizes = []
    for subject, sim, _, peers in running:
        await close_peers(peers)
        sim.proc.send_signal(signal.SIGTERM)
        while sim.proc.poll() is None:
            await asyncio.sleep(0.01)
        # Stopped cleanly, the file holds everything (the WAL checkpointed into it): its size is the session's.
        sizes.append(recording_bytes(sim.recording_dir()))
        code = sim.wait()
        if code != 0:
            sys.exit(f"recording_cost: {subject.name}: orvex-sim exited with {code} on SIGTERM:\n{sim.stderr()}")
    return sizes


async def cpu_window(subjects, args):
    """Both subjects through one window of a driven session; the session files' size per second."""
    started = time.monotonic()
    running = await start_all(subjects, args)
    try:
        await asyncio.sleep(args.settle)
        stop = asyncio.Event()
        sliders = [asyncio.create_task(slider(peers[0][0], stop)) for _, _, _, peers in running]
        load_start = loadavg()
        before = [Sample(sim.proc.pid) for _, sim, _, _ in running]
        await asyncio.sleep(args.window)
        after = [Sample(sim.proc.pid) for _, sim, _, _ in running]
        load_end = loadavg()
        stop.set()
        await asyncio.gather(*sliders)
    finally:
        sizes = await stop_all(running)
    lifetime = time.monotonic() - started
    for (subject, _, _, _), sample0, sample1, size in zip(running, before, after, sizes):
        window = Window(sample0, sample1, args.window)
        subject.cpu.append(window.sched_s)
        subject.threads.append(window.by_name())
        subject.growth.append(size / lifetime)
    return load_start, load_end


async def sets_per_second(subjects, args, pool, turn):
    """One writer flat out against each subject in turn, the order turned each repetition."""
    running = await start_all(subjects, args)
    try:
        await asyncio.sleep(SETTLE)
        for subject, sim, port, _ in (running if turn % 2 == 0 else list(reversed(running))):
            rate = await asyncio.get_running_loop().run_in_executor(pool, write_flat_out, port, args.writes)
            subject.sets.append(rate)
    finally:
        await stop_all(running)


async def repetition(subjects, args, pool, turn):
    loads = await cpu_window(subjects, args)
    await sets_per_second(subjects, args, pool, turn)
    return loads


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--orvex-sim", required=True, help="the orvex-sim executable")
    parser.add_argument("--plugin", required=True, help="libdsqx.so")
    parser.add_argument("--window", type=float, default=20.0, help="seconds of each CPU window (default 20)")
    parser.add_argument("--writes", type=float, default=3.0, help="seconds of each flat-out writer (default 3)")
    parser.add_argument("--repetitions", type=int, default=5, help="repetitions (default 5)")
    parser.add_argument("--peers", type=int, default=10, help="peers of each subject (default 10)")
    parser.add_argument("--settle", type=float, default=SETTLE,
                        help=f"seconds of the driven session before the CPU window (default {SETTLE:g}; "
                             "the session's WAL grows to its size in the first 15 s or so, then is reused)")
    args = parser.parse_args()

    off = Subject("recording off (--no-record)", ["--no-record"])
    on = Subject("recording on", [])
    subjects = [off, on]
    loads = []
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        for rep in range(args.repetitions):
            loads.append(asyncio.run(repetition(subjects, args, pool, rep)))
            print(f"repetition {rep + 1}: load {loads[-1][0]:.2f} -> {loads[-1][1]:.2f}; CPU ms "
                  f"off {off.cpu[-1] * 1000:.0f} on {on.cpu[-1] * 1000:.0f}; sets/s off {off.sets[-1]:.0f} "
                  f"on {on.sets[-1]:.0f}", flush=True)

    cpu_ratios = [b / a for a, b in zip(off.cpu, on.cpu)]
    set_ratios = [b / a for a, b in zip(off.sets, on.sets)]
    cpu_ratio = statistics.median(on.cpu) / statistics.median(off.cpu)
    set_ratio = statistics.median(on.sets) / statistics.median(off.sets)
    growth = statistics.median(on.growth)
    print(f"\n{args.repetitions} repetitions; robot enabled at 50 Hz, {args.peers} peers each, a console writing "
          f"{SLIDER_HZ} sets/s; load average (1 min) {min(min(l) for l in loads):.2f} to {max(max(l) for l in loads):.2f}")
    print(f"CPU per {args.window:g} s window, ms: off {' '.join(f'{c * 1000:.0f}' for c in off.cpu)}; "
          f"on {' '.join(f'{c * 1000:.0f}' for c in on.cpu)}")
    print(f"  on/off: median {cpu_ratio:.3f}x; per repetition {' '.join(f'{r:.3f}' for r in cpu_ratios)}")
    print(f"one writer's sets per second ({args.writes:g} s flat out, {IN_FLIGHT} in flight): "
          f"off {' '.join(f'{s:.0f}' for s in off.sets)}; on {' '.join(f'{s:.0f}' for s in on.sets)}")
    print(f"  on/off: median {set_ratio:.3f}x; per repetition {' '.join(f'{r:.3f}' for r in set_ratios)}")
    print(f"session file (stopped cleanly, so checkpointed) per second of a session with that load: median "
          f"{growth / 1024:.1f} KiB/s, so {growth * 600 / (1 << 20):.1f} MiB for 10 minutes "
          f"(per repetition: {' '.join(f'{g / 1024:.1f}' for g in on.growth)} KiB/s)")
    names = sorted({name for t in on.threads for name in t})
    cpu_by = {name: statistics.median(t.get(name, 0) for t in on.threads) * 1000 for name in names}
    off_by = {name: statistics.median(t.get(name, 0) for t in off.threads) * 1000 for name in names}
    print("CPU ms per window by thread, median (off / on): " +
          ", ".join(f"{name} {off_by[name]:.1f}/{cpu_by[name]:.1f}" for name in names if max(cpu_by[name], off_by[name]) >= 0.5))
    print(f"target CPU at most {CPU_TARGET}x: {'met' if cpu_ratio <= CPU_TARGET else 'NOT met'} ({cpu_ratio:.3f}x)")
    print(f"target sets/s at least {SETS_TARGET}x: {'met' if set_ratio >= SETS_TARGET else 'NOT met'} ({set_ratio:.3f}x)")


if __name__ == "__main__":
    main()
