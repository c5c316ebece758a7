#!/usr/bin/python3
"""The wire protocol as a foreign peer sees it: a real orvex-sim with the driver-station plug-in, spoken
to over WebSocket with Debian's python3-websockets, as the dashboard and qx do (docs/protocol.md).

    /usr/bin/python3 test_protocol.py --orvex-sim PATH --plugin PATH [--joysticks PATH] [unittest arguments]

Each test starts its own orvex-sim on a free port (testing/python/orvex_sim.py: ready once its
--port-file exists) and stops it with SIGTERM at the end; the test fails if orvex-sim then exits with
anything but 0 (a sanitizer's report, say). What the server does with each message, error and limit in
detail is tested in C++ (platform/quendle/test/server/); this suite checks what only a whole orvex-sim
and a peer of another WebSocket implementation show. README.md beside it says which is checked where.
"""

import argparse
import asyncio
import collections
import json
import os
import signal
import sys
import time
import unittest
import urllib.error
import urllib.request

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


class BatchesOfAScriptedServer(unittest.IsolatedAsyncioTestCase):
    """The suite's own peer against a scripted server that batches: it must take a batch's messages one
    after another, as the peers of the product do, whether or not orvex-sim batches."""

    async def test_the_peer_takes_a_batchs_messages_in_order_as_if_each_came_alone(self):
        def update(name, value):
            return {"kind": "update", "entries": [{"name": name, "type": "double", "value": value}]}
        sent = [
            {"kind": "batch", "messages": [
                {"kind": "snapshot", "entries": [{"name": "/a", "type": "double", "value": 1}], "more": True},
                update("/a", 2),
                {"kind": "snapshot", "entries": [{"name": "/b", "type": "double", "value": 3}]},
                {"kind": "log", "lines": [{"time": 1, "text": "robot: history"}]}]},
            {"kind": "batch", "messages": []},
            {"kind": "batch", "messages": [update(f"{ROBOT}/mode", 4), {"kind": "ack", "id": 1}]},
            {"kind": "pong", "id": 2},
            {"kind": "batch", "messages": [{"kind": "batch", "messages": []}]},
        ]

        async def script(ws):
            for message in sent:
                await ws.send(json.dumps(message))
            await ws.wait_closed()

        async with websockets.serve(script, "127.0.0.1", 0) as server:
            port = server.sockets[0].getsockname()[1]
            peer = await Peer.open(port)
            self.assertEqual((await peer.recv())["kind"], "snapshot")
            await peer.rest_of_snapshot()
            self.assertEqual(peer.table, {"/a": ("double", 2), "/b": ("double", 3)})
            self.assertEqual(await peer.recv_own(), {"kind": "ack", "id": 1})
            self.assertEqual(await peer.read(), {"kind": "pong", "id": 2})
            self.assertEqual(peer.kinds, ["snapshot", "update", "snapshot", "log", "update", "ack", "pong"])
            self.assertEqual(peer.log, [{"time": 1, "text": "robot: history"}])
            with self.assertRaisesRegex(AssertionError, "malformed batch"):
                await peer.read()
            await peer.close()

            async with websockets.connect(f"ws://127.0.0.1:{port}/ws") as ws:
                reading = messages(ws)
                self.assertEqual([(await anext(reading))["kind"] for _ in range(7)], peer.kinds)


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


