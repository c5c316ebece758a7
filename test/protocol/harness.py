"""What the suites of this folder share: orvex-sim with the driver-station plug-in started on a free
port, a WebSocket peer of Debian's python3-websockets that keeps the table it has read, the test case
that gives each test its own orvex-sim, and the command line every suite takes.

Each test starts its own orvex-sim on a free port (testing/python/orvex_sim.py: ready once its
--port-file exists) and stops it with SIGTERM at the end; the test fails if orvex-sim then exits with
anything but 0 (a sanitizer's report, say).
"""

import argparse
import asyncio
import collections
import json
import os
import sys
import time
import unittest

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "python"))
from orvex_sim import DEADLINE, OrvexSim  # noqa: E402

PANEL = "/sim/DS_CONTROL"
DEFAULTS = {
    f"{PANEL}/timing_hz": ("double", 50),
    f"{PANEL}/mode/teleop?": ("boolean", True),
    f"{PANEL}/mode/auto?": ("boolean", False),
    f"{PANEL}/mode/test?": ("boolean", False),
    f"{PANEL}/mode/enabled?": ("boolean", False),
    f"{PANEL}/mode/estop?": ("boolean", False),
    f"{PANEL}/alliance/station": ("double", 1),
    f"{PANEL}/alliance/red?": ("boolean", True),
}
ROBOT = "/sim/robot"
ROBOT_NAMES = [f"{ROBOT}/{n}" for n in
               ("mode", "enabled?", "estop?", "ds_attached?", "fms_attached?", "station", "match_time")]

ENABLED = f"{PANEL}/mode/enabled?"
ROBOT_ENABLED = f"{ROBOT}/enabled?"

PATHS = argparse.Namespace(orvex_sim=None, plugin=None, joysticks=None)


def start_sim(extra_args=()):
    """orvex-sim with the plug-in (and the joystick extension, if given) on a free port of 127.0.0.1, once
    it listens."""
    joysticks = ["--extension", PATHS.joysticks] if PATHS.joysticks else []
    sim = OrvexSim(PATHS.orvex_sim, ["--extension", PATHS.plugin, *joysticks, *extra_args])
    sim.listening()
    return sim


def messages_of(text):
    """The messages one text message from the server carries: a batch's, in their order, or itself."""
    message = json.loads(text)
    if not (isinstance(message, dict) and message.get("kind") == "batch"):
        return [message]
    inner = message.get("messages")
    if not isinstance(inner, list) or any(isinstance(m, dict) and m.get("kind") == "batch" for m in inner):
        raise AssertionError(f"a malformed batch from the server: {text[:200]}")
    return inner


async def messages(ws, timeout=DEADLINE):
    """Every message `ws` receives, a batch's one by one, each text message within `timeout`."""
    while True:
        for message in messages_of(await asyncio.wait_for(ws.recv(), timeout)):
            yield message


class Peer:
    """A WebSocket peer that keeps the table as the snapshot and the updates it has read say, and the
    lines of the log messages it has read."""

    def __init__(self, ws):
        self.ws = ws
        self.table = {}
        self.log = []    # the lines of every "log" message read, in order
        self.kinds = []  # the kind of every message read, in order
        self.snapshot_goes_on = False  # the last snapshot piece read said "more"
        self.unread = collections.deque()  # the rest of the last batch read, to be taken one by one

    @classmethod
    async def open(cls, port, origin=None, host=None, ssl=None, headers=None):
        # The connection always goes to 127.0.0.1; `host` is only what the Host header says. Like a
        # browser, the peer takes every message as it comes (max_queue=None) and so answers every ping,
        # however long the test leaves its messages unread. With `ssl` (a client SSLContext) it speaks wss.
        scheme = "wss" if ssl else "ws"
        ws = await websockets.connect(
            f"{scheme}://{host or f'127.0.0.1:{port}'}/ws", host="127.0.0.1", port=port, origin=origin, ssl=ssl,
            extra_headers=headers, open_timeout=DEADLINE, close_timeout=DEADLINE, ping_interval=None,
            max_size=None, max_queue=None)
        return cls(ws)

    async def read(self, timeout=DEADLINE):
        """The next message, of any kind; those of a batch one after another, as if each had come alone."""
        until = time.monotonic() + timeout
        while not self.unread:
            text = await asyncio.wait_for(self.ws.recv(), max(until - time.monotonic(), 0.001))
            self.unread.extend(messages_of(text))
        message = self.unread.popleft()
        self.kinds.append(message.get("kind"))
        if message.get("kind") == "snapshot":
            # The first piece replaces the table; the pieces after it, and updates between them, merge.
            if not self.snapshot_goes_on:
                self.table = {}
            self.snapshot_goes_on = message.get("more") is True
        if message.get("kind") in ("snapshot", "update"):
            for entry in message["entries"]:
                self.table[entry["name"]] = (entry["type"], entry["value"])
        elif message.get("kind") == "log":
            self.log.extend(message["lines"])
        return message

    async def recv(self, timeout=DEADLINE):
        """The next message that is not a "log" one (those the robot posts at any time)."""
        until = time.monotonic() + timeout
        while True:
            message = await self.read(max(until - time.monotonic(), 0.001))
            if message.get("kind") != "log":
                return message

    async def recv_own(self, timeout=DEADLINE):
        """The next message that is neither "log" nor an update of the robot's view alone: what answers
        this peer's own messages (the robot program publishes at any time)."""
        until = time.monotonic() + timeout
        while True:
            message = await self.recv(max(until - time.monotonic(), 0.001))
            robot_only = message.get("kind") == "update" and all(
                e["name"].startswith(ROBOT + "/") for e in message["entries"])
            if not robot_only:
                return message

    async def until_log(self, text):
        """Reads until a log line with this text has come; returns that line."""
        until = time.monotonic() + DEADLINE
        while True:
            for line in self.log:
                if line["text"] == text:
                    return line
            left = until - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no log line {text!r} within {DEADLINE} s; the peer has {self.log}")
            await self.read(left)

    async def rest_of_snapshot(self):
        """Reads the snapshot's pieces after the first, and whatever comes between them."""
        until = time.monotonic() + DEADLINE
        while self.snapshot_goes_on:
            await self.read(max(until - time.monotonic(), 0.001))

    async def send(self, message):
        await self.ws.send(message if isinstance(message, (str, bytes)) else json.dumps(message))

    async def until(self, predicate, what):
        """Reads until predicate(self.table) holds; returns the messages read."""
        messages = []
        until = time.monotonic() + DEADLINE
        while not predicate(self.table):
            left = until - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {what} within {DEADLINE} s; the peer holds {self.table}")
            messages.append(await self.recv(left))
        return messages

    async def until_message(self, predicate, what):
        """Reads until a message for which predicate(message) holds; returns the messages read."""
        messages = []
        until = time.monotonic() + DEADLINE
        while not messages or not predicate(messages[-1]):
            left = until - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {what} within {DEADLINE} s; read {messages}")
            messages.append(await self.recv(left))
        return messages

    async def closed(self):
        """Reads until the server closes; returns (code, reason) of its close frame."""
        try:
            while True:
                await asyncio.wait_for(self.ws.recv(), DEADLINE)
        except websockets.ConnectionClosed as closed:
            return (closed.rcvd.code, closed.rcvd.reason) if closed.rcvd else (None, "")

    async def close(self):
        await self.ws.close()


