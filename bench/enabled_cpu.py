#!/usr/bin/python3
"""orvex-sim's CPU time while the robot is enabled, against bare sleep loops of the same tick.

    /usr/bin/python3 bench/enabled_cpu.py --orvex-sim build/bin/orvex-sim --plugin build/lib/libdsqx.so \
        --sleep-loop build/bin/dsqx_sleep_loop [--window 30] [--repetitions 3] [--peers 10] \
        [--other-orvex-sim OLD/bin/orvex-sim --other-plugin OLD/lib/libdsqx.so] \
        [--work-floor build/bin/dsqx_enabled_floor]

Two cases, each against its own floor, all subjects side by side through the same windows:
- the robot enabled at 50 Hz with N console peers (default 10) that read everything they are sent (each
  says hello as a console, then only reads; the first one enables the robot), against a bare loop that
  sleeps 20 ms;
- the robot enabled at 100 Hz with no peer (a viewer sets the rate and enables the robot, then leaves;
  a viewer's leaving disables nothing), against a bare loop that sleeps 10 ms.
With --work-floor each case also gets the floor of its work, measured the same way: dsqx_enabled_floor
does on one thread what the case must (the tick's wakes; each step's update written to every peer; with
recording, a SQLite commit every 100 ms) and nothing else. With --other-orvex-sim the same two cases run for another build too (the commit before a change), so that
before and after are measured in one run. CPU time is the sum of the threads' schedstat nanoseconds over
the window (utime + stime is printed beside it); wakeups are each thread's voluntary context switches, by
thread name; messages are what each peer received in the window (a batch counts as the messages it holds).
orvex-sim is stopped with SIGTERM at the end of each repetition and must exit with 0.
"""

import argparse
import asyncio
import itertools
import json
import os
import statistics
import subprocess
import sys
import tempfile

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "python"))
from orvex_sim import DEADLINE, OrvexSim  # noqa: E402
from process_cpu import Sample, Window, loadavg, thread_summary  # noqa: E402

PANEL = "/sim/DS_CONTROL"
SETTLE = 3.0  # seconds after the robot was enabled before a window opens
TARGETS = {50: 5.0, 100: 2.0}  # orvex-sim's CPU time at most this many times the bare loop of its tick


class Peer:
    """A WebSocket peer that reads everything and counts the messages it is sent."""

    def __init__(self, ws):
        self.ws, self.messages, self.table = ws, 0, {}
        self._changed = asyncio.Event()
        self._reader = asyncio.create_task(self._read())

    async def _read(self):
        try:
            async for text in self.ws:
                message = json.loads(text)
                inner = message["messages"] if message.get("kind") == "batch" else [message]
                self.messages += len(inner)
                for m in inner:
                    for entry in m.get("entries", ()):
                        self.table[entry["name"]] = entry["value"]
                self._changed.set()
        except websockets.ConnectionClosed:
            pass

    async def until(self, ready, what):
        async def wait():
            while not ready(self.table):
                self._changed.clear()
                await self._changed.wait()
        try:
            await asyncio.wait_for(wait(), DEADLINE)
        except asyncio.TimeoutError:
            raise RuntimeError(f"enabled_cpu: no {what} within {DEADLINE} s") from None

    async def close(self):
        await self.ws.close()
        await self._reader


async def connect(port, role=None):
    # No pings of its own (a browser sends none); it answers the server's.
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws", ping_interval=None, compression=None,
                                  max_size=None, open_timeout=DEADLINE)
    peer = Peer(ws)
    if role:
        await ws.send(json.dumps({"kind": "hello", "role": role}))
    return peer


async def enable(peer, hz):
    await peer.until(lambda t: f"{PANEL}/timing_hz" in t, "snapshot")
    if hz != 50:
        await peer.ws.send(json.dumps({"kind": "set", "name": f"{PANEL}/timing_hz", "value": hz}))
        await peer.until(lambda t: t.get(f"{PANEL}/timing_hz") == hz, f"rate of {hz}")
    await peer.ws.send(json.dumps({"kind": "set", "name": f"{PANEL}/mode/enabled?", "value": True}))
    await peer.until(lambda t: t.get("/sim/robot/enabled?") is True, "enabled robot")


class Subject:
    def __init__(self, name, hz, start, peers=0, floor=None, target=True):
        self.name, self.hz, self.start, self.peers, self.floor = name, hz, start, peers, floor
        self.target = target  # False for the work floors, which are measured against the bare loop only
        self.windows = []   # one per repetition
        self.messages = []  # per repetition: messages per second per peer (median over the peers)

    @property
    def sched_s(self):
        return [w.sched_s for w in self.windows]


