#!/usr/bin/python3
"""Hostile peers and bad input, black box: a real orvex-sim with the driver-station plug-in, sent what
an attacker on the same network or a careless script would send. Each case names what it sends, what
the server must answer (a close code, an HTTP status, an error message) and what must stay as it was:
the panel's entries, another peer's connection and how fast its writes come back, orvex-sim's memory.

    /usr/bin/python3 test_hostile.py --orvex-sim PATH --plugin PATH [--joysticks PATH] [unittest arguments]

Raw sockets send what the WebSocket library would refuse to; python3-websockets the ordinary traffic.
"""

import asyncio
import concurrent.futures
import json
import multiprocessing

import websockets

from harness import DEADLINE, PANEL, PATHS, ROBOT, main, messages
from hostile import LATENCY_BOUND, HostileCase, client_frame, first_bytes, read_to_end, rss, run_coroutine, send_frames


class Frames(HostileCase):

    async def test_frames_the_protocol_forbids_are_closed_with_their_code(self):
        set_text = json.dumps({"kind": "set", "name": "/test/x", "value": True}).encode()
        cases = [
            # (what is sent, the bytes, close code, text the server says first)
            ("a 64-bit length with its top bit set, 2^63", client_frame(1, length=1 << 63), 1002, None),
            ("a 64-bit length of 2^64 - 1", client_frame(1, length=(1 << 64) - 1), 1002, None),
            ("a message over 64 KiB, 70,000 bytes", client_frame(1, b" " * 70000), 1009, b"message over 65536 bytes"),
            ("a frame that is not masked", client_frame(1, set_text, mask=False), 1002, None),
            ("a reserved bit set", client_frame(1, set_text, rsv=0x20), 1002, None),
            ("a ping in fragments", client_frame(9, b"ab", fin=False), 1002, None),
            ("text that is not UTF-8", client_frame(1, b'{"kind":"set","name":"/test/\xff","value":1}'), 1007, None),
        ]
        for what, data, code, says in cases:
            with self.subTest(sends=what):
                got, received = await asyncio.to_thread(send_frames, self.sim.port, data)
                self.assertEqual(got, code)
                if says:
                    self.assertIn(says, received)
                await self.assert_unchanged()

    async def test_a_binary_frame_is_an_error_and_the_connection_stays(self):
        peer = await self.peer()
        await peer.send(b'{"kind":"set","name":"/test/x","value":1}')
        answer = await peer.recv()
        self.assertEqual(answer["kind"], "error")
        self.assertIn("binary", answer["message"])
        await self.set(peer, "/test/x", 2, 1)
        await self.assert_unchanged()


async def watch_flood(port, count, ready):
    """Another program: a peer that reads every update of the flood and checks their order."""
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", open_timeout=DEADLINE, ping_interval=None,
                                  max_size=None, max_queue=None) as ws:
        reading = messages(ws)
        assert (await anext(reading))["kind"] == "snapshot"
        ready.set()
        seen = 0
        while seen < count:
            message = await anext(reading)
            for entry in message.get("entries", []):
                if entry["name"] == "/test/flood":
                    seen += 1
                    assert entry["value"] == seen, f"update {entry['value']} came as number {seen}"
        return seen


async def flood(port, count):
    """A script that sends `count` sets without waiting and reads everything, like the library's default
    client (at most 32 messages read ahead, so it reads only as fast as it takes them)."""
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", open_timeout=DEADLINE, ping_interval=None,
                                  max_size=None) as ws:
        reading = messages(ws)
        assert (await anext(reading))["kind"] == "snapshot"

        async def send_all():
            for i in range(1, count + 1):
                await ws.send(f'{{"kind":"set","name":"/test/flood","value":{i},"id":{i}}}')

        sending = asyncio.create_task(send_all())
        updates = acks = 0
        while acks < count:
            message = await anext(reading)
            if message["kind"] == "update":
                # The host's own updates (the robot program's heartbeat) may come between.
                for entry in message["entries"]:
                    if entry["name"] == "/test/flood":
                        updates += 1
                        assert entry["value"] == updates, f"update {updates}: {message}"
            elif message["kind"] == "ack":
                acks += 1
                assert message["id"] == acks and acks <= updates, f"ack {acks}: {message}"
            elif message["kind"] != "log":
                raise AssertionError(f"after {acks} acks: {message}")
        await sending
        return acks


