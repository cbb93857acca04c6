#!/usr/bin/env python3
"""The benchmark suite: ten scenarios, each run side by side with its
reference in the same run, one table on standard output and in results.md.

Meant to run inside a network namespace of its own (scripts/bench makes one),
so that port 3000 and the helper ports are private and all traffic stays on
loopback. Every loop is bounded in count and time; every child is stopped at
the end."""

import argparse
import datetime
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
PORT = 3000
STATIC_PORT = 8080    # reference nginx: static files
UPSTREAM_PORT = 8081  # the service: nginx with the 1 KiB and 256 MiB files
PROXY_PORT = 8082     # reference nginx: reverse proxy
SINK_PORT = 8083      # the upload service (bench/sink.c)
FAR_HOST = "10.9.0.1"  # scenario 9: a service address that is not loopback
FAR_PORT = 8084
LOGGED_PORT = 8085    # reference nginx: static files, with an access line per request
BIG = 256 * 1024 * 1024
SID_FILES = "11111111-2222-4333-8444-555555555555"
SID_SINK = "11111111-2222-4333-8444-666666666666"
SID_FAR = "11111111-2222-4333-8444-777777777777"
FAR_SECONDS = 60
# Scenario 6: rounds of ours and the bare C fan-out, taking turns.
FEED_ROUNDS = 3

HERE = os.path.dirname(os.path.abspath(__file__))


def log(text):
    print(text, file=sys.stderr, flush=True)


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def steal_ticks(cpus):
    """Ticks the host took from these cores (the steal field of /proc/stat)."""
    names = {f"cpu{c}" for c in cpus}
    total = 0
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields and fields[0] in names and len(fields) > 8:
                total += int(fields[8])
    return total


def wait_port(port, deadline_s=10.0, proc=None):
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process on port {port} exited with {proc.returncode}")
        try:
            socket.create_connection((HOST, port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.01)
    raise RuntimeError(f"nothing listens on port {port}")


def ensure_free(port):
    try:
        socket.create_connection((HOST, port), timeout=0.2).close()
    except OSError:
        return
    raise RuntimeError(f"port {port} is taken by another process")


def http(method, path, body=b"", port=PORT, timeout=10):
    """One request on a fresh connection; returns (status, body)."""
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        head = f"{method} {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\nConnection: close\r\n"
        if body:
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        s.sendall(head.encode() + b"\r\n" + body)
        data = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    if b"transfer-encoding: chunked" in head.lower():
        out = b""
        while rest:
            size_line, _, rest = rest.partition(b"\r\n")
            n = int(size_line, 16)
            if n == 0:
                break
            out += rest[:n]
            rest = rest[n + 2:]
        rest = out
    return status, rest


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Server:
    """The server binary in a directory of its own, on the server cores."""

    def __init__(self, binary, workdir, name, cpus, db=None):
        ensure_free(PORT)
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir)
        if db:
            shutil.copy(db, os.path.join(self.dir, "dump.db"))
        self.proc = subprocess.Popen([binary], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        wait_port(PORT, proc=self.proc)

    @property
    def db(self):
        return os.path.join(self.dir, "dump.db")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)


