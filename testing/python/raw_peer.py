"""A WebSocket peer made by hand over a plain socket, for what a library would refuse to do: read
nothing, read slowly, or send frames no library sends."""

import base64
import os
import socket

from orvex_sim import DEADLINE


def open_raw_peer(port, receive_buffer=4096, timeout=DEADLINE):
    """Connects to 127.0.0.1:`port`, upgrades to WebSocket on /ws and returns (socket, the bytes read
    past the upgrade's answer). A small `receive_buffer` (bytes; None leaves the system's) makes not
    reading fill it fast. Raises AssertionError if the upgrade is refused."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    received = b""
    while b"\r\n\r\n" not in received:
        chunk = s.recv(4096)
        if not chunk:
            s.close()
            raise AssertionError(f"no upgrade: {received!r}")
        received += chunk
    head, rest = received.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 101"):
        s.close()
        raise AssertionError(f"upgrade refused: {head!r}")
    return s, rest
