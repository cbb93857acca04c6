#!/usr/bin/env python3
"""Faults around services: a docker that hangs, and services and callers
that misbehave during a forward.

1. docker hangs: a stand-in `docker` first on PATH waits (at most 30 s) until
   released. One POST /services waits; meanwhile every other kind of request
   (registration, listings, approval, a broadcast to a feed) must be answered
   promptly. Then more hanging launches than the blocking-work pool has
   threads: the store must still answer. After the release every launch is
   answered 201 and no docker process is left.
2. A service that accepts and never answers: the forward waits, other
   requests are fine; the caller disconnecting ends the forward (the service
   sees its connection closed) and leaves no descriptor behind.
3. A service that resets mid-answer: the caller gets status 200 with a cut
   body, the server goes on serving.
4. A caller that disconnects mid-upload (orderly close and reset): the
   service sees the forwarded request end unfinished; nothing leaks.
5. A caller that disconnects mid-download, from a service that streams fast
   and from one that stalls mid-answer: the server lets go of the service.

Descriptors are counted in /proc/PID/fd before and after each part (after a
short settle); VmRSS is read after a warm-up and after all repetitions.

Usage: services_faults.py [REPS [PARTS]]   (repetitions of parts 2 to 5, default
20; PARTS "docker", "forward" or "docker,forward", the default)
"""

import json
import os
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultlib as fl  # noqa: E402

REPS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
PARTS = sys.argv[2] if len(sys.argv) > 2 else "docker,forward"
PROMPT = 0.5  # seconds: "answered promptly"
DOCKER = r"""#!/bin/sh
# Stand-in docker: records its pid, then waits while the hold file exists.
echo $$ >> "$YM_FAULTS_STATE/pids"
i=0
while [ -e "$YM_FAULTS_STATE/hold" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
exit 0
"""


def docker_part(res):
    state = tempfile.mkdtemp(prefix="ym-faults-docker-")
    bindir = os.path.join(state, "bin")
    os.mkdir(bindir)
    with open(os.path.join(bindir, "docker"), "w") as f:
        f.write(DOCKER)
    os.chmod(os.path.join(bindir, "docker"), 0o755)
    hold = os.path.join(state, "hold")
    open(hold, "w").close()
    pids = os.path.join(state, "pids")

    def runs():
        try:
            with open(pids) as f:
                return len(f.read().split())
        except OSError:
            return 0

    server = fl.Server(env_extra={"YM_FAULTS_STATE": state}, path_prefix=bindir)
    server.start()
    try:
        fl.register_controller("warm")
        base_fds = server.fd_total()
        launches = {}

        def launch(i):
            t0 = time.monotonic()
            try:
                r = fl.http("POST", "/services", json.dumps({"name": f"img{i}"}).encode(),
                            timeout=60)
                launches[i] = (r.status, r.body, time.monotonic() - t0)
            except Exception as e:
                launches[i] = (None, repr(e).encode(), time.monotonic() - t0)

        first = threading.Thread(target=launch, args=(0,))
        first.start()
        fl.wait_until(lambda: runs() >= 1, 5)
        feed = fl.Feed("/noti")

        def prompt_round(label):
            took = {}
            for name, method, path, body in [
                ("POST /controllers", "POST", "/controllers", b'{"cname":"x"}'),
                ("GET /controllers", "GET", "/controllers", b""),
                ("GET /services", "GET", "/services", b""),
                ("GET /devices", "GET", "/devices", b""),
                ("PUT /devices", "PUT", "/devices", b'{"did":"none"}'),
            ]:
                try:
                    r, t = fl.timed_http(method, path, body, timeout=10)
                    took[name] = (r.status, t)
                except Exception as e:
                    took[name] = (repr(e), 10.0)
            try:
                msg = json.loads(feed.message(timeout=5))
            except Exception as e:
                msg = repr(e)
            ok = (all(t < PROMPT for _, t in took.values()) and
                  msg == {"Msg": "Added Controller"})
            res.check(f"docker hangs: {label}: other requests answered promptly", ok,
                      ", ".join(f"{n} {s} {t * 1000:.0f} ms" for n, (s, t) in took.items()) +
                      f"; feed got {msg}")

        prompt_round("one launch waiting")
        res.check("docker hangs: the launch itself still waits", 0 not in launches,
                  f"{runs()} docker run(s) holding")

        # More waiting launches than the blocking-work pool has threads.
        many = 80
        threads = [threading.Thread(target=launch, args=(i,)) for i in range(1, many + 1)]
        for t in threads:
            t.start()
        fl.wait_until(lambda: runs() >= many + 1, 10)
        res.note(f"docker hangs: {runs()} docker runs holding, server threads {server.threads()}")
        prompt_round(f"{many + 1} launches waiting")

        os.unlink(hold)
        first.join(40)
        for t in threads:
            t.join(40)
        statuses = [launches.get(i, (None,))[0] for i in range(many + 1)]
        res.check("docker hangs: after the release every launch is answered 201",
                  statuses == [201] * (many + 1),
                  f"{statuses.count(201)} of {many + 1} got 201; first took "
                  f"{launches.get(0, (0, 0, 0))[2]:.1f} s")
        left = fl.wait_until(lambda: not server.children(), 5) or server.children()
        res.check("docker hangs: no docker process left behind", left is True or not left,
                  f"{0 if left is True else len(left)} left")
        fds = fl.settle_fds(server, base_fds)
        feed.close()
        res.check("docker hangs: descriptors back to baseline", fds <= base_fds,
                  f"{base_fds} before, {fds} after")
    finally:
        server.remove()
        shutil.rmtree(state, ignore_errors=True)


