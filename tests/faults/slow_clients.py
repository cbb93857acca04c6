#!/usr/bin/env python3
"""One client holds nearly every descriptor the server may open with
connections that each sent half a request head, reopening each one the
server closes, while 2,000 /noti feeds are open. Meanwhile a second client's
1,000 sequential GET /controllers must all succeed (p99 at most 50 ms), and
a registration must reach every feed. After the first client leaves, the
server's descriptors return to their baseline.

The server runs under prlimit with the open-files limit given (default
20,000); the holding client and the feeds are processes of their own, each
within the same limit. Every phase is bounded in time.

Usage: slow_clients.py [HOLD [FEEDS [GETS [LIMIT]]]] [--json]
       (defaults 19900 2000 1000 20000)
"""

import errno
import json
import os
import selectors
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultlib as fl  # noqa: E402

HALF_HEAD = b"GET /controllers HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n"
IP_BIND_ADDRESS_NO_PORT = 24
SOURCES = [f"127.0.0.{i}" for i in range(2, 10)]  # more ports than one address has
P99_TARGET = 0.050


def hold(count, seconds):
    """The holding client: keeps `count` half heads open, reopening each one
    the server closes, until told to stop on standard input."""
    fl.raise_nofile()
    sel = selectors.DefaultSelector()
    sel.register(sys.stdin, selectors.EVENT_READ, "stdin")
    opened = reopened = failed = 0
    live = 0
    turn = 0

    def open_one():
        nonlocal opened, live, turn, failed
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        s.bind((SOURCES[turn % len(SOURCES)], 0))
        turn += 1
        s.setblocking(False)
        err = s.connect_ex((fl.HOST, fl.PORT))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            failed += 1
            return
        sel.register(s, selectors.EVENT_WRITE, "connecting")
        opened += 1
        live += 1

    deadline = time.monotonic() + seconds
    announced = False
    while time.monotonic() < deadline:
        for _ in range(count - live):
            open_one()
        if not announced and opened >= count:
            print(f"opened {opened}", flush=True)
            announced = True
        for key, _ in sel.select(timeout=0.5):
            if key.data == "stdin":
                sys.stdin.readline()
                deadline = 0
                continue
            s = key.fileobj
            if key.data == "connecting":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    try:
                        s.send(HALF_HEAD)
                        sel.modify(s, selectors.EVENT_READ, "holding")
                        continue
                    except OSError:
                        pass
            else:
                try:
                    if s.recv(4096):
                        continue  # an answer to half a head cannot come; keep reading
                except OSError:
                    pass
            # Closed by the server (shed), or refused: open another.
            sel.unregister(s)
            s.close()
            live -= 1
            reopened += 1
            open_one()
    for key in list(sel.get_map().values()):
        if key.data != "stdin":
            key.fileobj.close()
    print(f"closed reopened={reopened} failed={failed}", flush=True)


def feeds(count):
    """The feeds: opens `count` /noti feeds, then reads one message from each
    when asked, and closes them when told."""
    fl.raise_nofile()
    conns = []
    for _ in range(count):
        conns.append(fl.Feed("/noti"))
    print("ready", flush=True)
    for line in sys.stdin:
        if line.startswith("read"):
            want = line.split(" ", 1)[1].strip().encode()
            got = 0
            for f in conns:
                try:
                    got += f.message(10).strip() == want
                except Exception:
                    pass
            print(f"delivered {got}", flush=True)
        else:
            break
    for f in conns:
        f.close()


def child(role, *args):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), "--role", role,
                             *map(str, args)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, bufsize=1)


