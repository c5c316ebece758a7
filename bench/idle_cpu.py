#!/usr/bin/python3
"""orvex-sim's CPU time at 50 Hz with no peer writing, against a bare loop that sleeps 20 ms.

    /usr/bin/python3 bench/idle_cpu.py --orvex-sim build/bin/orvex-sim --plugin build/lib/libdsqx.so \
        --sleep-loop build/bin/dsqx_sleep_loop [--window 30] [--repetitions 5] \
        [--other-orvex-sim OLD/bin/orvex-sim --other-plugin OLD/lib/libdsqx.so] [--peer-idle-timeout MS]

Every subject runs side by side through the same windows: the bare loop (the floor), orvex-sim with the
plug-in and no peer, and orvex-sim with the plug-in and one idle peer (connected, it has read its
snapshot and sends nothing of its own but answers the server's pings, as every WebSocket client does);
with --other-orvex-sim, the same two for another build too (an older commit), so that before and after
are measured in one run; with --peer-idle-timeout, also this build with one idle peer and that idle
timeout (`--idle-timeout MS --viewer-idle-timeout MS`: the peer is a viewer, whose own timeout is 5000
ms by default; the server pings a silent peer after half of it), which shows what the keep-alive pings
cost. Each repetition starts every subject afresh, lets it settle, then reads the CPU
time (utime + stime of /proc/PID/stat, and the sum of the threads' /proc/PID/task/TID/schedstat, which
counts nanoseconds) of all subjects at the start and the end of one window, and the wakeups of each of
their threads (voluntary context switches, /proc/PID/task/TID/status). The load average is read at each
window's start and end. orvex-sim is stopped with SIGTERM at the end of each repetition and must exit with 0.
"""

import argparse
import asyncio
import os
import statistics
import subprocess
import sys

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "python"))
from orvex_sim import DEADLINE, OrvexSim  # noqa: E402
from process_cpu import Sample, Window, loadavg, thread_summary  # noqa: E402

SETTLE = 3.0  # seconds after start (and after the peer's snapshot) before a window opens
TARGET = 1.3  # orvex-sim's CPU time at most this many times the bare loop's


async def open_idle_peer(port):
    # No pings of its own (a browser sends none); it answers the server's.
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws", ping_interval=None, compression=None,
                                  max_size=None, open_timeout=DEADLINE)
    first = await asyncio.wait_for(ws.recv(), DEADLINE)
    if '"snapshot"' not in first:
        raise RuntimeError(f"the first message is not a snapshot: {first[:200]}")
    # The snapshot may come in pieces; read until the peer has all of it, then stay silent.
    while True:
        try:
            await asyncio.wait_for(ws.recv(), 0.5)
        except asyncio.TimeoutError:
            return ws


class Subject:
    def __init__(self, name, start, peer=False):
        self.name, self.start, self.peer = name, start, peer
        self.windows = []  # one per repetition

    @property
    def cpu_s(self):
        return [w.cpu_s for w in self.windows]

    @property
    def sched_s(self):
        return [w.sched_s for w in self.windows]


