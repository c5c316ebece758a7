#!/usr/bin/python3
"""Hostile HTTP, black box: a real orvex-sim with the driver-station plug-in, sent the requests an
attacker on the same network or a careless script would send (malformed, oversized, slow, of another
site or a rebound DNS name), to its own files and to the recordings' API. Each case names what it sends,
what the server must answer and what must stay as it was (hostile.HostileCase).

    /usr/bin/python3 test_hostile_http.py --orvex-sim PATH --plugin PATH [--joysticks PATH] [unittest arguments]
"""

import asyncio
import concurrent.futures
import json
import socket
import threading

from harness import DEADLINE, main
from hostile import LATENCY_BOUND, HostileCase, http_exchange, http_get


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
    main(__doc__)
