"""Shared pieces of the fault scripts: the server in a working directory of
its own, raw HTTP and WebSocket clients over loopback, descriptor and memory
readings of the server process, small services to forward to, and the
result table every script prints.

Every wait here is bounded. Port 3000 is shared with other runs on the same
machine, so a script waits (bounded) until it is free before starting the
server, and gives it back as soon as it is done.
"""

import asyncio
import base64
import hashlib
import json
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
PORT = 3000
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def binary():
    """The server binary: $YM_BINARY, else the release build, else the default build."""
    env = os.environ.get("YM_BINARY")
    if env:
        return os.path.abspath(env)
    for d in ("build-release", "build"):
        path = os.path.join(ROOT, d, "yardmaster")
        if os.access(path, os.X_OK):
            return path
    sys.exit("no server binary: run scripts/setup --release, or set YM_BINARY")


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def port_accepts(port=PORT, timeout=0.2):
    try:
        socket.create_connection((HOST, port), timeout=timeout).close()
        return True
    except OSError:
        return False


def wait_port_free(timeout=900):
    """Waits until nothing has accepted on port 3000 for a second in a row."""
    deadline = time.monotonic() + timeout
    free_since = None
    announced = False
    while time.monotonic() < deadline:
        if port_accepts():
            free_since = None
            if not announced:
                print("port 3000 is busy (another run); waiting for it", flush=True)
                announced = True
            time.sleep(0.5)
            continue
        free_since = free_since or time.monotonic()
        if time.monotonic() - free_since >= 1.0:
            return
        time.sleep(0.1)
    sys.exit("port 3000 stayed busy; giving up")