class Protocol(SimTestCase):

    async def test_snapshot_holds_the_panel_defaults_and_the_robot_view(self):
        # The robot program publishes its view just after its first line; a peer that came in between
        # sees it as an update, so take snapshots until one holds it.
        until = time.monotonic() + DEADLINE
        while True:
            peer = await Peer.open(self.sim.port)
            snapshot = await peer.recv()
            await peer.close()
            if f"{ROBOT}/mode" in peer.table or time.monotonic() > until:
                break
        self.assertEqual(snapshot["kind"], "snapshot")
        names = [entry["name"] for entry in snapshot["entries"]]
        self.assertEqual(names, sorted(names))
        for name, expected in DEFAULTS.items():
            self.assertEqual(peer.table.get(name), expected, name)
        for name in ROBOT_NAMES:
            self.assertIn(name, peer.table)
        self.assertEqual(peer.table[f"{ROBOT}/mode"], ("string", "teleop"))
        self.assertEqual(peer.table[f"{ROBOT}/enabled?"], ("boolean", False))

    async def test_a_large_table_comes_in_pieces_that_together_hold_it(self):
        writer = await self.peer()
        for i in range(20):  # 1.2 MB: a piece of 64 KiB takes two of these
            await self.set(writer, f"/test/big/{i:02}", f"{i}:" + "x" * 60000, i)
        fresh = await Peer.open(self.sim.port)
        self.peers.append(fresh)
        pieces = []
        while not pieces or pieces[-1].get("more"):
            message = await fresh.recv()
            self.assertEqual(message["kind"], "snapshot", message)
            pieces.append(message)
        self.assertGreaterEqual(len(pieces), 10)
        self.assertTrue(all(p["more"] is True for p in pieces[:-1]))
        self.assertNotIn("more", pieces[-1])
        names = [e["name"] for p in pieces for e in p["entries"]]
        self.assertEqual(names, sorted(names))
        self.assertEqual({n: v for n, v in fresh.table.items() if not n.startswith(ROBOT)},
                         {n: v for n, v in writer.table.items() if not n.startswith(ROBOT)})

    async def test_auto_gives_the_settled_panel_and_the_robot_view(self):
        peer = await self.peer()
        messages = await self.set(peer, f"{PANEL}/mode/auto?", True, 1)
        # The write's own update comes before its ack.
        self.assertEqual(messages[-2], {"kind": "update", "entries": [
            {"name": f"{PANEL}/mode/auto?", "type": "boolean", "value": True}]})
        settled = {f"{PANEL}/mode/teleop?": ("boolean", False), f"{PANEL}/mode/auto?": ("boolean", True),
                   f"{PANEL}/mode/test?": ("boolean", False), f"{PANEL}/mode/enabled?": ("boolean", False),
                   f"{ROBOT}/mode": ("string", "auto")}
        await peer.until(lambda t: all(t.get(n) == v for n, v in settled.items()),
                         "settled panel in autonomous mode")

    async def test_enabling_starts_the_match_time(self):
        peer = await self.peer()
        await self.set(peer, f"{PANEL}/mode/enabled?", True, 1)
        await peer.until(lambda t: t.get(f"{ROBOT}/enabled?") == ("boolean", True), "enabled robot")
        seen = []

        def grown(table):
            kind, time_ms = table.get(f"{ROBOT}/match_time", (None, 0))
            if not seen or seen[-1] != time_ms:
                seen.append(time_ms)
            return kind == "double" and len(seen) >= 4 and time_ms >= 100

        await peer.until(grown, "match time growing past 100 ms")
        self.assertEqual(seen, sorted(seen), "the match time went back while enabled")

    async def test_a_second_peer_sees_every_change_in_the_same_order(self):
        writer = await self.peer()
        watcher = await self.peer()
        writes = [(f"{PANEL}/mode/test?", True), (f"{PANEL}/alliance/station", 2),
                  (f"{PANEL}/alliance/red?", False), (f"{PANEL}/timing_hz", 250),
                  (f"{PANEL}/mode/teleop?", True), ("/test/note", "hello")]
        for i, (name, v) in enumerate(writes):
            await self.set(writer, name, v, i)
        # Everything before the marker reached both peers in one order: their tables agree there.
        await self.set(writer, "/test/marker", "end", 99)
        is_marked = lambda t: t.get("/test/marker") == ("string", "end")
        await writer.until(is_marked, "marker")
        updates = await watcher.until(is_marked, "marker")
        self.assertEqual(watcher.table, writer.table)
        written = {e["name"] for u in updates for e in u.get("entries", [])}
        self.assertTrue({name for name, _ in writes} <= written, written)
        # What the plug-in and the robot made of the writes arrives too.
        await watcher.until(lambda t: t.get(f"{PANEL}/timing_hz") == ("double", 100)
                            and t.get(f"{ROBOT}/station") == ("string", "blue 2"), "clamped rate and blue 2")

    async def test_a_mode_change_reaches_every_peer_as_a_robot_line_in_a_log_message(self):
        line = "robot: autonomous disabled, no station, ds attached"
        peer = await self.peer()
        before_ms = time.time_ns() // 1_000_000
        await self.set(peer, f"{PANEL}/mode/auto?", True, 1)
        posted = await peer.until_log(line)
        self.assertEqual(set(posted), {"time", "text"})
        self.assertTrue(before_ms - 1000 <= posted["time"] <= time.time_ns() // 1_000_000 + 1000, posted)

        # A newcomer gets the history right after its snapshot: the robot's first line, then this one.
        fresh = await self.peer()
        await fresh.until_log(line)
        self.assertEqual(fresh.kinds[:2], ["snapshot", "log"])
        self.assertEqual([entry["text"] for entry in fresh.log], ["robot: teleop disabled, no station", line])

    async def test_writes_the_panel_and_the_robot_view_refuse_get_an_error_and_change_nothing(self):
        # The entries' types are the plug-in's, the read-only prefix orvex-sim's; every other refusal is
        # the server's own and is checked in C++.
        peer = await self.peer()
        watcher = await self.peer()
        before = dict(peer.table)
        cases = [
            ({"name": ENABLED, "value": "yes"}, f"{ENABLED} is a boolean; send true or false"),
            ({"name": f"{PANEL}/timing_hz", "value": "fast"}, f"{PANEL}/timing_hz is a double; send a number"),
            ({"name": ROBOT_ENABLED, "value": True, "retype": True},
             f"{ROBOT_ENABLED} is read-only: the host publishes it for peers to read"),
        ]
        for id, (fields, says) in enumerate(cases, start=1):
            with self.subTest(fields=fields):
                await peer.send({"kind": "set", **fields, "id": id})
                self.assertEqual(await peer.recv_own(), {"kind": "error", "id": id, "message": says})
        # Nothing reached the other peer before this marker, and the table is as it was.
        await self.set(peer, "/test/marker", "end", 99)
        updates = await watcher.until(lambda t: "/test/marker" in t, "marker")
        self.assertEqual([e["name"] for u in updates for e in u["entries"] if not e["name"].startswith(ROBOT)],
                         ["/test/marker"])
        fresh = await self.peer()
        self.assertEqual({n: v for n, v in fresh.table.items() if not n.startswith(ROBOT)},
                         {**{n: v for n, v in before.items() if not n.startswith(ROBOT)},
                          "/test/marker": ("string", "end")})

    async def test_a_ping_gets_a_pong_with_its_id_in_order_and_only_its_sender_does(self):
        peer = await self.peer()
        watcher = await self.peer()
        await peer.send({"kind": "ping", "id": 1})
        await peer.send({"kind": "set", "name": "/test/note", "value": "after the ping", "id": 2})
        await peer.send({"kind": "ping"})
        self.assertEqual([await peer.recv_own() for _ in range(4)], [
            {"kind": "pong", "id": 1},
            {"kind": "update", "entries": [{"name": "/test/note", "type": "string", "value": "after the ping"}]},
            {"kind": "ack", "id": 2},
            {"kind": "pong"},
        ])
        self.assertEqual((await watcher.recv_own())["kind"], "update", "the other peer got a pong")

    async def test_a_message_in_several_frames_is_one_message(self):
        peer = await self.peer()
        text = json.dumps({"kind": "set", "name": f"{PANEL}/mode/test?", "value": True, "id": 1})
        await peer.ws.send([text[i:i + 7] for i in range(0, len(text), 7)])
        await peer.until_message(lambda m: m == {"kind": "ack", "id": 1}, "ack of the fragmented set")
        await peer.until(lambda t: t.get(f"{ROBOT}/mode") == ("string", "test"), "the robot in test mode")

    async def test_http_serves_the_dashboard_beside_orvex_sim_by_default(self):
        def get(path):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.sim.port}{path}", timeout=DEADLINE) as r:
                    return r.status, r.headers["Content-Type"], r.read()
            except urllib.error.HTTPError as e:
                return e.code, None, b""
        status, content_type, body = await asyncio.to_thread(get, "/")
        self.assertEqual((status, content_type), (200, "text/html; charset=utf-8"))
        self.assertIn(b"<html", body.lower())
        self.assertEqual((await asyncio.to_thread(get, "/no-such-file"))[0], 404)


