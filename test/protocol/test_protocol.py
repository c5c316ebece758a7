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

import asyncio
import json
import time
import unittest
import urllib.error
import urllib.request

import websockets

from harness import DEADLINE, DEFAULTS, ENABLED, PANEL, ROBOT, ROBOT_ENABLED, ROBOT_NAMES, Peer, SimTestCase, main, messages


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


if __name__ == "__main__":
    main(__doc__)