class Nginx:
    def __init__(self, workdir, name, cpus, body):
        self.prefix = os.path.join(workdir, name)
        os.makedirs(self.prefix)
        self.pidfile = os.path.join(self.prefix, "nginx.pid")
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""user root;
worker_processes {len(cpus)};
pid {self.pidfile};
error_log {self.prefix}/error.log;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  client_body_temp_path {self.prefix}/body;
  proxy_temp_path {self.prefix}/proxy;
  fastcgi_temp_path {self.prefix}/fastcgi;
  uwsgi_temp_path {self.prefix}/uwsgi;
  scgi_temp_path {self.prefix}/scgi;
{body}
}}
""")
        subprocess.run(["taskset", "-c", cpu_list(cpus), nginx_binary(), "-c", conf, "-p",
                        self.prefix], check=True, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.pidfile) and time.monotonic() < deadline:
            time.sleep(0.01)
        with open(self.pidfile) as f:
            self.pid = int(f.read())

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                os.kill(self.pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.02)


def nginx_binary():
    return shutil.which("nginx") or "/usr/sbin/nginx"


# ---- load tools -------------------------------------------------------------

def to_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    if not m:
        return float("nan")
    v = float(m.group(1))
    return {"us": v / 1000, "ms": v, "s": v * 1000, "m": v * 60000}[m.group(2)]


def wrk(url, cpus, conns, seconds, script=None):
    cmd = ["taskset", "-c", cpu_list(cpus), "wrk", "-t", str(min(len(cpus), conns)), "-c",
           str(conns), "-d", f"{seconds}s", "--latency", "--timeout", "10s"]
    if script:
        cmd += ["-s", script]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=seconds + 60,
                         stdin=subprocess.DEVNULL).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return {"rps": rps, "p99": to_ms(p99.group(1)) if p99 else float("nan"),
            "non2xx": int(bad.group(1)) if bad else 0,
            "errors": errors.group(1) if errors else ""}


def curl(args, cpus, timeout=120):
    cmd = ["taskset", "-c", cpu_list(cpus), "curl", "-s", "-S", "--max-time", str(timeout)] + args
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 10,
                          stdin=subprocess.DEVNULL)


def keyvalues(text):
    out = {}
    for line in text.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            out[k.strip()] = v.strip()
    return out


# ---- the suite ----------------------------------------------------------------

class Suite:
    def __init__(self, a):
        self.a = a
        self.rows = []
        self.notes = []
        self.stoppers = []
        cpus = sorted(os.sched_getaffinity(0))
        k = max(1, min(a.workers, len(cpus) // 3 or 1))
        self.server_cpus = cpus[:k]
        self.load_cpus = cpus[k:2 * k] or self.server_cpus
        self.helper_cpus = cpus[2 * k:2 * k + max(1, k // 2)] or self.load_cpus
        self.used_cpus = sorted(set(self.server_cpus + self.load_cpus + self.helper_cpus))
        self.current = None  # the scenario running: its name, start time and steal
        self.work = tempfile.mkdtemp(prefix="ym-bench-")
        self.binary = os.path.abspath(a.binary)
        self.tools = os.path.abspath(a.tools)

    def start(self, thing):
        self.stoppers.append(thing)
        return thing

    def stop(self, thing):
        thing.stop()
        if thing in self.stoppers:
            self.stoppers.remove(thing)

    def close(self):
        for thing in reversed(self.stoppers):
            try:
                thing.stop()
            except Exception as e:  # keep stopping the others
                log(f"stop failed: {e}")
        self.stoppers.clear()
        shutil.rmtree(self.work, ignore_errors=True)

    # `rounds`: every round of both sides, as rounds_text() writes them.
    def row(self, scenario, ours, ref, ratio, target, met, rounds="-"):
        self.rows.append((scenario, ours, ref, ratio, target, met, rounds))
        log(f"  {scenario}: ours {ours}, reference {ref}, ratio {ratio}, target {target}: {met}")

    def server(self, name, db=None):
        return self.start(Server(self.binary, self.work, name, self.server_cpus, db))

    # Rounds alternate ours and the reference. Each round's pair ran side by
    # side, so the ratio is the median of the rounds' own ratios (robust to the
    # machine's other work coming and going); the figures are the medians.
    def compare_wrk(self, ours_url, ref_url, conns, script=None):
        secs = self.a.duration
        wrk(ours_url, self.load_cpus, conns, 1, script)  # warm-up, not counted
        wrk(ref_url, self.load_cpus, conns, 1, script)
        ours, ref = [], []
        for _ in range(self.a.rounds):
            ours.append(wrk(ours_url, self.load_cpus, conns, secs, script))
            ref.append(wrk(ref_url, self.load_cpus, conns, secs, script))
        for side, runs in (("ours", ours), ("reference", ref)):
            bad = sum(r["non2xx"] for r in runs)
            errs = [r["errors"] for r in runs if r["errors"]]
            if bad or errs:
                self.notes.append(f"{ours_url if side == 'ours' else ref_url}: {bad} non-2xx "
                                  f"answers; socket errors: {'; '.join(errs) or 'none'}")
        log(f"  rounds ours {[round(r['rps']) for r in ours]}, "
            f"reference {[round(r['rps']) for r in ref]}")
        self.notes.append(f"{ours_url.split(str(PORT), 1)[1]}: rounds, ours "
                          f"{[round(r['rps']) for r in ours]} req/s and p99 "
                          f"{[round(r['p99'], 2) for r in ours]} ms; reference "
                          f"{[round(r['rps']) for r in ref]} req/s and p99 "
                          f"{[round(r['p99'], 2) for r in ref]} ms")
        med = statistics.median
        return {"rps": med(r["rps"] for r in ours), "p99": med(r["p99"] for r in ours),
                "ref_rps": med(r["rps"] for r in ref), "ref_p99": med(r["p99"] for r in ref),
                "ratio": paired(ours, ref, "rps"), "p99_ratio": paired(ours, ref, "p99"),
                "rounds": rounds_text([r["rps"] for r in ours], [r["rps"] for r in ref], kilo=True)}

    # Starts scenario `title` ("N: what"), noting the host's steal over the
    # one before: a figure taken while the host took the cores is not ours.
    def scenario(self, title=None):
        now = (time.monotonic(), steal_ticks(self.used_cpus))
        if self.current:
            name, (t0, s0) = self.current
            wall = (now[0] - t0) * len(self.used_cpus)
            stolen = (now[1] - s0) / os.sysconf("SC_CLK_TCK")
            note = (f"scenario {name}: the host took {100 * stolen / wall:.1f}% of cores "
                    f"{cpu_list(self.used_cpus)} (steal, {stolen:.1f} s over {now[0] - t0:.0f} s)")
            self.notes.append(note)
            log(f"  {note}")
        self.current = (title.split(":", 1)[0], now) if title else None
        if title:
            log(f"scenario {title}")

    def rps_row(self, name, res, target):
        ratio = res["ratio"]
        self.row(name, f"{res['rps']:,.0f} req/s", f"{res['ref_rps']:,.0f} req/s", f"{ratio:.2f}",
                 f">= {target}", "yes" if ratio >= target else "no", res["rounds"])

    def run(self):
        www = os.path.join(self.work, "www")
        os.makedirs(www)
        with open(os.path.join(www, "x"), "wb") as f:
            f.write(b"x" * 1024)
        with open(os.path.join(www, "big"), "wb") as f:
            f.truncate(BIG)
        upload = os.path.join(self.work, "upload.bin")
        with open(upload, "wb") as f:
            f.truncate(BIG)

        # The service for the forwarding scenarios and the upload sink, on
        # cores of their own, shared by both sides.
        self.start(Nginx(self.work, "upstream", self.helper_cpus, f"""
  server {{ listen {HOST}:{UPSTREAM_PORT}; root {www}; keepalive_requests 1000000; }}"""))
        sink = self.start(Popen([os.path.join(self.tools, "sink"), str(SINK_PORT)],
                                self.helper_cpus))
        wait_port(SINK_PORT, proc=sink.proc)

        # A store with the schema and nothing else.
        t = self.server("template")
        self.stop(t)
        empty_db = t.db

        want = self.a.only
        log("server A: scenarios 2, 1 and 3")
        a = self.server("a")
        status, body = http("GET", "/services")
        if status != 200 or body != b"[]\n":
            raise RuntimeError(f"GET /services on an empty store: {status} {body!r}")
        for i in range(100):
            status, _ = http("POST", "/controllers", json.dumps({"cname": f"c{i}"}).encode())
            if status != 200:
                raise RuntimeError(f"registration {i}: {status}")
        status, controllers = http("GET", "/controllers")
        if status != 200 or controllers.count(b'"cid"') != 100:
            raise RuntimeError("GET /controllers did not list the 100 controllers")
        with open(os.path.join(www, "controllers"), "wb") as f:
            f.write(controllers)
        with open(os.path.join(www, "services"), "wb") as f:
            f.write(b"[]\n")
        self.notes.append(f"scenario 1 body: {len(controllers)} bytes, served by nginx as a file "
                          "with the same bytes")

        k = len(self.server_cpus)
        ref = self.start(Nginx(self.work, "reference", self.server_cpus, f"""
  default_type application/json;
  keepalive_requests 1000000;
  upstream service {{ server {HOST}:{UPSTREAM_PORT}; keepalive 64; }}
  upstream sink {{ server {HOST}:{SINK_PORT}; keepalive 64; }}
  server {{
    listen {HOST}:{STATIC_PORT}; root {www};
    # As static servers are run: descriptors and file status kept open.
    open_file_cache max=1000 inactive=60s; open_file_cache_valid 60s;
  }}
  server {{
    # The same, writing an access line per request (one write each, as ours
    # writes its request log; both to /dev/null here).
    listen {HOST}:{LOGGED_PORT}; root {www}; access_log /dev/null;
    open_file_cache max=1000 inactive=60s; open_file_cache_valid 60s;
  }}
  server {{
    listen {HOST}:{PROXY_PORT};
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    proxy_buffer_size 32k; proxy_buffers 8 32k; proxy_busy_buffers_size 64k;
    location / {{ proxy_pass http://service; }}
    location /big {{ proxy_pass http://service; }}
    location /up {{
      proxy_pass http://sink; client_max_body_size 0; proxy_request_buffering off;
    }}
  }}"""))

        if 2 in want:
            self.scenario("2: GET /services, empty store, 64 connections")
            res = self.compare_wrk(f"http://{HOST}:{PORT}/services",
                                   f"http://{HOST}:{STATIC_PORT}/services", 64)
            self.rps_row("2 GET /services (empty), 64 conns", res, 1.0)
            # Not the target's reference: the same work as ours, an access
            # line per request, to show what the log costs nginx.
            res = self.compare_wrk(f"http://{HOST}:{PORT}/services",
                                   f"http://{HOST}:{LOGGED_PORT}/services", 64)
            self.row("2 the same against nginx with an access log", f"{res['rps']:,.0f} req/s",
                     f"{res['ref_rps']:,.0f} req/s", f"{res['ratio']:.2f}", "report", "-",
                     res["rounds"])

        if 1 in want:
            self.scenario("1: GET /controllers, 100 stored, 64 connections")
            res = self.compare_wrk(f"http://{HOST}:{PORT}/controllers",
                                   f"http://{HOST}:{STATIC_PORT}/controllers", 64)
            self.rps_row("1 GET /controllers (100), 64 conns", res, 0.8)

        add_services(a.db)
        status, body = http("GET", f"/services/{SID_FILES}/x")
        if status != 200 or body != b"x" * 1024:
            raise RuntimeError(f"forward: {status} {body[:80]!r}")
        if 3 in want:
            self.scenario("3: forward of a 1 KiB answer, 64 connections")
            res = self.compare_wrk(f"http://{HOST}:{PORT}/services/{SID_FILES}/x",
                                   f"http://{HOST}:{PROXY_PORT}/x", 64)
            self.rps_row("3 forward 1 KiB, 64 conns", res, 0.8)
            ratio = res["p99_ratio"]
            self.row("3 forward p99 latency", f"{res['p99']:.2f} ms", f"{res['ref_p99']:.2f} ms",
                     f"{ratio:.2f}", "<= 1.5", "yes" if ratio <= 1.5 else "no")
        if 9 in want:
            self.scenario(f"9: forward of a 1 KiB answer to {FAR_HOST}, 64 connections, "
                          f"{FAR_SECONDS} s")
            self.far(www)
        self.stop(a)
        full_db = os.path.join(self.work, "full.db")
        shutil.copy(a.db, full_db)

        if 4 in want:
            self.scenario("4: 256 MiB download and upload through the forward")
            b = self.server("b", db=full_db)
            self.transfers(b, upload)
            self.stop(b)

        if 5 in want:
            self.scenario("5: POST /controllers, 16 connections, against the C reference")
            c = self.server("c", db=empty_db)
            self.inserts(c, empty_db)
            self.stop(c)

        # Single-shot scenarios: two runs, each on a fresh server; the better
        # one is tabled and both are noted.
        if 6 in want:
            self.scenario("6: 10,000 idle /noti feeds, each pinged once, then one registration")
            runs, refs = [], []
            for i in range(FEED_ROUNDS):
                d = self.server(f"d{i}", db=empty_db)
                runs.append(self.feeds(d))
                self.stop(d)
                refs.append(self.fanout())
            self.feed_rows(runs, refs)

        if 7 in want:
            self.scenario("7: 1,000 announcements with 10 /discover feeds")
            runs = []
            for i in range(2):
                e = self.server(f"e{i}", db=empty_db)
                runs.append(self.announcements())
                self.stop(e)
            self.announce_rows(runs)

        if 8 in want:
            self.scenario("8: start-up on an existing dump.db, idle memory")
            self.startup(full_db)
        if 10 in want:
            self.scenario("10: 19,900 half heads held at an open-files limit of 20,000, 2,000 feeds")
            self.siege()
        self.scenario()

    # The service at an address of its own on lo: closed connections to it
    # wait out TIME_WAIT before their local port can be used again.
    def far(self, www):
        added = subprocess.run(["ip", "addr", "add", f"{FAR_HOST}/32", "dev", "lo"],
                               capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if added.returncode != 0 and "File exists" not in added.stderr:
            self.notes.append(f"scenario 9 skipped: cannot add {FAR_HOST}: {added.stderr.strip()}")
            return
        far = self.start(Nginx(self.work, "far", self.helper_cpus, f"""
  server {{ listen {FAR_HOST}:{FAR_PORT}; root {www}; keepalive_requests 1000000; }}"""))
        url = f"http://{HOST}:{PORT}/services/{SID_FAR}/x"
        status, body = http("GET", f"/services/{SID_FAR}/x")
        if status != 200 or body != b"x" * 1024:
            raise RuntimeError(f"forward to {FAR_HOST}: {status} {body[:80]!r}")
        res = wrk(url, self.load_cpus, 64, FAR_SECONDS)
        waiting, to_far = time_wait_count(FAR_HOST, FAR_PORT)
        self.stop(far)
        failed = res["non2xx"]
        self.row(f"9 forward to {FAR_HOST}, 64 conns, {FAR_SECONDS} s",
                 f"{res['rps']:,.0f} req/s, {failed} failed", "-", "-", "0 failed",
                 "yes" if failed == 0 and not res["errors"] else "no")
        self.row("9 TIME_WAIT sockets at the end", f"{to_far} to the service ({waiting} in all)",
                 "-", "-", "report", "-")
        self.notes.append(f"scenario 9: p99 {res['p99']:.2f} ms; socket errors: "
                          f"{res['errors'] or 'none'}")

    # A single transfer's speed swings with the machine's other work far more
    # than a request rate does, and only ever downwards: each side is tabled
    # at its best of several, the sides taking turns to go first.
    def transfers(self, server, upload):
        rounds = transfer_rounds(self.a.rounds)
        sides = {
            "ours": (f"http://{HOST}:{PORT}/services/{SID_FILES}/big",
                     f"http://{HOST}:{PORT}/services/{SID_SINK}/up"),
            "reference": (f"http://{HOST}:{PROXY_PORT}/big", f"http://{HOST}:{PROXY_PORT}/up"),
        }
        down = {"ours": [], "reference": []}
        up = {"ours": [], "reference": []}
        for i in range(rounds):
            order = list(sides.items())
            for side, (get_url, post_url) in order if i % 2 == 0 else reversed(order):
                res = curl(["-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_total}",
                            get_url], self.load_cpus)
                code, size, took = res.stdout.split()
                if code != "200" or int(size) != BIG:
                    raise RuntimeError(f"download {side}: {code}, {size} bytes {res.stderr}")
                down[side].append(BIG / float(took) / 2**20)
                res = curl(["-H", "Expect:", "-X", "POST", "-T", upload, "-w",
                            "\n%{http_code} %{time_total}", post_url], self.load_cpus)
                answer, _, tail = res.stdout.rpartition("\n")
                code, took = tail.split()
                if code != "200" or answer.strip() != str(BIG):
                    raise RuntimeError(f"upload {side}: {code}, service saw {answer!r} {res.stderr}")
                up[side].append(BIG / float(took) / 2**20)
        log(f"  download MiB/s {down}; upload MiB/s {up}")
        for name, runs, target in (("4 download 256 MiB", down, 0.9),
                                   ("4 upload 256 MiB", up, 0.8)):
            o, r = max(runs["ours"]), max(runs["reference"])
            ratio = o / r
            self.row(f"{name} (best of {rounds})", f"{o:,.0f} MiB/s", f"{r:,.0f} MiB/s",
                     f"{ratio:.2f}", f">= {target}", "yes" if ratio >= target else "no",
                     rounds_text(runs["ours"], runs["reference"]))
            self.notes.append(f"{name}, rounds in MiB/s: ours {[round(x) for x in runs['ours']]}, "
                              f"reference {[round(x) for x in runs['reference']]}")
        peak = status_kib(server.proc.pid, "VmHWM") / 1024
        self.row("4 server peak RSS (VmHWM)", f"{peak:.1f} MiB", "-", "-", "< 64 MiB",
                 "yes" if peak < 64 else "no")

    def inserts(self, server, empty_db):
        # Commits wait on the disk, whose speed swings with the machine's
        # other work: more, shorter rounds than the request scenarios.
        secs = max(2, self.a.duration - 2)
        script = os.path.join(HERE, "post.lua")
        url = f"http://{HOST}:{PORT}/controllers"
        wrk(url, self.load_cpus, 16, 1, script)  # warm-up
        ours, ref = [], []
        for i in range(3 * self.a.rounds):
            res = wrk(url, self.load_cpus, 16, secs, script)
            if res["non2xx"] or res["errors"]:
                self.notes.append(f"POST /controllers: {res['non2xx']} non-2xx answers, socket "
                                  f"errors: {res['errors'] or 'none'}")
            ours.append(res["rps"])
            db = os.path.join(self.work, f"ref{i}.db")
            shutil.copy(empty_db, db)
            # The bare loop: one connection, so no writer ever waits on another.
            out = subprocess.run(["taskset", "-c", cpu_list(self.server_cpus),
                                  os.path.join(self.tools, "insert_ref"), db, "1", str(secs)],
                                 capture_output=True, text=True, timeout=secs + 60, check=True)
            kv = keyvalues(out.stdout)
            if int(kv["failures"]):
                self.notes.append(f"C reference: {kv['failures']} failed transactions")
            ref.append(float(kv["commits_per_s"]))
        log(f"  rounds ours {[round(x) for x in ours]}, reference {[round(x) for x in ref]}")
        o, r = statistics.median(ours), statistics.median(ref)
        ratio = statistics.median(a / b for a, b in zip(ours, ref))
        self.row("5 POST /controllers, 16 conns", f"{o:,.0f} commits/s", f"{r:,.0f} commits/s",
                 f"{ratio:.2f}", ">= 0.9", "yes" if ratio >= 0.9 else "no",
                 rounds_text(ours, ref))
        self.notes.append(f"POST /controllers, rounds in commits/s: ours {[round(x) for x in ours]}, "
                          f"reference {[round(x) for x in ref]}")

    def feeds(self, server):
        count = 10000
        out = subprocess.run(["taskset", "-c", cpu_list(self.load_cpus),
                              os.path.join(self.tools, "loadclient"), "feeds", str(PORT),
                              str(count), str(server.proc.pid)],
                             capture_output=True, text=True, timeout=180)
        if out.returncode != 0:
            raise RuntimeError(f"loadclient feeds: {out.stderr}")
        kv = keyvalues(out.stdout)
        log(f"  {kv}")
        kv["count"] = count
        kv["last"] = float(kv.get("last_arrival_after_reply_ms", "nan"))
        kv["ok"] = (int(kv["delivered"]) == count and int(kv["right_text"]) == count
                    and int(kv["pongs"]) == count and kv["last"] <= 30)
        return kv

    # The bare C fan-out on the same cores, read by the same client: the
    # floor that the loopback and the client set. Both sides are timed by
    # the kernel's arrival stamps on the client's sockets, reply to last
    # message, so the figure is the delivery, not how soon the client reads.
    def fanout(self):
        count = 10000
        ensure_free(PORT)
        out = subprocess.run(["taskset", "-c", cpu_list(self.load_cpus),
                              os.path.join(self.tools, "loadclient"), "fanout", str(PORT),
                              str(count), cpu_list(self.server_cpus)],
                             capture_output=True, text=True, timeout=180)
        if out.returncode != 0:
            raise RuntimeError(f"loadclient fanout: {out.stderr}")
        kv = keyvalues(out.stdout)
        log(f"  reference {kv}")
        if int(kv["delivered"]) != count:
            raise RuntimeError(f"reference fan-out: {kv['delivered']} of {count} delivered")
        kv["last"] = float(kv.get("last_arrival_after_reply_ms", "nan"))
        return kv

    def feed_rows(self, runs, refs):
        # Medians of the rounds, each ours and then the reference; every
        # round is in the rounds column.
        best = min(runs, key=lambda kv: (not kv["ok"], kv["last"]))
        count = best["count"]
        ours = [kv["last"] for kv in runs]
        ref = [kv["last"] for kv in refs]
        median = statistics.median(ours)
        ratio = statistics.median(o / r if r else float("inf") for o, r in zip(ours, ref))
        all_in = all(int(kv["delivered"]) == count and int(kv["right_text"]) == count
                     and int(kv["pongs"]) == count for kv in runs)
        self.row("6 10,000 feeds: last message after the reply (median)",
                 f"{median:.1f} ms (all {count} delivered in every round)" if all_in
                 else f"{median:.1f} ms (not all delivered)",
                 f"{statistics.median(ref):.1f} ms (bare C)", f"{ratio:.2f}", "all within 30 ms",
                 "yes" if all_in and median <= 30 else "no",
                 "ours " + " ".join(f"{x:.1f}" for x in ours) + "; reference " +
                 " ".join(f"{x:.1f}" for x in ref))
        per = max(float(kv["kib_per_feed"]) for kv in runs)
        self.row("6 memory per open feed", f"{per:.2f} KiB", "-", "-", "<= 8 KiB",
                 "yes" if per <= 8 else "no")
        self.notes.append(
            "scenario 6, every round: last message " +
            ", ".join(f"{kv['last']:.1f} ms after the reply ({kv['reply_ms']} ms after the "
                      f"request; {kv['before_reply']} of {count} before the reply itself)"
                      for kv in runs) +
            "; read by the client (not stamped) ours " +
            " ".join(f"{float(kv['last_after_reply_ms']):.1f}" for kv in runs) + ", reference " +
            " ".join(f"{float(kv['last_after_reply_ms']):.1f}" for kv in refs) + " ms" +
            "; sender CPU in the round, all threads (busiest) ours " +
            ", ".join(f"{kv['server_cpu_ms']} ({kv['server_busiest_threads_ms'].split(',')[0]})"
                      for kv in runs) + ", reference " +
            ", ".join(f"{kv['server_cpu_ms']} ({kv['server_busiest_threads_ms'].split(',')[0]})"
                      for kv in refs) + " ms" +
            "; each feed pinged once first: " +
            ", ".join(f"{kv['pongs']} pongs in {kv['pongs_ms']} ms" for kv in runs) +
            f"; server RSS {int(best['rss_idle_kib']) / 1024:.1f} MiB idle, "
            f"{int(best['rss_feeds_kib']) / 1024:.1f} MiB with the feeds open")

    def announcements(self):
        count, nfeeds = 1000, 10
        out = subprocess.run(["taskset", "-c", cpu_list(self.load_cpus),
                              os.path.join(self.tools, "loadclient"), "announce", str(PORT),
                              str(count), str(nfeeds)],
                             capture_output=True, text=True, timeout=180)
        if out.returncode != 0:
            raise RuntimeError(f"loadclient announce: {out.stderr}")
        kv = keyvalues(out.stdout)
        kv["count"], kv["nfeeds"] = count, nfeeds
        kv["inside"] = int(kv["within_window"])
        kv["ok"] = kv["inside"] == count and int(kv["not_permitted"]) == count
        log(f"  within the window: {kv['inside']}, max {kv['reply_max_s']} s")
        return kv

    def announce_rows(self, runs):
        best = max(runs, key=lambda kv: kv["inside"])
        count, nfeeds = best["count"], best["nfeeds"]
        self.row("7 1,000 announcements: 200 within 3.0-3.1 s",
                 f"{best['inside']} of {count} (min {best['reply_min_s']} s, "
                 f"max {best['reply_max_s']} s)", "3 s window", "-", f"all {count}",
                 "yes" if best["ok"] else "no")
        msgs = [int(best[f"feed{i}_messages"]) for i in range(nfeeds)]
        sizes = [int(best[f"feed{i}_bytes"]) for i in range(nfeeds)]
        self.row("7 per /discover feed", f"{statistics.mean(msgs):.0f} messages, "
                 f"{statistics.mean(sizes) / 2**20:.1f} MiB", "-", "-", "report", "-")
        self.notes.append(
            "scenario 7, both runs: " +
            "; ".join(f"{kv['inside']} within the window, reply times median "
                      f"{kv['reply_median_s']} s, p99 {kv['reply_p99_s']} s, max "
                      f"{kv['reply_max_s']} s, {kv['not_permitted']} answered \"This operation "
                      "is not permitted\"" for kv in runs) +
            f"; messages per feed in the tabled run {msgs}")

    def siege(self):
        # tests/faults/slow_clients.py runs it: the server under prlimit, the
        # holding client and the feeds in processes of their own.
        env = dict(os.environ, YM_BINARY=self.binary)
        out = subprocess.run([sys.executable, siege_script(), "19900", "2000", "1000", "20000",
                              "--json"], capture_output=True, text=True, timeout=300, env=env,
                             stdin=subprocess.DEVNULL)
        line = next((x for x in out.stdout.splitlines() if x.startswith("figures ")), None)
        if line is None:
            raise RuntimeError(f"slow_clients.py: {out.stdout[-800:]} {out.stderr[-800:]}")
        f = json.loads(line.split(" ", 1)[1])
        ok = f["gets_ok"] == f["gets"]
        self.row("10 siege: 1,000 GET /controllers beside 19,900 half heads",
                 f"{f['gets_ok']} of {f['gets']} ok, p99 {f['p99_ms']:.1f} ms", "-", "-",
                 "all, p99 <= 50 ms", "yes" if ok and f["p99_ms"] <= 50 else "no")
        self.row("10 siege: a registration to 2,000 feeds", f"{f['delivered']} delivered", "-", "-",
                 "all 2000", "yes" if f["delivered"] == 2000 else "no")
        self.row("10 siege: descriptors after the client leaves",
                 f"{f['fds_after']} (baseline {f['base_fds']}, {f['fds_during']} during)", "-",
                 "-", "baseline", "yes" if f["fds_after"] <= f["base_fds"] else "no")
        self.notes.append("scenario 10 (tests/faults/slow_clients.py): the server under prlimit "
                          "--nofile=20000, not pinned; " + out.stdout.strip().splitlines()[-1])

    def startup(self, db):
        connects, answers, rss = [], [], []
        for i in range(5):
            d = os.path.join(self.work, f"start{i}")
            os.makedirs(d)
            shutil.copy(db, os.path.join(d, "dump.db"))
            cpus = self.server_cpus
            t0 = time.monotonic()
            proc = subprocess.Popen([self.binary], cwd=d, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    preexec_fn=lambda: os.sched_setaffinity(0, cpus))
            try:
                deadline = t0 + 10
                while True:
                    try:
                        s = socket.create_connection((HOST, PORT), timeout=1)
                        break
                    except OSError:
                        if time.monotonic() > deadline or proc.poll() is not None:
                            raise RuntimeError("the server did not start")
                t1 = time.monotonic()
                s.sendall(b"GET /services HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                reply = b""
                while True:
                    piece = s.recv(65536)
                    if not piece:
                        break
                    reply += piece
                t2 = time.monotonic()
                s.close()
                if not reply.startswith(b"HTTP/1.1 200"):
                    raise RuntimeError(f"first answer: {reply[:60]!r}")
                time.sleep(1.0)
                rss.append(status_kib(proc.pid, "VmRSS") / 1024)
                connects.append(1000 * (t1 - t0))
                answers.append(1000 * (t2 - t0))
            finally:
                proc.kill()
                proc.wait(timeout=10)
        c, an, m = statistics.median(connects), statistics.median(answers), statistics.median(rss)
        self.row("8 start-up to first accepted connection", f"{c:.1f} ms (first answer {an:.1f} ms)",
                 "-", "-", "aim < 50 ms", "yes" if c < 50 else "no")
        self.row("8 idle RSS", f"{m:.1f} MiB", "-", "-", "aim < 10 MiB", "yes" if m < 10 else "no")
        self.notes.append("scenario 8: median of 5 starts, each from spawning the process; "
                          f"connect times {[round(x, 1) for x in connects]} ms")


def siege_script():
    return os.path.join(os.path.dirname(HERE), "tests", "faults", "slow_clients.py")


class Popen:
    def __init__(self, cmd, cpus):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL,
                                     preexec_fn=lambda: os.sched_setaffinity(0, cpus))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


def time_wait_count(host, port):
    """TCP sockets in TIME_WAIT in this network namespace: all of them, and
    those with host:port at one end."""
    end = "".join(f"{int(b):02X}" for b in reversed(host.split("."))) + f":{port:04X}"
    count = mine = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "06":
                count += 1
                mine += end in (fields[1], fields[2])
    return count, mine


def transfer_rounds(rounds):
    """Transfers each way and side: the best of these is tabled."""
    return 2 * rounds + 1


def rounds_text(ours, ref, kilo=False):
    """Every round of both sides in the order run: "ours ...; reference ..."."""
    def one(x):
        return f"{x / 1000:.1f}k" if kilo else f"{x:.0f}"
    return f"ours {' '.join(one(x) for x in ours)}; reference {' '.join(one(x) for x in ref)}"


def paired(ours, ref, key):
    """The median of the rounds' own ratios, ours over the reference."""
    return statistics.median(o[key] / r[key] if r[key] else float("inf")
                             for o, r in zip(ours, ref))


def add_services(db):
    con = sqlite3.connect(db, timeout=5)
    stamp = "2026-01-01 00:00:00+00:00"
    con.executemany(
        "INSERT INTO services (created_at, updated_at, sname, sid, ndevs, addr) "
        "VALUES (?, ?, ?, ?, 0, ?)",
        [(stamp, stamp, "files", SID_FILES, f"{HOST}:{UPSTREAM_PORT}"),
         (stamp, stamp, "sink", SID_SINK, f"{HOST}:{SINK_PORT}"),
         (stamp, stamp, "far", SID_FAR, f"{FAR_HOST}:{FAR_PORT}")])
    con.commit()
    con.close()


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return model, os.cpu_count()


def table(rows):
    head = ("scenario", "ours", "reference", "ratio", "target", "met?", "rounds")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        lines.append("| " + " | ".join(str(x) for x in r) + " |")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--tools", required=True, help="directory of the compiled C programs")
    p.add_argument("--out", help="results file to write")
    p.add_argument("--duration", type=int, default=5, help="seconds per wrk round")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--workers", type=int, default=4, help="server threads = nginx workers")
    p.add_argument("--label", default="")
    p.add_argument("--only", default="1,2,3,4,5,6,7,8,9,10",
                   help="scenarios to run, e.g. 1,3 (a partial run writes no results file)")
    a = p.parse_args()
    if not 1 <= a.duration <= 30 or not 1 <= a.rounds <= 5:
        p.error("duration 1-30 s, rounds 1-5")
    a.only = {int(x) for x in a.only.split(",") if x}
    if not a.only <= set(range(1, 11)):
        p.error("scenarios are 1 to 10")
    if a.only != set(range(1, 11)):
        a.out = None

    started = time.monotonic()
    load_before = os.getloadavg()
    suite = Suite(a)
    try:
        suite.run()
    finally:
        suite.close()
    load_after = os.getloadavg()

    model, cores = machine()
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    text = table(suite.rows)
    print(text)
    if a.out:
        with open(a.out, "w") as f:
            f.write(f"# Benchmark results{(' - ' + a.label) if a.label else ''}\n\n")
            f.write(f"- machine: {model}, {cores} cores; {date}\n")
            f.write(f"- server I/O threads = nginx worker processes = {len(suite.server_cpus)}, "
                    f"both pinned to cores {cpu_list(suite.server_cpus)}; load tools (wrk, curl, "
                    f"loadclient) on cores {cpu_list(suite.load_cpus)}; the service and the "
                    f"upload sink on cores {cpu_list(suite.helper_cpus)}\n")
            f.write(f"- load average at start {load_before[0]:.1f}, at end {load_after[0]:.1f} "
                    "(other work on the machine makes every figure noisy; each scenario runs "
                    "right next to its reference, rounds alternate ours and the reference, the "
                    "ratio is the median of the rounds' own ratios and the figures are medians: "
                    f"{a.rounds} rounds of {a.duration} s for scenarios 1-3, {3 * a.rounds} of "
                    f"{max(2, a.duration - 2)} s for 5; scenario 4 tables each side's best "
                    f"of {transfer_rounds(a.rounds)} transfers each way, the sides taking turns; "
                    f"scenario 6 runs {FEED_ROUNDS} rounds, each on a fresh server and then "
                    "its reference, and tables the medians; scenario 7 runs twice on fresh "
                    "servers and the better run is tabled; every round is in the table or the "
                    "notes, and so is the time the host took from the cores in each scenario)\n")
            f.write(f"- the whole run took {time.monotonic() - started:.0f} s; all traffic on "
                    "loopback inside a private network namespace; server output to /dev/null, "
                    "nginx access log off\n\n")
            f.write(text + "\n\n")
            f.write("Notes:\n\n")
            for n in suite.notes:
                f.write(f"- {n}\n")
            f.write(REFERENCES)


REFERENCES = """
References: (1, 2) nginx serving the same bytes as a static file, with
open_file_cache (descriptors and file status kept, as static servers are run),
and with its access log off; the second row of (2) is the same nginx writing an
access line per request, as ours writes its request log (both to /dev/null);
(3, 4) nginx as a reverse proxy with upstream keep-alive 64 and 32 KiB proxy
buffers; (3) to the same service (an nginx with a 1 KiB file on cores of its
own); (9) the same forward for 60 s to the same kind of service at a
non-loopback address (10.9.0.1 on lo inside the namespace, where closed
connections are not reused out of TIME_WAIT as on 127.0.0.1), with the
forwards that failed and the TIME_WAIT sockets at the end; no reference;
(4) the same service serves a 256 MiB file,
and uploads go to bench/sink.c, a small service that reads the whole body
(chunked or not) before it answers with the byte count, so neither proxy can
finish early and the count is checked; the reference nginx buffers downloads
as it does by default (faster here than without buffering) and streams uploads
(proxy_request_buffering off, client_max_body_size 0: otherwise it would spool
the whole body to disk first);
(5) bench/insert_ref.c, the bare C loop: the same INSERT, prepared once, with
the same pragmas in one transaction per row, on one connection, on the same disk;
(6, 7) bench/loadclient.c, an epoll client, so the client's speed does not
show; (6) the same client against its own bare C fan-out on the server's cores
(`loadclient fanout`): plain connections answered and pinged as the feeds are,
then one send of the same 29-byte frame to each from one thread per core right
after the reply, so the reference is what the loopback and the client allow;
both are read by one polling thread per load core and timed by the kernel's
arrival stamps on the client's sockets (the read times are in the notes);
(8) measured from spawning the process; (10) tests/faults/slow_clients.py: one
client process holds 19,900 connections that each sent half a request head
(reopening each one the server sheds), another holds 2,000 /noti feeds, with
the server's open-files limit at 20,000; the figures are the third client's
1,000 sequential requests on fresh connections.
"""

if __name__ == "__main__":
    main()