def expect_line(proc, prefix, timeout):
    """The child's next line starting with `prefix`; bounded."""
    deadline = time.monotonic() + timeout
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    while time.monotonic() < deadline:
        if sel.select(timeout=max(0.0, deadline - time.monotonic())):
            line = proc.stdout.readline()
            if not line:
                break
            if line.startswith(prefix):
                return line.strip()
    raise RuntimeError(f"no '{prefix}' line from the child in {timeout} s")


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    as_json = "--json" in sys.argv
    hold_count = int(args[0]) if len(args) > 0 else 19900
    feed_count = int(args[1]) if len(args) > 1 else 2000
    gets = int(args[2]) if len(args) > 2 else 1000
    limit = int(args[3]) if len(args) > 3 else 20000
    fl.raise_nofile()
    res = fl.Results(f"{hold_count} half heads held against an open-files limit of {limit}, "
                     f"{feed_count} feeds, {gets} sequential GET /controllers")
    server = fl.Server(wrapper=["prlimit", f"--nofile={limit}:{limit}"])
    server.start()
    holder = feeder = None
    figures = {}
    try:
        feeder = child("feeds", feed_count)
        expect_line(feeder, "ready", 60)
        time.sleep(0.2)
        base_fds = server.fds_without_store()
        holder = child("hold", hold_count, 120)
        expect_line(holder, "opened", 60)
        # Let the server take in what is queued.
        fl.wait_until(lambda: server.fd_total() >= limit - 200, 10)
        during = server.fd_total()

        times, failures = [], []
        for _ in range(gets):
            t0 = time.monotonic()
            try:
                r = fl.http("GET", "/controllers", timeout=5)
                if r.status == 200:
                    times.append(time.monotonic() - t0)
                else:
                    failures.append(f"status {r.status}")
            except Exception as e:  # a refusal or a reset counts as a failure
                failures.append(type(e).__name__)
        times.sort()
        p99 = times[int(0.99 * (len(times) - 1))] if times else float("inf")
        figures.update(gets_ok=len(times), gets=gets, p99_ms=p99 * 1000,
                       median_ms=statistics.median(times) * 1000 if times else None,
                       fds_during=during, limit=limit)
        res.check(f"all {gets} GET /controllers succeed", not failures,
                  f"{len(times)} answered 200; failures: {failures[:5]}")
        res.check(f"their p99 is at most {P99_TARGET * 1000:.0f} ms", p99 <= P99_TARGET,
                  f"p99 {p99 * 1000:.1f} ms, median {figures['median_ms'] or 0:.1f} ms, "
                  f"max {times[-1] * 1000 if times else 0:.1f} ms; server descriptors {during} "
                  f"of {limit}")

        r = fl.http("POST", "/controllers", b'{"cname":"under siege"}', timeout=5)
        feeder.stdin.write('read {"Msg":"Added Controller"}\n')
        delivered = int(expect_line(feeder, "delivered", 60).split()[1])
        figures["delivered"] = delivered
        res.check(f"a registration reaches all {feed_count} feeds",
                  r.status == 200 and delivered == feed_count,
                  f"registration {r.status}, delivered to {delivered}")

        holder.stdin.write("stop\n")
        summary = expect_line(holder, "closed", 30)
        holder.wait(10)
        after = fl.settle_fds(server, base_fds, timeout=15)
        figures.update(base_fds=base_fds, fds_after=after)
        res.check("descriptors return to their baseline once the client leaves",
                  after <= base_fds, f"{base_fds} before, {during} during, {after} after")
        shed_lines = server.stderr_text().count("descriptors running short")
        res.note(f"holding client: {summary}; {shed_lines} shedding lines on stderr")
        r = fl.http("GET", "/controllers")
        res.check("the server answers afterwards", r.status == 200, f"status {r.status}")
    finally:
        for p in (holder, feeder):
            if p and p.poll() is None:
                try:
                    p.stdin.close()
                except OSError:
                    pass
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        server.remove()
    if as_json:
        print("figures " + json.dumps(figures), flush=True)
    res.finish()


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--role":
        if sys.argv[2] == "hold":
            hold(int(sys.argv[3]), float(sys.argv[4]))
        else:
            feeds(int(sys.argv[3]))
    else:
        main()