# ---------------------------------------------------------------- forwarding faults

class Observed:
    """What a service saw of a forwarded exchange."""

    def __init__(self):
        self.lock = threading.Lock()
        self.ended = []  # how each service connection ended
        self.bytes_in = []
        self.cond = threading.Condition(self.lock)

    def record(self, how, n=0):
        with self.cond:
            self.ended.append(how)
            self.bytes_in.append(n)
            self.cond.notify_all()

    def wait(self, count, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.ended) < count and time.monotonic() < deadline:
                self.cond.wait(deadline - time.monotonic())
            return len(self.ended) >= count


def never_answers(obs):
    def run(s):
        head, rest = fl.read_request_head(s, timeout=60)
        s.settimeout(60)
        try:
            while s.recv(65536):
                pass
            obs.record("closed by the server")
        except socket.timeout:
            obs.record("still open after 60 s")
        except ConnectionResetError:
            obs.record("reset by the server")
    return run


def dechunk(framed):
    """The data of the whole chunks in `framed`, and whether the last chunk
    came."""
    body = b""
    for _ in range(100000):
        line, sep, rest = framed.partition(b"\r\n")
        if not sep:
            break
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return body, True
        if len(rest) < size + 2:
            break
        body += rest[:size]
        framed = rest[size + 2:]
    return body, False


def resets_mid_answer(obs, sent):
    def run(s):
        head, rest = fl.read_request_head(s)
        s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n" + b"r" * sent)
        time.sleep(0.05)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        obs.record("reset")
    return run


def reads_upload(obs):
    """Reads the forwarded chunked body until the connection ends; records
    whether the last chunk ever came."""
    def run(s):
        head, data = fl.read_request_head(s, timeout=30)
        total = len(data)
        s.settimeout(30)
        try:
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                total += len(chunk)
                data = (data + chunk)[-16:]
                if data.endswith(b"\r\n0\r\n\r\n"):
                    s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                    obs.record("whole body arrived", total)
                    return
            obs.record("ended unfinished", total)
        except (socket.timeout, ConnectionResetError) as e:
            obs.record("ended unfinished: " + type(e).__name__, total)
    return run


def streams(obs, stall_after=None, total=256 << 20):
    """Answers with a long body; with `stall_after`, stops sending after that
    many bytes and waits."""
    def run(s):
        fl.read_request_head(s)
        s.settimeout(60)
        piece = b"d" * 65536
        sent = 0
        try:
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % total)
            while sent < total:
                if stall_after is not None and sent >= stall_after:
                    s.recv(1)  # returns when the server lets go
                    obs.record("released while stalled", sent)
                    return
                s.sendall(piece)
                sent += len(piece)
            obs.record("sent whole body", sent)
        except (BrokenPipeError, ConnectionResetError):
            obs.record("released", sent)
        except socket.timeout:
            obs.record("still held after 60 s", sent)
    return run