class Origins(SimTestCase):
    EXTRA_ARGS = ("--allow-origin", "http://dash.example:8080")

    async def test_allow_origin_lets_that_page_drive_the_robot_and_no_other(self):
        for origin, refused in [("http://dash.example:8080", None), (f"http://127.0.0.1:{self.sim.port}", None),
                                ("http://evil.example", 403)]:
            with self.subTest(origin=origin):
                try:
                    peer = await Peer.open(self.sim.port, origin=origin)
                except websockets.InvalidStatusCode as e:
                    self.assertEqual(e.status_code, refused)
                    continue
                self.assertIsNone(refused, "upgrade accepted")
                self.assertEqual((await peer.recv())["kind"], "snapshot")
                await peer.close()


class PeerLimit(SimTestCase):

    async def test_a_peer_beyond_64_is_closed_with_1013(self):
        for _ in range(64):
            await self.peer()
        extra = await Peer.open(self.sim.port)
        code, reason = await extra.closed()
        self.assertEqual(code, 1013)
        self.assertIn("64", reason)
        await self.peers.pop().close()
        await self.newcomer()


class PeerLimitOption(SimTestCase):
    EXTRA_ARGS = ("--max-peers", "2")

    async def test_max_peers_sets_the_limit(self):
        await self.peer()
        await self.peer()
        extra = await Peer.open(self.sim.port)
        code, reason = await extra.closed()
        self.assertEqual(code, 1013)
        self.assertIn("2", reason)


def disabled_in(messages):
    """Whether any of these messages writes false to the panel's enabled entry."""
    return any(e["name"] == ENABLED and e["value"] is False for m in messages for e in m.get("entries", []))


