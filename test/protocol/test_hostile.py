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
import os
import socket
import struct
import threading
import time
import unittest

import websockets

import test_protocol as protocol
from test_protocol import DEADLINE, DEFAULTS, PANEL, ROBOT, Peer
from raw_peer import open_raw_peer  # noqa: E402

# Generous bounds: orvex-sim may run under a sanitizer on a loaded machine with two cores.
LATENCY_BOUND = 5.0        # seconds from another peer's write to its update
MEMORY_HEADROOM = 160 << 20  # bytes over what orvex-sim held once started
# AddressSanitizer keeps freed memory aside (256 MiB by default) before reusing it, which would count as
# memory orvex-sim holds: a small quarantine leaves the figure to what it really holds.
os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + " quarantine_size_mb=8"


def read_to_end(s, received):
    """Reads until the server ends the connection; returns (text frames, close code or None)."""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
    except ConnectionResetError:
        pass
    s.close()
    texts, code, at = 0, None, 0
    while at + 2 <= len(received):
        opcode, length = received[at] & 0x0F, received[at + 1] & 0x7F
        at += 2
        if length == 126:
            (length,) = struct.unpack_from("!H", received, at)
            at += 2
        elif length == 127:
            (length,) = struct.unpack_from("!Q", received, at)
            at += 8
        if at + length > len(received):
            break
        if opcode == 1:
            texts += 1
        elif opcode == 8 and length >= 2:
            (code,) = struct.unpack_from("!H", received, at)
        at += length
    return texts, code


def rss(pid):
    """The resident memory of a process, in bytes."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmRSS for process {pid}")


def client_frame(opcode, payload=b"", length=None, fin=True, mask=True, rsv=0):
    """A frame as a client sends it; `length` overrides the announced length (no payload then)."""
    head = bytes([(0x80 if fin else 0) | rsv | opcode])
    announced = len(payload) if length is None else length
    bit = 0x80 if mask else 0
    if announced < 126:
        head += bytes([bit | announced])
    elif announced < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", announced)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", announced)
    if not mask:
        return head + payload
    key = b"\x12\x34\x56\x78"
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def close_code(received):
    """The code of the close frame among the server's frames in `received`; None until one is whole."""
    at = 0
    while at + 2 <= len(received):
        opcode, length = received[at] & 0x0F, received[at + 1] & 0x7F
        at += 2
        if length >= 126:
            size = 2 if length == 126 else 8
            if at + size > len(received):
                return None
            length = int.from_bytes(received[at:at + size], "big")
            at += size
        if at + length > len(received):
            return None
        if opcode == 8:
            return struct.unpack_from("!H", received, at)[0] if length >= 2 else 1005
        at += length
    return None


def send_frames(port, data):
    """Upgrades by hand, sends `data`, and reads until the server's close frame or the connection's end:
    (close code or None, everything read)."""
    s, received = open_raw_peer(port)
    with s:
        s.sendall(data)
        try:
            while close_code(received) is None and (chunk := s.recv(65536)):
                received += chunk
        except ConnectionResetError:
            pass
    return close_code(received), received


def http_exchange(port, request):
    """Sends `request` on a fresh connection; returns what came back before the server closed it."""
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
        s.sendall(request)
        received = b""
        while chunk := s.recv(65536):
            received += chunk
        return received


def first_bytes(port):
    """A peer with a tiny receive buffer that reads the first bytes of its first message and no more."""
    s, received = open_raw_peer(port)
    while len(received) < 2:
        received += s.recv(2)
    return s, received


class HostileCase(protocol.SimTestCase):
    """Checks, after each case, that what must stay as it was has."""

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.watcher = await self.peer()
        self.memory_ceiling = rss(self.sim.proc.pid) + MEMORY_HEADROOM
        self.marker = 0

    async def round_trip(self):
        """Seconds from the watcher's write to its update."""
        self.marker += 1
        start = time.monotonic()
        await self.watcher.send({"kind": "set", "name": "/test/marker", "value": self.marker, "id": self.marker})
        await self.watcher.until(lambda t: t.get("/test/marker") == ("double", self.marker), "the watcher's marker")
        return time.monotonic() - start

    async def assert_unchanged(self):
        self.assertLess(await self.round_trip(), LATENCY_BOUND, "another peer's write came back late")
        self.assertLess(rss(self.sim.proc.pid), self.memory_ceiling, "orvex-sim's memory grew")
        fresh = await Peer.open(self.sim.port)
        first = await fresh.recv()
        self.assertEqual(first["kind"], "snapshot")
        await fresh.rest_of_snapshot()
        await fresh.close()
        self.assertEqual({n: fresh.table.get(n) for n in DEFAULTS}, DEFAULTS, "the panel changed")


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


