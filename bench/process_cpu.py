"""What the CPU benchmarks read of a running process, and how they sum it up.

    from process_cpu import Sample, Window, loadavg, thread_summary
    before = Sample(pid)
    ...                                   # the window
    window = Window(before, Sample(pid), seconds)
    window.sched_s, window.cpu_s          # CPU seconds: schedstat, and utime + stime
    window.by_thread                      # [(comm, wakeups per second, CPU ms)], busiest first
    thread_summary([window, ...])         # "comm wakeups/ms, ..." medians over windows

A sample reads /proc/PID/stat (utime + stime, in clock ticks) and, for every thread, its name, the
nanoseconds of /proc/PID/task/TID/schedstat and its voluntary context switches (its wakeups, near
enough: a thread that sleeps and is woken switches out voluntarily once). A thread that ends between two
reads of /proc is skipped.
"""

import os
import statistics

TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    """utime + stime of the whole process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # fields 14 and 15 of proc(5), counted from state (3)


def threads(pid):
    """{tid: (comm, cpu ns, voluntary switches)} for every thread of `pid`."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                switches = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
        except (FileNotFoundError, ProcessLookupError):
            continue  # the thread ended meanwhile
        out[int(tid)] = (comm, ns, switches)
    return out


def loadavg():
    """The 1-minute load average."""
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


class Sample:
    """A process's CPU time so far: `ticks` (utime + stime) and `threads` (as threads() returns)."""

    def __init__(self, pid):
        self.ticks = cpu_ticks(pid)
        self.threads = threads(pid)


class Window:
    """What a process did between two samples `seconds` apart.

    sched_s counts every thread alive at the end (one that started in the window, all of its time) and
    none that ended in it; by_thread and by_name only threads alive at both samples."""

    def __init__(self, before, after, seconds):
        self.cpu_s = (after.ticks - before.ticks) / TICK
        self.sched_s = (sum(ns for _, ns, _ in after.threads.values()) -
                        sum(ns for tid, (_, ns, _) in before.threads.items() if tid in after.threads)) / 1e9
        both = [(comm, (switches - before.threads[tid][2]) / seconds, (ns - before.threads[tid][1]) / 1e6)
                for tid, (comm, ns, switches) in after.threads.items() if tid in before.threads]
        self.by_thread = sorted(both, key=lambda t: (-t[1], -t[2]))

    def by_name(self):
        """{thread name: CPU seconds in the window}, threads of one name summed."""
        out = {}
        for comm, _, ms in self.by_thread:
            out[comm] = out.get(comm, 0) + ms / 1000
        return out

    def wakeups(self):
        """Wakeups per second of all the threads."""
        return sum(rate for _, rate, _ in self.by_thread)


def thread_summary(windows, least=0.05):
    """"comm wakeups/ms, ..." by thread, busiest first: the medians over `windows` of each thread's wakeups
    per second and CPU ms per window. Threads are matched across windows by name and by rank among the
    threads of that name (busiest first), so that the busiest "quendle-net" of each window is one row
    whatever the other threads did; those under `least` wakeups a second are left out."""
    rows = {}
    for window in windows:
        ranks = {}
        for comm, rate, ms in window.by_thread:
            rank = ranks[comm] = ranks.get(comm, -1) + 1
            rows.setdefault((comm, rank), []).append((rate, ms))
    medians = [(comm, statistics.median(r for r, _ in v), statistics.median(m for _, m in v))
               for (comm, _), v in rows.items()]
    shown = [f"{comm} {rate:.1f}/{ms:.1f}" for comm, rate, ms in sorted(medians, key=lambda t: (-t[1], -t[2]))
             if rate >= least]
    return ", ".join(shown) or "none"