class ConsoleLoss(SimTestCase):
    """orvex-sim's own liveness settings (a second) and its default action: the robot is disabled."""
    IDLE_TIMEOUT_ARGS = ()
    EXTRA_ARGS = ("--max-peers", "4")  # full in the test below, so that an admission shows a peer is gone

    async def test_a_frozen_console_counts_as_lost(self):
        watcher = await self.peer()
        console = await self.console()
        await self.enabled_by(console, watcher)
        # It stops reading, and so answers no ping: the socket stays open, nothing comes from it.
        console.ws.transport.pause_reading()
        await watcher.until(lambda t: t.get(ROBOT_ENABLED) == ("boolean", False), "disabled robot")
        console.ws.transport.resume_reading()
        code, _ = await console.closed()
        self.assertIsNone(code, "a silent peer is dropped without a close frame")

    async def test_the_robot_stays_enabled_until_the_last_console_goes(self):
        watcher = await self.peer()
        script = await self.peer()  # never says hello, as qx
        first = await self.console(1)
        last = await self.console(2)
        await self.enabled_by(script, watcher)
        marker = 0
        for leaving in (script, first):
            await leaving.close()
            await self.newcomer()  # the server is done with the peer that left
            marker += 1
            messages = await self.set(watcher, "/test/marker", marker, marker)
            self.assertFalse(disabled_in(messages), "disabled after a peer that is not the last console left")
            self.assertEqual(watcher.table[ROBOT_ENABLED], ("boolean", True))
        await last.close()
        await watcher.until(lambda t: t.get(ROBOT_ENABLED) == ("boolean", False), "disabled robot")


class HostFrozen(SimTestCase):
    """Peers are judged by their own silence: orvex-sim frozen for several idle timeouts drops nobody who
    answers its pings once it runs again."""
    IDLE_TIMEOUT_ARGS = ("--idle-timeout", "500", "--viewer-idle-timeout", "1000")

    async def test_peers_that_answer_pings_outlive_a_sigstop_of_orvex_sim(self):
        console = await self.console()
        viewers = [await self.peer() for _ in range(3)]
        await self.enabled_by(console, viewers[0])
        # The freeze itself is what is tested: three viewer timeouts, six of the console's.
        os.kill(self.sim.proc.pid, signal.SIGSTOP)
        try:
            await asyncio.sleep(3)
        finally:
            os.kill(self.sim.proc.pid, signal.SIGCONT)
        # Past a whole viewer timeout after it ran again, with pings answered meanwhile.
        await asyncio.sleep(2)
        for i, peer in enumerate([console, *viewers], start=10):
            await self.set(peer, "/test/alive", i, i)
        self.assertEqual(viewers[0].table.get(ROBOT_ENABLED), ("boolean", True), "the console was lost")


class ConsoleLossOption(SimTestCase):
    EXTRA_ARGS = ("--on-console-loss", f"{PANEL}/mode/estop?=true", "--on-console-loss", "/test/lost=console lost")

    async def test_the_option_replaces_the_default_writes(self):
        watcher = await self.peer()
        console = await self.console()
        await self.enabled_by(console, watcher)
        await console.close()
        await watcher.until(lambda t: t.get(f"{ROBOT}/estop?") == ("boolean", True)
                            and t.get(ROBOT_ENABLED) == ("boolean", False)
                            and t.get("/test/lost") == ("string", "console lost"), "e-stopped robot")


class NoConsoleLossAction(SimTestCase):
    EXTRA_ARGS = ("--on-console-loss", "none", "--max-peers", "2")

    async def test_none_leaves_the_robot_as_it_was(self):
        watcher = await self.peer()
        console = await self.console()
        await self.enabled_by(console, watcher)
        await console.close()
        await self.newcomer()
        messages = await self.set(watcher, "/test/marker", 1, 1)
        self.assertFalse(disabled_in(messages))
        self.assertEqual(watcher.table[ROBOT_ENABLED], ("boolean", True))


class ConsoleLossRefusedAtStart(unittest.TestCase):

    def test_a_write_that_cannot_be_made_stops_the_start(self):
        cases = [
            ((f"{ENABLED}=yes",), f"{ENABLED} is a boolean; give true or false"),
            ((f"{PANEL}/timing_hz=fast",), f"{PANEL}/timing_hz is a double; give a finite number"),
            ((f"{ROBOT_ENABLED}=false",), f"{ROBOT_ENABLED} is read-only"),
            (("none", f"{ENABLED}=false"), "'none' writes nothing; give it alone"),
        ]
        for writes, says in cases:
            with self.subTest(writes=writes):
                args = [a for w in writes for a in ("--on-console-loss", w)]
                sim = OrvexSim(PATHS.orvex_sim, ["--dashboard", "", "--extension", PATHS.plugin, *args])
                self.assertEqual(sim.wait(), 1, sim.stderr())
                self.assertIn(says, sim.stderr())
                self.assertNotIn("dashboard: http", sim.stderr(), "the server started")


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


if __name__ == "__main__":
    main()