class Flood(HostileCase):
    COUNT = 100000

    async def test_a_script_that_writes_faster_than_it_reads_gets_every_answer_in_order(self):
        context = multiprocessing.get_context("spawn")
        with context.Manager() as manager, concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
            ready = manager.Event()
            watching = pool.submit(run_coroutine, watch_flood, self.sim.port, self.COUNT, ready)
            await asyncio.to_thread(ready.wait, DEADLINE)
            flooding = pool.submit(run_coroutine, flood, self.sim.port, self.COUNT)
            self.assertEqual(await asyncio.wrap_future(flooding), self.COUNT)
            self.assertEqual(await asyncio.wrap_future(watching), self.COUNT)
        # The watcher of every case read none of the flood while it ran: another peer looks now.
        await self.watcher.close()
        self.watcher = await self.peer()
        await self.assert_unchanged()


class LargeSnapshot(HostileCase):
    """Peers that never read are dropped as silent, as with orvex-sim's own liveness settings, but after
    3 s rather than 1: this test's own peers answer pings from a loop in debug mode that 30 MB of
    updates keep busy, and under a sanitizer on a loaded machine 1 s is too little for them."""
    IDLE_TIMEOUT_ARGS = ("--idle-timeout", "3000", "--viewer-idle-timeout", "3000")
    # Recording off: while it writes the filling's 30 MB to its file, the recorder holds them in its
    # queue (bounded, and tested on its own), which would be counted here against the snapshots.
    EXTRA_ARGS = ("--no-record",)
    ENTRIES = 500  # 30 MB of 60 KB strings, each write within every limit

    async def test_peers_that_never_read_a_large_table_cost_little_and_stall_nobody(self):
        # The watcher comes once the table is full: the 30 MB of updates of the filling are the writer's
        # alone (whose own writes wait while it reads them), not a test peer's to keep up with.
        await self.watcher.close()
        writer = await self.peer()
        value = "x" * 60000
        for i in range(self.ENTRIES):
            await writer.send({"kind": "set", "name": f"/test/big/{i:04}", "value": value, "id": i})
        await writer.until_message(lambda m: m == {"kind": "ack", "id": self.ENTRIES - 1}, "the last write's ack")
        self.watcher = await self.peer()
        self.assertIn(f"/test/big/{self.ENTRIES - 1:04}", self.watcher.table)
        # The ceiling leaves room for the table once, not for a copy of it for each of the eight.
        self.memory_ceiling += self.ENTRIES * len(value)

        # Eight peers connect and never read (but for the first bytes of the snapshot: it is on its way).
        # Each holds a piece of the snapshot at a time, not all of it.
        readers = await asyncio.gather(*(asyncio.to_thread(first_bytes, self.sim.port) for _ in range(8)))
        self.assertLess(rss(self.sim.proc.pid), self.memory_ceiling, "the snapshots are held whole")
        slowest = max([await self.round_trip() for _ in range(20)])
        self.assertLess(slowest, LATENCY_BOUND, "another peer's write waited for the snapshots")
        self.assertLess(rss(self.sim.proc.pid), self.memory_ceiling, "the snapshots are held whole")
        # Answering no ping, each is dropped without a close frame.
        for s, leftover in readers:
            _, code = await asyncio.to_thread(read_to_end, s, leftover)
            self.assertIsNone(code)
        await self.assert_unchanged()