def forward_part(res):
    server = fl.Server()
    server.start()
    services = []
    try:
        fl.register_controller("warm")
        obs = {k: Observed() for k in ("hang", "rst-small", "rst-large", "up-fin", "up-rst",
                                       "down", "stall")}
        specs = {
            "hang": never_answers(obs["hang"]),
            "rst-small": resets_mid_answer(obs["rst-small"], 1000),
            "rst-large": resets_mid_answer(obs["rst-large"], 200000),
            "up-fin": reads_upload(obs["up-fin"]),
            "up-rst": reads_upload(obs["up-rst"]),
            "down": streams(obs["down"]),
            # Stalls before the caller has read what was sent: the server has
            # nothing left to write and waits on the service alone.
            "stall": streams(obs["stall"], stall_after=64 << 10),
        }
        sids = {}
        for name, handler in specs.items():
            svc = fl.RawService(handler)
            services.append(svc)
            sids[name] = fl.make_service("f-" + name, svc.addr)

        hangs = [0]

        def hang_once():
            # Every other caller leaves with a reset instead of a close.
            hangs[0] += 1
            c = fl.Conn(timeout=5)
            c.send(fl.request_bytes("GET", f"/services/{sids['hang']}/wait"))
            time.sleep(0.3)
            r, t = fl.timed_http("GET", "/controllers")
            c.abort() if hangs[0] % 2 else c.close()
            return r.status == 200 and t < PROMPT, t

        def reset_once(kind, sent):
            # What came is framed as a body still to come, and the connection
            # ends before its last chunk: the caller sees it was cut short.
            c = fl.Conn(timeout=10)
            c.send(fl.request_bytes("GET", f"/services/{sids[kind]}/x"))
            head, _, framed = c.read_to_end().partition(b"\r\n\r\n")
            c.close()
            status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0
            body, ended = dechunk(framed)
            chunked = b"\r\ntransfer-encoding: chunked" in head.lower()
            return (status == 200 and chunked and not ended and len(body) == sent,
                    (status, len(body), "ended" if ended else "cut short"))

        def upload_once(kind, abort):
            c = fl.Conn(timeout=10)
            c.send(b"POST /services/%s/up HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n"
                   b"Content-Length: 67108864\r\n\r\n" % sids[kind].encode())
            piece = b"u" * 65536
            for _ in range(64):  # 4 MiB of the 64 MiB announced
                c.send(piece)
            time.sleep(0.1)
            c.abort() if abort else c.close()

        def download_once(kind, want):
            c = fl.Conn(timeout=10)
            c.send(fl.request_bytes("GET", f"/services/{sids[kind]}/big"))
            got = 0
            while got < want:
                chunk = c.sock.recv(65536)
                if not chunk:
                    break
                got += len(chunk)
            c.close()
            return got

        scenarios = [
            ("never answers, caller leaves", "hang", hang_once),
            ("resets after 1000 body bytes", "rst-small", lambda: reset_once("rst-small", 1000)),
            ("resets after 200000 body bytes", "rst-large",
             lambda: reset_once("rst-large", 200000)),
            ("caller closes mid-upload", "up-fin", lambda: upload_once("up-fin", False)),
            ("caller resets mid-upload", "up-rst", lambda: upload_once("up-rst", True)),
            ("caller leaves mid-download", "down", lambda: download_once("down", 512 << 10)),
            ("caller leaves a stalled download", "stall",
             lambda: download_once("stall", 32 << 10)),
        ]
        # Warm-up: one of each, so that buffers and pools exist before the baseline.
        for label, kind, fn in scenarios:
            fn()
            obs[kind].wait(1, 5)
        time.sleep(0.5)
        base_fds = fl.settle_fds(server, 0, timeout=1.0)
        base_rss = server.rss_kib()
        base_heap = server.heap_in_use_kib()
        mid_rss = None
        for label, kind, fn in scenarios:
            before = server.fd_total()
            outcomes = []
            t0 = time.monotonic()
            for _ in range(REPS):
                outcomes.append(fn())
            took = time.monotonic() - t0
            ended = obs[kind].wait(REPS + 1, 5)
            fds = fl.settle_fds(server, before, timeout=3)
            seen = {}
            for how in obs[kind].ended[1:]:
                seen[how] = seen.get(how, 0) + 1
            if kind == "hang":
                ok = all(o[0] for o in outcomes) and seen == {"closed by the server": REPS}
                detail = (f"others answered in at most {max(o[1] for o in outcomes) * 1000:.0f} ms"
                          f" while it hung; service saw {seen}")
            elif kind.startswith("rst"):
                ok = all(o[0] for o in outcomes)
                detail = f"caller got {outcomes[0][1]} (status, body bytes, framing) each time"
            elif kind.startswith("up"):
                ok = ended and all(h.startswith("ended unfinished") for h in obs[kind].ended[1:])
                detail = f"service saw {seen}"
            else:
                ok = ended and all(h.startswith("released") for h in obs[kind].ended[1:])
                detail = f"callers read {outcomes[0]} bytes; service saw {seen}"
            res.check(f"{label} x{REPS}", ok, detail + f" ({took:.1f} s)")
            res.check(f"{label}: descriptors", fds <= before, f"{before} before, {fds} after")
            if label.startswith("resets after 200000"):
                mid_rss = server.rss_kib()
        r = fl.http("GET", "/controllers")
        res.check("server still answers after the forwarding faults", r.status == 200,
                  f"GET /controllers {r.status}")
        fds = fl.settle_fds(server, base_fds, timeout=3)
        rss = server.rss_kib()
        res.check("forwarding faults: descriptors back to the baseline", fds <= base_fds,
                  f"{base_fds} after warm-up, {fds} at the end")
        # A leak of one 32 KiB copy buffer per forward would add
        # REPS * 7 * 32 KiB; allocator noise of a few hundred KiB is normal.
        limit = 4096
        res.check("forwarding faults: memory", rss - base_rss <= limit,
                  f"VmRSS {base_rss} KiB after warm-up, {mid_rss} KiB midway, {rss} KiB at the "
                  f"end (limit +{limit} KiB)")
        heap = server.heap_in_use_kib()
        if base_heap is not None and heap is not None:
            res.check("forwarding faults: heap in use", heap - base_heap <= 1024,
                      f"{base_heap} KiB after warm-up, {heap} KiB at the end (limit +1024 KiB: "
                      f"a lost 32 KiB copy buffer per forward would add {REPS * 7 * 32} KiB)")
    finally:
        for s in services:
            s.stop()
        server.remove()


def main():
    fl.raise_nofile()
    res = fl.Results(f"services: hanging docker and forwarding faults ({REPS} repetitions)")
    if "docker" in PARTS:
        docker_part(res)
    if "forward" in PARTS:
        forward_part(res)
    res.finish()


if __name__ == "__main__":
    main()