async def repetition(subjects, window):
    running = []  # (subject, pid, sim or process, peer socket)
    try:
        for subject in subjects:
            proc = subject.start()
            ws = None
            if isinstance(proc, OrvexSim):
                port = proc.listening()
                if subject.peer:
                    ws = await open_idle_peer(port)
                pid = proc.proc.pid
            else:
                pid = proc.pid
            running.append((subject, pid, proc, ws))
        await asyncio.sleep(SETTLE)
        load_start = loadavg()
        before = [Sample(pid) for _, pid, _, _ in running]
        await asyncio.sleep(window)
        after = [Sample(pid) for _, pid, _, _ in running]
        load_end = loadavg()
    finally:
        for subject, pid, proc, ws in running:
            if ws is not None:
                await ws.close()
        for subject, pid, proc, ws in running:
            if isinstance(proc, OrvexSim):
                code = proc.stop()
                if code != 0:
                    sys.exit(f"idle_cpu: {subject.name}: orvex-sim exited with {code} on SIGTERM:\n{proc.stderr()}")
            else:
                proc.kill()
                proc.wait()
    for (subject, _, _, _), b, a in zip(running, before, after):
        subject.windows.append(Window(b, a, window))
    return load_start, load_end


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--orvex-sim", required=True, help="the orvex-sim executable")
    parser.add_argument("--plugin", required=True, help="libdsqx.so")
    parser.add_argument("--sleep-loop", required=True, help="dsqx_sleep_loop, the floor")
    parser.add_argument("--other-orvex-sim", help="another build's orvex-sim, measured beside (e.g. before a change)")
    parser.add_argument("--other-plugin", help="that build's libdsqx.so")
    parser.add_argument("--peer-idle-timeout", type=int,
                        help="also run this build with one idle peer and this idle timeout")
    parser.add_argument("--window", type=float, default=30.0, help="seconds of each window (default 30)")
    parser.add_argument("--repetitions", type=int, default=5, help="windows (default 5)")
    args = parser.parse_args()
    if bool(args.other_orvex_sim) != bool(args.other_plugin):
        parser.error("--other-orvex-sim and --other-plugin go together")

    def sim(executable, plugin, extra=()):
        return lambda: OrvexSim(executable, [*extra, "--extension", plugin])

    floor = Subject("bare 20 ms sleep loop", lambda: subprocess.Popen([args.sleep_loop]))
    subjects = [floor]
    builds = [("", args.orvex_sim, args.plugin)]
    if args.other_orvex_sim:
        builds = [("this build", args.orvex_sim, args.plugin), ("other build", args.other_orvex_sim, args.other_plugin)]
    for label, executable, plugin in builds:
        prefix = f"{label}: " if label else ""
        subjects.append(Subject(f"{prefix}orvex-sim, no peer", sim(executable, plugin)))
        subjects.append(Subject(f"{prefix}orvex-sim, 1 idle peer", sim(executable, plugin), peer=True))
        if args.peer_idle_timeout and executable == args.orvex_sim:
            timeout = str(args.peer_idle_timeout)
            subjects.append(Subject(f"{prefix}orvex-sim, 1 idle peer, --idle-timeout {timeout}",
                                    sim(executable, plugin, ["--idle-timeout", timeout, "--viewer-idle-timeout", timeout]),
                                    peer=True))

    loads = []
    for rep in range(args.repetitions):
        loads.append(asyncio.run(repetition(subjects, args.window)))
        print(f"repetition {rep + 1}: load {loads[-1][0]:.2f} -> {loads[-1][1]:.2f}", flush=True)

    print(f"\n{args.repetitions} windows of {args.window:g} s, side by side; CPU time per window in ms "
          f"(utime+stime; schedstat in brackets); ratio = subject / bare loop of the same window")
    print(f"load average (1 min) at window starts and ends: {min(min(l) for l in loads):.2f} to "
          f"{max(max(l) for l in loads):.2f}")
    for subject in subjects:
        cpu = " ".join(f"{c * 1000:.0f}[{s * 1000:.1f}]" for c, s in zip(subject.cpu_s, subject.sched_s))
        line = f"{subject.name:<52} {cpu}"
        if subject is not floor:
            ratios = [s / f for s, f in zip(subject.sched_s, floor.sched_s)]
            total = sum(subject.cpu_s) / sum(floor.cpu_s) if sum(floor.cpu_s) else float("inf")
            line += (f"  ratio median {statistics.median(ratios):.2f} [{min(ratios):.2f}-{max(ratios):.2f}]"
                     f" (schedstat), {total:.2f} (utime+stime, all windows)")
        print(line)
    print("\nby thread, busiest first: wakeups per second (voluntary context switches) / CPU ms per window, "
          "medians of the windows:")
    for subject in subjects:
        print(f"  {subject.name:<52} {thread_summary(subject.windows)}")
    for subject in subjects[1:]:
        ratio = statistics.median(s / f for s, f in zip(subject.sched_s, floor.sched_s))
        print(f"target at most {TARGET}x the bare loop, {subject.name}: {'met' if ratio <= TARGET else 'NOT met'} "
              f"({ratio:.2f}x)")


if __name__ == "__main__":
    main()