class Server:
    """The server binary running in a working directory (fresh unless given)."""

    def __init__(self, directory=None, env_extra=None, path_prefix=None, args=(), wrapper=()):
        """`args` go to the server; `wrapper` is a command it runs under
        (prlimit, taskset)."""
        self.args = list(args)
        self.wrapper = list(wrapper)
        self.owned = directory is None
        self.dir = directory or tempfile.mkdtemp(prefix="ym-faults-")
        env = {k: v for k, v in os.environ.items()
               if k not in ("HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                            "HTTPS_PROXY", "https_proxy")}
        if path_prefix:
            env["PATH"] = path_prefix + ":" + env.get("PATH", "")
        env.update(env_extra or {})
        self.env = env
        self.proc = None
        self.out = self.err = None

    def start(self, attempts=5):
        """Starts the server once port 3000 is free; retries when another run
        takes the port between our check and our bind."""
        for _ in range(attempts):
            wait_port_free()
            self.out = open(os.path.join(self.dir, "stdout.log"), "ab")
            self.err = open(os.path.join(self.dir, "stderr.log"), "ab")
            self.proc = subprocess.Popen(self.wrapper + [binary()] + self.args, cwd=self.dir,
                                         stdout=self.out,
                                         stderr=self.err, env=self.env,
                                         start_new_session=True)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                if self.proc.poll() is not None:
                    break
                if port_accepts():
                    if self.proc.poll() is None:
                        return self
                time.sleep(0.01)
            code = self.proc.poll()
            self._close_logs()
            if code is None:
                self.kill()
                raise RuntimeError("server did not start listening")
            if "address already in use" not in self.stderr_text():
                raise RuntimeError(f"server exited with {code}: {self.stderr_text()[-500:]}")
            time.sleep(1)
        raise RuntimeError("port 3000 kept being taken by another run")

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def fds(self):
        """The server's open descriptors by kind (socket, pipe, file, other)."""
        kinds = {"socket": 0, "pipe": 0, "file": 0, "other": 0}
        fd_dir = f"/proc/{self.pid}/fd"
        for name in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, name))
            except OSError:
                continue
            if target.startswith("socket:"):
                kinds["socket"] += 1
            elif target.startswith("pipe:"):
                kinds["pipe"] += 1
            elif target.startswith("/"):
                kinds["file"] += 1
            else:
                kinds["other"] += 1
        kinds["total"] = sum(kinds.values())
        return kinds

    def fd_total(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def fds_without_store(self):
        """Open descriptors other than the store's database handles (its
        connection pool grows with concurrent store calls and keeps them)."""
        fd_dir = f"/proc/{self.pid}/fd"
        count = 0
        for name in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, name))
            except OSError:
                continue
            if not os.path.basename(target).startswith("dump.db"):
                count += 1
        return count

    def status_kib(self, key):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def rss_kib(self):
        return self.status_kib("VmRSS")

    def _gdb_call(self, expr):
        """Calls a C function in the server through gdb; False without gdb."""
        if not shutil.which("gdb"):
            return False
        try:
            done = subprocess.run(["gdb", "-p", str(self.pid), "-batch", "-nx", "-ex",
                                   f"call {expr}"], capture_output=True, text=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            return False
        return done.returncode == 0 and "detached" in done.stdout

    def heap_in_use_kib(self):
        """The allocator's own count of bytes in use (malloc_stats() called
        in the server through gdb; it writes to the server's standard
        error), in KiB; None without gdb. Unlike VmRSS it leaves out what
        the per-thread arenas keep free for reuse."""
        before = len(self.stderr_text())
        if not self._gdb_call("(void)malloc_stats()"):
            return None
        text = ""
        for _ in range(50):
            text = self.stderr_text()[before:]
            if "Total (incl. mmap)" in text and "max mmap bytes" in text.split(
                    "Total (incl. mmap)")[-1]:
                break
            time.sleep(0.02)
        total = text.split("Total (incl. mmap)")[-1]
        for line in total.splitlines():
            if line.strip().startswith("in use bytes"):
                return int(line.split("=")[1]) // 1024
        return None

    def threads(self):
        return self.status_kib("Threads")

    def children(self):
        """Processes of the server's session other than the server itself."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == self.pid:
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[3]) == self.pid:  # the session id
                    found.append(int(entry))
            except (OSError, IndexError, ValueError):
                continue
        return found

    def stdout_text(self):
        return _read(os.path.join(self.dir, "stdout.log"))

    def stderr_text(self):
        return _read(os.path.join(self.dir, "stderr.log"))

    def kill(self):
        """SIGKILL to the server and everything in its session (docker stand-ins)."""
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self._close_logs()

    def _close_logs(self):
        for f in (self.out, self.err):
            if f:
                f.close()
        self.out = self.err = None

    def remove(self):
        """Kills the server and removes a working directory of its own
        (kept, and named, when YM_FAULTS_KEEP is set)."""
        self.kill()
        if os.environ.get("YM_FAULTS_KEEP"):
            print(f"  (working directory kept: {self.dir})", flush=True)
        elif self.owned:
            shutil.rmtree(self.dir, ignore_errors=True)


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def wait_until(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def settle_fds(server, target, timeout=5.0):
    """Waits (bounded) until the server's descriptor count, leaving out the
    store's database handles, is at most `target`; the last count."""
    count = server.fds_without_store()
    deadline = time.monotonic() + timeout
    while count > target and time.monotonic() < deadline:
        time.sleep(0.05)
        count = server.fds_without_store()
    return count


# ---------------------------------------------------------------- HTTP (blocking)

class Reply:
    def __init__(self, status, reason, headers, body, closed):
        self.status, self.reason, self.headers, self.body = status, reason, headers, body
        self.closed = closed  # the server closed the connection after it

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def __repr__(self):
        return f"Reply({self.status}, {self.body[:80]!r})"


class Closed(Exception):
    """The server closed (or reset) the connection without a whole answer."""

    def __init__(self, how, partial=b""):
        super().__init__(how)
        self.how, self.partial = how, partial


def connect(timeout=10, port=PORT):
    s = socket.create_connection((HOST, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class Conn:
    """A blocking connection with a receive buffer."""

    def __init__(self, sock=None, timeout=10, port=PORT):
        self.sock = sock or connect(timeout, port)
        self.sock.settimeout(timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            raise Closed("reset", self.buf)
        if not data:
            raise Closed("eof", self.buf)
        self.buf += data

    def read_until(self, delim):
        while delim not in self.buf:
            self._fill()
        i = self.buf.index(delim) + len(delim)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def read_exactly(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_to_end(self):
        try:
            while True:
                self._fill()
        except Closed:
            out, self.buf = self.buf, b""
            return out

    def read_reply(self, head_only=False):
        head = self.read_until(b"\r\n\r\n").decode("latin-1")
        lines = head.split("\r\n")
        parts = lines[0].split(" ", 2)
        status = int(parts[1])
        reason = parts[2] if len(parts) > 2 else ""
        headers = []
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers.append((k.strip(), v.strip()))
        reply = Reply(status, reason, headers, b"", False)
        te = (reply.header("Transfer-Encoding") or "").lower()
        cl = reply.header("Content-Length")
        if head_only or status in (101, 204, 304) or 100 <= status < 200:
            body = b""
        elif "chunked" in te:
            body = b""
            while True:
                size = int(self.read_until(b"\r\n").split(b";")[0], 16)
                if size == 0:
                    while self.read_until(b"\r\n") != b"\r\n":
                        pass
                    break
                body += self.read_exactly(size)
                self.read_exactly(2)
        elif cl is not None:
            body = self.read_exactly(int(cl))
        else:
            body = self.read_to_end()
            reply.closed = True
        reply.body = body
        if (reply.header("Connection") or "").lower() == "close":
            reply.closed = True
        return reply

    def request(self, method, path, body=b"", headers=None):
        self.send(request_bytes(method, path, body, headers))
        return self.read_reply(head_only=method == "HEAD")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def abort(self):
        """Closes with a reset (SO_LINGER 0) rather than an orderly FIN."""
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.close()


def request_bytes(method, path, body=b"", headers=None, close=True):
    if isinstance(body, str):
        body = body.encode()
    head = f"{method} {path} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\n"
    names = set()
    for k, v in (headers or []):
        head += f"{k}: {v}\r\n"
        names.add(k.lower())
    if close and "connection" not in names:
        head += "Connection: close\r\n"
    if (body or method in ("POST", "PUT")) and "content-length" not in names \
            and "transfer-encoding" not in names:
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def http(method, path, body=b"", headers=None, timeout=10):
    """One request on a fresh connection."""
    c = Conn(timeout=timeout)
    try:
        return c.request(method, path, body, headers)
    finally:
        c.close()


def timed_http(method, path, body=b"", headers=None, timeout=10):
    t0 = time.monotonic()
    r = http(method, path, body, headers, timeout)
    return r, time.monotonic() - t0


# ---------------------------------------------------------------- WebSocket (blocking)

class Feed:
    """A WebSocket feed client that only reads text messages."""

    def __init__(self, path, timeout=10, extra=""):
        self.conn = Conn(timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.conn.send((f"GET {path} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nUpgrade: websocket\r\n"
                        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                        f"Sec-WebSocket-Version: 13\r\n{extra}\r\n").encode())
        head = self.conn.read_until(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("no upgrade: " + head.decode(errors="replace"))
        want = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        if want.encode() not in head:
            raise RuntimeError("wrong accept value")

    def message(self, timeout=10):
        self.conn.sock.settimeout(timeout)
        text = b""
        while True:
            b0, b1 = self.conn.read_exactly(2)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(self.conn.read_exactly(2), "big")
            elif n == 127:
                n = int.from_bytes(self.conn.read_exactly(8), "big")
            text += self.conn.read_exactly(n)
            if b0 & 0x80:
                return text

    def close(self):
        self.conn.close()

    def abort(self):
        self.conn.abort()


# ---------------------------------------------------------------- asyncio helpers

async def ahttp(method, path, body=b"", headers=None, timeout=10):
    """One request on a fresh connection; (status, body). Raises on a broken answer."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, PORT), timeout)
    try:
        writer.write(request_bytes(method, path, body, headers))
        await writer.drain()
        data = await asyncio.wait_for(reader.read(), timeout)
    finally:
        writer.close()
    if not data.startswith(b"HTTP/1.1 "):
        raise Closed("eof", data)
    head, _, rest = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = None
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v.strip())
    if length is not None and len(rest) < length:
        raise Closed("short body", data)
    return status, rest if length is None else rest[:length]


# ---------------------------------------------------------------- the system's own steps

def register_controller(name="c"):
    r = http("POST", "/controllers", json.dumps({"cname": name}).encode())
    if r.status != 200:
        raise RuntimeError(f"registration failed: {r}")
    return json.loads(r.body)["cid"]


def approve_device(cid, sname, timeout=10):
    """Announces a device naming service `sname` and approves it through the
    discovery feed, so the service record exists; returns the device's DID."""
    feed = Feed("/discover")
    result = {}

    def announce():
        try:
            result["reply"] = http("POST", "/devices",
                                   json.dumps({"cid": cid, "dname": "d", "sname": sname}).encode(),
                                   timeout=timeout)
        except Exception as e:  # reported below
            result["error"] = e

    t = threading.Thread(target=announce)
    t.start()
    try:
        waiting = json.loads(feed.message(timeout))
        did = waiting[-1]["did"]
        r = http("PUT", "/devices", json.dumps({"did": did}).encode())
        if r.status != 200:
            raise RuntimeError(f"approval refused: {r}")
    finally:
        t.join(timeout)
        feed.close()
    if "error" in result or result["reply"].status != 201:
        raise RuntimeError(f"announcement not stored: {result}")
    return did


def make_service(sname, addr):
    """A service record named `sname` with address `addr`; its SID."""
    cid = register_controller("svc-" + sname)
    approve_device(cid, sname)
    r = http("PUT", "/services", json.dumps({"name": sname, "addr": addr}).encode())
    if r.status != 200:
        raise RuntimeError(f"address update failed: {r}")
    return json.loads(r.body)["sid"]


def sqlite(path, sql, timeout=30):
    """Runs SQL with the sqlite3 tool; its standard output."""
    out = subprocess.run(["sqlite3", path, sql], capture_output=True, text=True,
                         timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError(f"sqlite3 failed: {out.stderr.strip()}")
    return out.stdout


# ---------------------------------------------------------------- services to forward to

class RawService:
    """A loopback TCP service whose connections are handled by `on_conn(sock)`
    on threads of their own. Counts connections and tracks live ones."""

    def __init__(self, on_conn):
        self.on_conn = on_conn
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((HOST, 0))
        self.listener.listen(1024)
        self.port = self.listener.getsockname()[1]
        self.addr = f"{HOST}:{self.port}"
        self.accepted = 0
        self.live = 0
        self.lock = threading.Lock()
        self.stopping = False
        self.socks = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping:
            try:
                s, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                self.live += 1
                self.socks.append(s)
            threading.Thread(target=self._run, args=(s,), daemon=True).start()

    def _run(self, s):
        try:
            self.on_conn(s)
        except OSError:
            pass
        finally:
            with self.lock:
                self.live -= 1
            try:
                s.close()
            except OSError:
                pass

    def stop(self):
        self.stopping = True
        self.listener.close()
        with self.lock:
            for s in self.socks:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def read_request_head(sock, timeout=10):
    """Reads a request head from a service's connection; (head, rest)."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


# ---------------------------------------------------------------- results

class Results:
    """Collects the checks of a script and prints them as a table."""

    def __init__(self, title):
        self.title = title
        self.rows = []
        self.t0 = time.monotonic()
        print(f"== {title}", flush=True)

    def check(self, name, ok, detail=""):
        self.rows.append((name, bool(ok), detail))
        print(f"  [{'ok' if ok else 'FAIL'}] {name}: {detail}", flush=True)
        return ok

    def note(self, text):
        print(f"  - {text}", flush=True)

    def finish(self):
        failed = [r for r in self.rows if not r[1]]
        took = time.monotonic() - self.t0
        print(f"== {self.title}: {len(self.rows) - len(failed)} of {len(self.rows)} checks "
              f"passed in {took:.1f} s", flush=True)
        sys.exit(1 if failed else 0)
