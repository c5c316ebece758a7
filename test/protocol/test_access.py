#!/usr/bin/python3
"""A console on another device, from outside: a real orvex-sim that listens beyond loopback asks every
request for its token, and one given a certificate speaks https and wss only, and keeps serving its
peers whatever is sent to its TLS port (a bad handshake, a stall in it, plain HTTP).

    /usr/bin/python3 test_access.py --orvex-sim PATH --plugin PATH [unittest arguments]

The certificate is made as README.md says, with the openssl command line.
"""

import asyncio
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

import websockets

import test_protocol as protocol
from test_protocol import DEADLINE, ENABLED, ROBOT_ENABLED, Peer

CERTIFICATES = {}


def setUpModule():
    folder = tempfile.mkdtemp(prefix="orvex-tls-")
    CERTIFICATES.update(folder=folder, cert=os.path.join(folder, "orvex-cert.pem"),
                        key=os.path.join(folder, "orvex-key.pem"))
    subprocess.run(["/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "30", "-subj", "/CN=orvex-sim", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", CERTIFICATES["key"], "-out", CERTIFICATES["cert"]],
                   check=True, capture_output=True)


def tearDownModule():
    shutil.rmtree(CERTIFICATES["folder"], ignore_errors=True)


def client_tls():
    """A client that trusts orvex-sim's certificate and checks the address it names."""
    return ssl.create_default_context(cafile=CERTIFICATES["cert"])


def exchange(port, request, tls=None):
    """Sends `request` on a fresh connection (over TLS with `tls`); returns what came back before the
    server closed it."""
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as raw:
        s = tls.wrap_socket(raw, server_hostname="127.0.0.1") if tls else raw
        with s:
            s.sendall(request)
            received = b""
            try:
                while chunk := s.recv(65536):
                    received += chunk
            except (ConnectionResetError, ssl.SSLError):
                pass
            return received


def header(answer, name):
    match = re.search(rb"\r\n" + name.encode() + rb": ([^\r]*)\r\n", answer, re.IGNORECASE)
    return match.group(1).decode() if match else None


