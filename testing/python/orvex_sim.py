"""orvex-sim as a child process, for Python tests and benchmarks.

    from orvex_sim import OrvexSim
    sim = OrvexSim("build/bin/orvex-sim", ["--extension", "build/lib/libdsqx.so"])
    port = sim.listening()   # once orvex-sim has written its --port-file
    ...
    assert sim.stop() == 0   # SIGTERM, as a user's Ctrl-C; a clean stop exits 0

orvex-sim is started with --port-file in a folder of its own (and --listen 127.0.0.1:0 unless the
arguments name an address), so that it is ready, and its port known, once that file exists; its log is
collected but never needed for that. stderr() and wait_for_line() read the log for tests about it.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

# Generous: orvex-sim may run under a sanitizer on a loaded machine. Only a broken one takes this long.
DEADLINE = 30.0


class OrvexSim:
    """One orvex-sim child process; its stdout is discarded, its stderr collected."""

    def __init__(self, executable, args=()):
        args = list(args)
        self._folder = tempfile.mkdtemp(prefix="orvex-sim-")
        self.port_file = os.path.join(self._folder, "port")
        self.port = None
        listen = [] if "--listen" in args else ["--listen", "127.0.0.1:0"]
        self.proc = subprocess.Popen([executable, "--port-file", self.port_file, *listen, *args],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True,
                                     # Its recordings go to the folder, not to the user's state folder.
                                     env={**os.environ, "XDG_STATE_HOME": self._folder})
        self._lines = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _read_stderr(self):
        for line in self.proc.stderr:
            with self._changed:
                self._lines.append(line)
                self._changed.notify_all()
        with self._changed:
            self._lines.append(None)  # end of output
            self._changed.notify_all()

    def listening(self, timeout=DEADLINE):
        """Waits until orvex-sim listens (its port file exists) and returns the port. Raises
        AssertionError, with its log, if it exits first or does not listen in time."""
        until = time.monotonic() + timeout
        while True:
            try:
                # orvex-sim renames the file into place whole: one that exists holds the port.
                with open(self.port_file) as f:
                    self.port = int(f.read())
                return self.port
            except FileNotFoundError:
                pass
            if self.proc.poll() is not None:
                raise AssertionError(f"orvex-sim exited with {self.wait()} before it listened:\n{self.stderr()}")
            if time.monotonic() > until:
                raise AssertionError(f"orvex-sim did not listen within {timeout} s:\n{self.stderr()}")
            time.sleep(0.01)  # polling a file's appearance; a start takes milliseconds

    def wait_for_line(self, pattern, timeout=DEADLINE):
        """Waits for a line of orvex-sim's stderr that matches `pattern` whole; returns the match."""
        until = time.monotonic() + timeout
        with self._changed:
            seen = 0
            while True:
                for line in self._lines[seen:]:
                    if line is None:
                        raise AssertionError(f"orvex-sim ended (exit {self.proc.wait()}) before printing "
                                             f"{pattern!r}:\n{self.stderr()}")
                    match = re.fullmatch(pattern, line.rstrip("\n"))
                    if match:
                        return match
                seen = len(self._lines)
                left = until - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"orvex-sim printed no {pattern!r} in {timeout} s:\n{self.stderr()}")
                self._changed.wait(left)

    def recording_dir(self):
        """Where it records (XDG_STATE_HOME's orvex-sim, in its folder); gone once it has stopped."""
        return os.path.join(self._folder, "orvex-sim")

    def stderr(self):
        with self._changed:
            return "".join(line for line in self._lines if line is not None)

    def wait(self, timeout=DEADLINE):
        """Waits for orvex-sim to end (killing it after `timeout`); returns its exit code and removes the
        port file's folder."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self._reader.join(timeout)
        self.proc.stderr.close()
        shutil.rmtree(self._folder, ignore_errors=True)
        return code

    def stop(self, timeout=DEADLINE):
        """SIGTERM, then the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait(timeout)
