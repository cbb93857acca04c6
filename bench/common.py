"""Shared pieces of the bounded loopback benchmarks: start the server in a
temporary directory, talk HTTP and WebSocket with asyncio, read its memory."""

import asyncio
import base64
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import time

HOST = "127.0.0.1"
PORT = 3000
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


class Server:
    """The server binary running in a fresh temporary directory."""

    def __init__(self, binary, env=None):
        self.dir = tempfile.mkdtemp(prefix="ym-bench-")
        self.out = open(os.path.join(self.dir, "stdout.log"), "wb")
        self.err = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.proc = subprocess.Popen([binary], cwd=self.dir, stdout=self.out,
                                     stderr=self.err, env=env)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection((HOST, PORT), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        self.stop()
        raise RuntimeError("server did not start")

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def hwm_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.out.close()
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


async def http(method, path, body=b"", timeout=10):
    """One request on a fresh connection; returns (status, body)."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, PORT), timeout)
    head = f"{method} {path} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nConnection: close\r\n"
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    writer.write(head.encode() + b"\r\n" + body)
    await writer.drain()
    data = await asyncio.wait_for(reader.read(), timeout)
    writer.close()
    status = int(data.split(b" ", 2)[1])
    return status, data.split(b"\r\n\r\n", 1)[1]


class Feed:
    """A WebSocket client that only reads text messages."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.messages = 0
        self.bytes = 0

    @classmethod
    async def open(cls, path, timeout=30):
        reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, PORT), timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write((f"GET {path} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(head.decode(errors="replace"))
        return cls(reader, writer)

    async def message(self, timeout=10):
        text = b""
        while True:
            b0, b1 = await asyncio.wait_for(self.reader.readexactly(2), timeout)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(await self.reader.readexactly(2), "big")
            elif n == 127:
                n = int.from_bytes(await self.reader.readexactly(8), "big")
            text += await asyncio.wait_for(self.reader.readexactly(n), timeout)
            if b0 & 0x80:
                self.messages += 1
                self.bytes += len(text)
                return text

    def close(self):
        self.writer.close()
