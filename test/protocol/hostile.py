"""What the hostile suites share: raw frames and HTTP requests sent by hand, what the server answered
read back from the bytes, and the test case that checks, after each case, that what must stay as it was
has: the panel's entries, another peer's round trip, orvex-sim's memory.
"""

import asyncio
import os
import socket
import struct
import time

from harness import DEADLINE, DEFAULTS, Peer, SimTestCase
from raw_peer import open_raw_peer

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


def run_coroutine(coroutine_function, *args):
    """Runs the coroutine to its end on a loop of its own, in a process of its own as a program would be
    (the test's loop runs in debug mode, far too slow for a script's pace)."""
    return asyncio.run(coroutine_function(*args))


def http_get(port, target, headers=b""):
    """One GET of `target` on a fresh connection that asks to be closed: (status, headers, body)."""
    request = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n".encode() + headers + b"\r\n"
    answer = http_exchange(port, request)
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), head, body


class HostileCase(SimTestCase):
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