class SimTestCase(unittest.IsolatedAsyncioTestCase):
    EXTRA_ARGS = ()
    # Tests that are not about liveness must not lose a peer to a loaded machine that keeps it from
    # answering a ping in time.
    IDLE_TIMEOUT_ARGS = ("--idle-timeout", "60000", "--viewer-idle-timeout", "60000")

    async def asyncSetUp(self):
        self.sim = await asyncio.to_thread(start_sim, (*self.IDLE_TIMEOUT_ARGS, *self.EXTRA_ARGS))
        self.peers = []

    async def asyncTearDown(self):
        for peer in self.peers:
            try:
                await asyncio.wait_for(peer.close(), DEADLINE)
            except Exception:  # the server may have closed it already
                pass
        code = await asyncio.to_thread(self.sim.stop)
        self.assertEqual(code, 0, f"orvex-sim exited with {code}:\n{self.sim.stderr()}")

    async def peer(self, **kwargs):
        """A connected peer whose snapshot has been read."""
        peer = await Peer.open(self.sim.port, **kwargs)
        self.peers.append(peer)
        first = await peer.recv()
        self.assertEqual(first["kind"], "snapshot", first)
        await peer.rest_of_snapshot()
        return peer

    async def newcomer(self):
        """A peer admitted into a slot that frees only once the server is done with a peer that left."""
        until = time.monotonic() + DEADLINE
        while True:
            peer = await Peer.open(self.sim.port)
            try:
                first = await peer.recv()
                self.assertEqual(first["kind"], "snapshot", first)
                await peer.rest_of_snapshot()
                self.peers.append(peer)
                return peer
            except websockets.ConnectionClosed:
                self.assertLess(time.monotonic(), until, "no slot freed after a peer left")

    async def console(self, id=1):
        """A connected peer that has said hello as a console."""
        peer = await self.peer()
        await peer.send({"kind": "hello", "role": "console", "id": id})
        await peer.until_message(lambda m: m == {"kind": "ack", "id": id}, "ack of hello")
        return peer

    async def enabled_by(self, peer, watcher):
        """`peer` enables the robot; returns once `watcher` sees the robot enabled."""
        await self.set(peer, f"{PANEL}/mode/enabled?", True, 100)
        await watcher.until(lambda t: t.get(f"{ROBOT}/enabled?") == ("boolean", True), "enabled robot")

    async def set(self, peer, name, v, id):
        """Writes and waits for the ack; returns the messages read on the way."""
        await peer.send({"kind": "set", "name": name, "value": v, "id": id})
        messages = []
        while True:
            message = await peer.recv()
            messages.append(message)
            if message["kind"] == "error":
                self.fail(f"set {name} = {v!r} refused: {message}")
            if message == {"kind": "ack", "id": id}:
                return messages


def main(doc=__doc__):
    """Runs the tests of the __main__ module against the orvex-sim and plug-in named on the command line."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--orvex-sim", required=True, help="the orvex-sim executable")
    parser.add_argument("--plugin", required=True, help="libdsqx.so")
    parser.add_argument("--joysticks", help="libdsqx_joysticks.so, loaded after the plug-in (the tests that need it skip without)")
    known, rest = parser.parse_known_args()
    for path in (known.orvex_sim, known.plugin, *([known.joysticks] if known.joysticks else [])):
        if not os.path.isfile(path):
            parser.error(f"{path}: no such file; build it first")
    PATHS.orvex_sim, PATHS.plugin, PATHS.joysticks = known.orvex_sim, known.plugin, known.joysticks
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