class Arrays(HostileCase):
    """Arrays a careless script or an attacker sends: what cannot be one value of the table is refused
    with its reason; what the host cannot hold of a joystick frame is left out or clamped there."""

    async def test_arrays_that_cannot_be_a_value_are_refused_with_their_reason(self):
        if not PATHS.joysticks:
            self.skipTest("needs --joysticks")
        peer = await self.peer()
        deep = '{"kind":"set","name":"/test/deep","value":' + "[" * 30000 + "]" * 30000 + ',"id":%d}'
        cases = [
            # (what is sent, the message, part of the error)
            ("elements of two types", {"name": "/test/a", "value": [1, True]}, "must all be of one type"),
            ("a null element", {"name": "/test/a", "value": [0.5, None]}, "may not be null"),
            ("an object element", {"name": "/test/a", "value": [{"kind": "set"}]}, "may not be objects"),
            ("30,000 arrays nested", deep, "may not be arrays"),
            ("4097 elements", {"name": "/test/a", "value": [0] * 4097}, "at most 4096 elements"),
            ("an empty array, which has no type, for a new entry", {"name": "/test/a", "value": []}, "no element type"),
            ("booleans as axes", {"name": "/sim/joysticks/0/axes", "value": [True]}, "is a double[]"),
            ("numbers as buttons", {"name": "/sim/joysticks/0/buttons", "value": [1]}, "is a boolean[]"),
            ("an array as the enabled flag", {"name": f"{PANEL}/mode/enabled?", "value": [True]}, "is a boolean"),
            ("an array as the robot's axes", {"name": f"{ROBOT}/joysticks/0/axes", "value": [1]}, "read-only"),
        ]
        for i, (what, message, says) in enumerate(cases):
            with self.subTest(sends=what):
                await peer.send(message % i if isinstance(message, str) else {"kind": "set", **message, "id": i})
                answer = await peer.until_message(lambda m: m.get("id") == i, f"the answer to {what}")
                self.assertEqual(answer[-1]["kind"], "error", answer[-1])
                self.assertIn(says, answer[-1]["message"])
        self.assertNotIn("/test/a", peer.table)
        self.assertEqual(peer.table[f"{ROBOT}/joysticks/0/axes"], ("double[]", []))
        await self.assert_unchanged()

    async def test_a_frame_larger_than_the_host_holds_reaches_it_cut_and_clamped(self):
        if not PATHS.joysticks:
            self.skipTest("needs --joysticks")
        peer = await self.peer()
        await self.set(peer, "/sim/joysticks/0/axes", [5, -5, 0.5, -1e300] + [0.25] * 4092, 1)
        await self.set(peer, "/sim/joysticks/0/povs", [720, -7, 90.5, 45] + [0] * 100, 2)
        await self.set(peer, "/sim/joysticks/0/buttons", [True] * 4096, 3)
        await self.watcher.until(lambda t: t.get(f"{ROBOT}/joysticks/0/axes") == ("double[]", [1, -1, 0.5, -1] + [0.25] * 8)
                                 and t.get(f"{ROBOT}/joysticks/0/povs") == ("double[]", [-1, -1, -1, 45] + [0] * 8)
                                 and t.get(f"{ROBOT}/joysticks/0/buttons") == ("boolean[]", [True] * 32),
                                 "the robot's joystick 0 as the host holds it")
        await self.assert_unchanged()

    async def test_a_script_that_writes_the_largest_frames_it_may_costs_little(self):
        if not PATHS.joysticks:
            self.skipTest("needs --joysticks")
        # 400 writes of 4096 axes (about 40 KB each, 16 MB in all) sent without reading, then read. The
        # values are exact in a float, as the host stores axes.
        # A peer that reads this test's loop's pace cannot take 16 MB in a second: it would be closed as
        # too slow (1008), as it must. The watcher looks once the flood is over.
        await self.watcher.close()
        flooder = await self.peer()
        count = 400
        for i in range(count):
            await flooder.send({"kind": "set", "name": "/sim/joysticks/1/axes", "value": [i / 512] * 4096, "id": i})
        await flooder.until_message(lambda m: m.get("id") == count - 1, "the last answer")
        self.watcher = await self.peer()
        await self.watcher.until(lambda t: t.get(f"{ROBOT}/joysticks/1/axes") == ("double[]", [(count - 1) / 512] * 12),
                                 "the robot to see the last frame")
        await self.assert_unchanged()


class FullTable(HostileCase):
    EXTRA_ARGS = ("--max-table-bytes", "1048576")

    async def test_a_full_table_refuses_peers_but_not_the_hosts_writes_for_a_lost_console(self):
        console = await self.console()
        await self.enabled_by(console, self.watcher)
        filler = await self.peer()
        refused = None
        for i in range(40):  # 2.4 MB asked for, past the 1 MiB limit
            await filler.send({"kind": "set", "name": f"/test/fill/{i:02}", "value": "f" * 60000, "id": i})
            answer = await filler.until_message(lambda m: m.get("id") == i, f"the answer to write {i}")
            if answer[-1]["kind"] == "error":
                refused = answer[-1]
                break
        self.assertIsNotNone(refused, "the table took more than its limit")
        self.assertEqual(refused["message"], "the table would hold more than its limit of 1048576 bytes of names "
                                             "and values; write a shorter value")
        # The last console goes while the table is full: the robot is disabled all the same.
        await console.close()
        await self.watcher.until(lambda t: t.get(f"{ROBOT}/enabled?") == ("boolean", False)
                                 and t.get(f"{PANEL}/mode/enabled?") == ("boolean", False), "disabled robot")
        await self.assert_unchanged()


if __name__ == "__main__":
    main(__doc__)