class Http(HostileCase):

    async def test_requests_the_standard_refuses_get_its_answer(self):
        upgrade = (b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
        cases = [
            ("GET without Host", b"GET / HTTP/1.1\r\n\r\n", b"400"),
            ("two Host headers", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", b"400"),
            ("Content-Length and Transfer-Encoding",
             b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n", b"400"),
            ("a request line that is not HTTP", b"\x16\x03\x01 hello\r\n\r\n", b"400"),
            ("POST to a file", b"POST /index.html HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", b"405"),
            ("a method HTTP does not define", b"BREW / HTTP/1.1\r\nHost: a\r\n\r\n", b"501"),
            ("a header over 8 KiB", b"GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + b"p" * 9000 + b"\r\n\r\n", b"431"),
            ("an upgrade without Host", b"GET /ws HTTP/1.1\r\n" + upgrade + b"\r\n", b"400"),
            ("an upgrade from another page", b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
             + upgrade + b"\r\n", b"403"),
        ]
        for what, request, status in cases:
            with self.subTest(sends=what):
                answer = await asyncio.to_thread(http_exchange, self.sim.port, request)
                self.assertTrue(answer.startswith(b"HTTP/1.1 " + status + b" "), answer[:80])
                await self.assert_unchanged()

    async def test_connections_that_never_finish_their_request_keep_nobody_out(self):
        # 300 connections, each sending its request one byte a second from a thread of their own.
        port = self.sim.port
        request = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Slow: ".encode() + b"s" * 100
        slow = [socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) for _ in range(300)]
        stop = threading.Event()
        closed = set()

        def trickle():
            for at in range(len(request)):
                for i, s in enumerate(slow):
                    if i not in closed:
                        try:
                            s.sendall(request[at:at + 1])
                        except OSError:
                            closed.add(i)
                if stop.wait(1.0):
                    return

        trickler = threading.Thread(target=trickle)
        trickler.start()
        try:
            # The operator's page and its WebSocket, as a browser loads them.
            for path in ("/", "/main.js", "/style.css"):
                with self.subTest(loads=path):
                    answer = await asyncio.to_thread(
                        http_exchange, port, f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
                    self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:80])
            await self.console()
            await self.assert_unchanged()
        finally:
            stop.set()
            trickler.join()
        # Each was closed, to make room or at its deadline, and none was answered.
        for s in slow:
            with s:
                try:
                    self.assertEqual(s.recv(4096), b"")
                except ConnectionResetError:
                    pass


async def watch_flood(port, count, ready):
    """Another program: a peer that reads every update of the flood and checks their order."""
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", open_timeout=DEADLINE, ping_interval=None,
                                  max_size=None, max_queue=None) as ws:
        reading = protocol.messages(ws)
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
        reading = protocol.messages(ws)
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


def run_coroutine(coroutine_function, *args):
    """Runs the coroutine to its end on a loop of its own, in a process of its own as a program would be
    (the test's loop runs in debug mode, far too slow for a script's pace)."""
    return asyncio.run(coroutine_function(*args))


class LargeSnapshot(HostileCase):
    """Peers that never read are dropped as silent, as with orvex-sim's own liveness settings, but after
    3 s rather than 1: this test's own peers answer pings from a loop in debug mode that 30 MB of
    updates keep busy, and under a sanitizer on a loaded machine 1 s is too little for them."""
    IDLE_TIMEOUT_ARGS = ("--idle-timeout", "3000", "--viewer-idle-timeout", "3000")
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
        if not protocol.PATHS.joysticks:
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
        if not protocol.PATHS.joysticks:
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
        if not protocol.PATHS.joysticks:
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


def http_get(port, target, headers=b""):
    """One GET of `target` on a fresh connection that asks to be closed: (status, headers, body)."""
    request = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n".encode() + headers + b"\r\n"
    answer = http_exchange(port, request)
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), head, body