def client_hello():
    """The first bytes a TLS client sends, as Python's own TLS makes them."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ssl.create_default_context().wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def closed_without_answer(s):
    """Reads until the server ends the connection; True if it did so before the deadline."""
    try:
        while s.recv(4096):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return True


class AccessCase(protocol.SimTestCase):
    """orvex-sim beyond loopback; `token` is the one its dashboard line shows."""
    TLS = False

    async def asyncSetUp(self):
        if self.TLS:
            self.EXTRA_ARGS = (*self.EXTRA_ARGS, "--tls-cert", CERTIFICATES["cert"], "--tls-key", CERTIFICATES["key"])
        await super().asyncSetUp()
        scheme = "https" if self.TLS else "http"
        line = await asyncio.to_thread(self.sim.wait_for_line, rf"dashboard: {scheme}://127\.0\.0\.1:\d+/\?token=(\S+)")
        self.token = line.group(1)
        self.tls = client_tls() if self.TLS else None
        self.origin = f"{scheme}://127.0.0.1:{self.sim.port}"

    def request(self, target, extra=b""):
        return exchange(self.sim.port, f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{self.sim.port}\r\n".encode()
                        + extra + b"Connection: close\r\n\r\n", self.tls)

    async def token_peer(self, **kwargs):
        """A peer whose snapshot has been read, over TLS when the server speaks it."""
        return await self.peer(ssl=self.tls, **kwargs)

    async def check_the_page_needs_the_token_and_with_it_drives_the_robot(self):
        # Without the token: 401 and nothing else, for the page, a file and the WebSocket.
        for target in ("/", "/main.js", f"/?token={self.token[:-1]}x"):
            with self.subTest(target=target):
                answer = await asyncio.to_thread(self.request, target)
                self.assertTrue(answer.startswith(b"HTTP/1.1 401 "), answer[:80])
                self.assertNotIn(self.token.encode(), answer)
        with self.assertRaises(websockets.InvalidStatusCode) as refused:
            await Peer.open(self.sim.port, ssl=self.tls, origin=self.origin)
        self.assertEqual(refused.exception.status_code, 401)
        # The URL it printed: sent on to the page without it, the token in a cookie from now on.
        answer = await asyncio.to_thread(self.request, f"/?token={self.token}")
        self.assertTrue(answer.startswith(b"HTTP/1.1 303 "), answer[:80])
        self.assertEqual(header(answer, "Location"), "/")
        cookie = header(answer, "Set-Cookie")
        name = f"quendle-token-{self.sim.port}"
        self.assertEqual(cookie, f"{name}={self.token}; Path=/; HttpOnly; SameSite=Strict" + ("; Secure" if self.TLS else ""))
        page = await asyncio.to_thread(self.request, "/", f"Cookie: {name}={self.token}\r\n".encode())
        self.assertTrue(page.startswith(b"HTTP/1.1 200 "), page[:80])
        self.assertIn(b"<html", page)
        # The page's WebSocket, with the cookie and the page's origin, drives the robot.
        console = await self.token_peer(origin=self.origin, headers={"Cookie": f"{name}={self.token}"})
        await console.send({"kind": "hello", "role": "console", "id": 1})
        await self.set(console, ENABLED, True, 2)
        await console.until(lambda t: t.get(ROBOT_ENABLED) == ("boolean", True), "the robot enabled")
        # The token shows once, in the dashboard line.
        self.assertEqual(self.sim.stderr().count(self.token), 1, self.sim.stderr())


class Token(AccessCase):
    EXTRA_ARGS = ("--listen", "0.0.0.0:0")

    async def test_beyond_loopback_the_page_needs_the_token_and_with_it_drives_the_robot(self):
        await self.check_the_page_needs_the_token_and_with_it_drives_the_robot()


class Tls(AccessCase):
    EXTRA_ARGS = ("--listen", "0.0.0.0:0", "--request-timeout", "1000")
    TLS = True

    async def test_https_and_wss_with_the_self_signed_pair(self):
        await self.check_the_page_needs_the_token_and_with_it_drives_the_robot()

    async def round_trip(self, watcher, marker):
        await watcher.send({"kind": "set", "name": "/test/marker", "value": marker, "id": marker})
        await watcher.until(lambda t: t.get("/test/marker") == ("double", marker), "the watcher's marker")

    async def test_what_is_sent_to_the_tls_port_keeps_nobody_out(self):
        watcher = await self.token_peer(headers={"Authorization": f"Bearer {self.token}"})
        port = self.sim.port
        hello = client_hello()
        cases = [
            # (what is sent, the bytes; each is closed without an answer, and the peers go on)
            ("plain HTTP", f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()),
            ("a plain WebSocket upgrade", f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n".encode()),
            ("a record that is not a handshake", b"\x17\x03\x03\x00\x05hello"),
            ("a ClientHello with its body garbled", hello[:5] + bytes(b ^ 0x5A for b in hello[5:])),
            ("a ClientHello cut short, then nothing", hello[:len(hello) // 2]),
            ("nothing at all", b""),
        ]
        def send(data):
            with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
                s.sendall(data)
                received = b""
                try:
                    while chunk := s.recv(4096):
                        received += chunk
                except ConnectionResetError:
                    pass
                return received

        for marker, (what, data) in enumerate(cases, start=1):
            with self.subTest(sends=what):
                # A stall is closed by the request timeout (1 s here): recv would raise at the deadline.
                received = await asyncio.to_thread(send, data)
                self.assertFalse(received.startswith(b"HTTP/"), received[:80])
                await self.round_trip(watcher, marker)

    async def test_many_stalled_handshakes_keep_nobody_out(self):
        # More than the 64 pending connections, each stalled in its handshake: the oldest make room, and
        # the operator's page and its WebSocket still come.
        port = self.sim.port
        hello = client_hello()
        stalled = [socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) for _ in range(100)]
        try:
            for s in stalled:
                s.sendall(hello[:20])
            name = f"quendle-token-{port}"
            page = await asyncio.to_thread(self.request, "/", f"Cookie: {name}={self.token}\r\n".encode())
            self.assertTrue(page.startswith(b"HTTP/1.1 200 "), page[:80])
            await self.token_peer(origin=self.origin, headers={"Cookie": f"{name}={self.token}"})
            for s in stalled:
                self.assertTrue(await asyncio.to_thread(closed_without_answer, s), "a stalled handshake stayed open")
        finally:
            for s in stalled:
                s.close()


if __name__ == "__main__":
    protocol.main(__doc__)