async def repetition(subjects, window):
    running = []  # (subject, pid, process, peers)
    try:
        for subject in subjects:
            proc = subject.start()
            peers = []
            if isinstance(proc, OrvexSim):
                port = proc.listening()
                if subject.peers:
                    peers = [await connect(port, "console") for _ in range(subject.peers)]
                    await enable(peers[0], subject.hz)
                else:
                    driver = await connect(port)
                    await enable(driver, subject.hz)
                    await driver.close()
            running.append((subject, proc.proc.pid if isinstance(proc, OrvexSim) else proc.pid, proc, peers))
        await asyncio.sleep(SETTLE)
        load_start = loadavg()
        before = [(Sample(pid), [p.messages for p in peers]) for _, pid, _, peers in running]
        await asyncio.sleep(window)
        after = [(Sample(pid), [p.messages for p in peers]) for _, pid, _, peers in running]
        load_end = loadavg()
    finally:
        for subject, pid, proc, peers in running:
            for peer in peers:
                await peer.close()
        for subject, pid, proc, peers in running:
            if isinstance(proc, OrvexSim):
                code = proc.stop()
                if code != 0:
                    sys.exit(f"enabled_cpu: {subject.name}: orvex-sim exited with {code} on SIGTERM:\n{proc.stderr()}")
            else:
                proc.kill()
                proc.wait()
    for (subject, _, _, _), (sample0, counts0), (sample1, counts1) in zip(running, before, after):
        subject.windows.append(Window(sample0, sample1, window))
        if counts1:
            subject.messages.append(statistics.median((b - a) / window for a, b in zip(counts0, counts1)))
    return load_start, load_end


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--orvex-sim", required=True, help="the orvex-sim executable")
    parser.add_argument("--plugin", required=True, help="libdsqx.so")
    parser.add_argument("--sleep-loop", required=True, help="dsqx_sleep_loop, the floors")
    parser.add_argument("--other-orvex-sim", help="another build's orvex-sim, measured beside (e.g. before a change)")
    parser.add_argument("--other-plugin", help="that build's libdsqx.so")
    parser.add_argument("--work-floor", help="dsqx_enabled_floor: measure each case's floor of work beside it")
    parser.add_argument("--peers", type=int, default=10, help="console peers of the 50 Hz case (default 10)")
    parser.add_argument("--window", type=float, default=30.0, help="seconds of each window (default 30)")
    parser.add_argument("--repetitions", type=int, default=3, help="windows (default 3)")
    args = parser.parse_args()
    if bool(args.other_orvex_sim) != bool(args.other_plugin):
        parser.error("--other-orvex-sim and --other-plugin go together")

    def sim(executable, plugin):
        return lambda: OrvexSim(executable, ["--extension", plugin])

    builds = [("this build", args.orvex_sim, args.plugin)]
    if args.other_orvex_sim:
        builds.append(("other build", args.other_orvex_sim, args.other_plugin))
    scratch = tempfile.TemporaryDirectory(prefix="enabled_cpu-")
    files = itertools.count()  # each start its own file: the floor makes its table anew

    def work_floor(period, peers, record):
        def start():
            command = [args.work_floor, str(period), str(peers)]
            if record:
                command += ["--record", os.path.join(scratch.name, f"floor-{next(files)}.sqlite")]
            return subprocess.Popen(command)
        return start

    subjects = []
    for hz, peers in ((50, args.peers), (100, 0)):
        period = 1000 // hz
        floor = Subject(f"bare {period} ms sleep loop", hz, lambda p=period: subprocess.Popen([args.sleep_loop, str(p)]))
        subjects.append(floor)
        if args.work_floor:
            if peers:
                subjects.append(Subject(f"work floor: {peers} peers' updates", hz, work_floor(period, peers, False),
                                        floor=floor, target=False))
            subjects.append(Subject(f"work floor: {peers} peers' updates, commits", hz, work_floor(period, peers, True),
                                    floor=floor, target=False))
        for label, executable, plugin in builds:
            subjects.append(Subject(f"{label}: enabled at {hz} Hz, {peers} console peers", hz, sim(executable, plugin),
                                    peers=peers, floor=floor))

    loads = []
    for rep in range(args.repetitions):
        loads.append(asyncio.run(repetition(subjects, args.window)))
        print(f"repetition {rep + 1}: load {loads[-1][0]:.2f} -> {loads[-1][1]:.2f}", flush=True)

    print(f"\n{args.repetitions} windows of {args.window:g} s, side by side; CPU ms per window, schedstat "
          f"(utime+stime in brackets); ratio = subject / its bare loop in the same window, median [range]")
    print(f"load average (1 min) at window starts and ends: {min(min(l) for l in loads):.2f} to "
          f"{max(max(l) for l in loads):.2f}")
    for subject in subjects:
        cpu = " ".join(f"{w.sched_s * 1000:.1f}[{w.cpu_s * 1000:.0f}]" for w in subject.windows)
        line = f"{subject.name:<48} {cpu}"
        if subject.floor:
            ratios = [s / f for s, f in zip(subject.sched_s, subject.floor.sched_s)]
            line += f"  ratio {statistics.median(ratios):.2f} [{min(ratios):.2f}-{max(ratios):.2f}]"
        if subject.messages:
            line += f"  {statistics.median(subject.messages):.1f} messages/s per peer"
        print(line)
    print("\nby thread, busiest first: wakeups per second (voluntary context switches) / CPU ms per window, "
          "medians of the windows:")
    for subject in subjects:
        total = statistics.median(w.wakeups() for w in subject.windows)
        print(f"  {subject.name:<48} {total:.1f} in all: {thread_summary(subject.windows)}")
    for subject in subjects:
        if not subject.floor or not subject.target:
            continue
        ratio = statistics.median(s / f for s, f in zip(subject.sched_s, subject.floor.sched_s))
        target = TARGETS[subject.hz]
        print(f"target at most {target}x the bare loop, {subject.name}: {'met' if ratio <= target else 'NOT met'} "
              f"({ratio:.2f}x)")


if __name__ == "__main__":
    main()