class RecordingsApi(HostileCase):
    """The recordings' HTTP API: what a page of another site, a rebound DNS name or a careless script
    sends gets a refusal with a reason, nothing outside the recording folder is ever read, and the
    console keeps working."""

    async def asyncSetUp(self):
        await super().asyncSetUp()
        status, _, body = await asyncio.to_thread(http_get, self.sim.port, "/api/sessions")
        self.assertEqual(status, 200, body)
        self.session = json.loads(body)["current"]
        self.assertIsNotNone(self.session, body)

    async def test_requests_outside_the_api_forms_are_refused_with_a_reason(self):
        port, s = self.sim.port, f"/api/sessions/{self.session}"
        cases = [
            # (what is sent: target and extra headers, the status, what the answer's body says)
            ("a path out of the folder", "/api/sessions/../../../etc/passwd", b"", 404, b"no such recording resource"),
            ("an escaped path out of it", "/api/sessions/%2e%2e%2f%2e%2e%2fetc%2fpasswd", b"", 404, b"no such"),
            ("a session id with a NUL", f"{s}%00/timeline", b"", 404, b"no such"),
            ("an id of the right form that is not there", "/api/sessions/20000101-000000-1", b"", 404, b"no session"),
            ("an id that is a file name", f"{s}.sqlite", b"", 404, b"no such"),
            ("an endpoint that is not one", f"{s}/delete", b"", 404, b"no such"),
            ("a parameter twice", f"{s}/table?at=1&at=2", b"", 400, b"given twice"),
            ("a moment past the range", f"{s}/table?at=99999999999999999999", b"", 400, b"at must be"),
            ("a negative moment", f"{s}/table?at=-1", b"", 400, b"at must be"),
            ("a broken escape", f"{s}/series?name=%zz", b"", 400, b"broken %-escape"),
            ("a name with a NUL", f"{s}/series?name=%00", b"", 400, b"without NUL"),
            ("an entry the session never had", f"{s}/series?name=%2Fno%2Fsuch", b"", 404, b"no entry"),
            ("a page of another site", "/api/sessions", b"Origin: http://evil.example\r\n", 403, b"Origin or Host"),
        ]
        for what, target, headers, status, says in cases:
            with self.subTest(sends=what):
                got, head, body = await asyncio.to_thread(http_get, port, target, headers)
                self.assertEqual(got, status, body)
                self.assertIn(says, body)
                self.assertNotIn(b"root:", body)
                self.assertIn(b"X-Content-Type-Options: nosniff", head)
                await self.assert_unchanged()

    async def test_what_the_server_refuses_for_every_path_it_refuses_for_the_api_too(self):
        port = self.sim.port
        cases = [
            ("a rebound DNS name", b"GET /api/sessions HTTP/1.1\r\nHost: rebound.example:80\r\n\r\n", b"403"),
            ("POST", b"POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", b"405"),
            ("DELETE", b"DELETE /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"405"),
            ("a target over 8 KiB", b"GET /api/sessions?" + b"a" * 9000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"431"),
            ("two Host headers", b"GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil\r\n\r\n", b"400"),
        ]
        for what, request, status in cases:
            with self.subTest(sends=what):
                answer = await asyncio.to_thread(http_exchange, port, request)
                self.assertTrue(answer.startswith(b"HTTP/1.1 " + status + b" "), answer[:80])
                await self.assert_unchanged()

    async def test_many_requests_at_once_are_answered_or_refused_and_the_console_keeps_driving(self):
        # 64 at once, past the API's queue: each gets an answer (200, or 503 for those beyond it), none waits
        # for ever, and a peer's writes come back as fast as ever meanwhile.
        port, target = self.sim.port, f"/api/sessions/{self.session}/timeline"
        with concurrent.futures.ThreadPoolExecutor(64) as pool:
            answers = pool.map(lambda _: http_get(port, target), range(64))
            latency = await self.round_trip()
            statuses = [status for status, _, _ in answers]
        self.assertLess(latency, LATENCY_BOUND)
        self.assertEqual(set(statuses) - {200, 503}, set(), statuses)
        self.assertIn(200, statuses)
        await self.assert_unchanged()


if __name__ == "__main__":
    protocol.main(__doc__)
