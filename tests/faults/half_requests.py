#!/usr/bin/env python3
"""1,000 connections that send half a request and stop, of several kinds: a
request head cut short, a body cut short (to POST /controllers, POST and
PUT /devices, PUT and POST /services, and to a forward whose service waits
for the rest), a chunk cut short, a WebSocket handshake cut short, a single
byte. While they all hang, other clients must still be served promptly:
registrations, listings and a broadcast to a feed are timed. Then the
hanging connections are closed and the descriptor count must go back to
its baseline.

Usage: half_requests.py [CONNECTIONS]   (default 1000)
"""

import json
import os
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultlib as fl  # noqa: E402

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
PROMPT = 0.2  # seconds


def halves(sid):
    h = "Host: 127.0.0.1:3000\r\n"
    return [
        ("head cut short", f"GET /controllers HTTP/1.1\r\n{h}Accept: */*\r\n"),
        ("request line cut short", "GET /contr"),
        ("one byte", "P"),
        ("POST /controllers body", f"POST /controllers HTTP/1.1\r\n{h}Content-Length: 100\r\n\r\n"
                                   '{"cname":"ha'),
        ("POST /devices body", f"POST /devices HTTP/1.1\r\n{h}Content-Length: 100\r\n\r\n{{"),
        ("PUT /devices body", f"PUT /devices HTTP/1.1\r\n{h}Content-Length: 50\r\n\r\n"
                              '{"did":"'),
        ("PUT /services body", f"PUT /services HTTP/1.1\r\n{h}Content-Length: 50\r\n\r\n"
                               '{"name"'),
        ("POST /services body", f"POST /services HTTP/1.1\r\n{h}Content-Length: 50\r\n\r\n"
                                '{"na'),
        ("chunk cut short", f"POST /controllers HTTP/1.1\r\n{h}Transfer-Encoding: chunked\r\n\r\n"
                            "20\r\n{\"cname\""),
        ("chunk size cut short", f"PUT /devices HTTP/1.1\r\n{h}Transfer-Encoding: chunked\r\n\r\n"
                                 "2"),
        ("handshake cut short", f"GET /noti HTTP/1.1\r\n{h}Upgrade: websocket\r\n"
                                "Connection: Upgrade\r\n"),
        ("forwarded body cut short", f"POST /services/{sid}/in HTTP/1.1\r\n{h}"
                                     "Content-Length: 1000\r\n\r\nhalf"),
    ]


def waits_for_body(s):
    """A service that reads the forwarded request until the server lets go."""
    s.settimeout(120)
    while s.recv(65536):
        pass


def main():
    fl.raise_nofile()
    res = fl.Results(f"{COUNT} connections that send half a request and stop")
    server = fl.Server()
    server.start()
    svc = fl.RawService(waits_for_body)
    try:
        sid = fl.make_service("half", svc.addr)
        feed = fl.Feed("/noti")
        # Baseline latencies on an idle server.
        idle = [fl.timed_http("GET", "/controllers")[1] for _ in range(20)]
        time.sleep(0.2)
        base_fds = server.fds()
        kinds = halves(sid)
        socks = []
        t0 = time.monotonic()
        for i in range(COUNT):
            s = socket.create_connection((fl.HOST, fl.PORT), timeout=10)
            s.sendall(kinds[i % len(kinds)][1].encode())
            socks.append(s)
        took = time.monotonic() - t0
        time.sleep(0.5)
        hanging = server.fds()
        res.note(f"{COUNT} half requests sent in {took:.1f} s ({len(kinds)} kinds); "
                 f"descriptors {base_fds['total']} -> {hanging['total']}, "
                 f"server threads {server.threads()}, service connections {svc.live}")
        # None of them may have been answered or closed: they all wait.
        answered = 0
        for s in socks:
            s.setblocking(False)
            try:
                if s.recv(1, socket.MSG_PEEK) is not None:
                    answered += 1
            except BlockingIOError:
                pass
            except OSError:
                answered += 1
            s.setblocking(True)
        res.check("every half request is still waiting (well within the time limits)",
                  answered == 0, f"{answered} answered or closed early")

        timings = {"GET /controllers": [], "GET /services": [], "POST /controllers": [],
                   "GET /devices": [], "broadcast to a feed": []}
        for _ in range(10):
            for name in ("GET /controllers", "GET /services", "GET /devices"):
                r, t = fl.timed_http("GET", name.split()[1])
                timings[name].append(t if r.status == 200 else 99)
            t1 = time.monotonic()
            r = fl.http("POST", "/controllers", b'{"cname":"served"}')
            timings["POST /controllers"].append(time.monotonic() - t1 if r.status == 200 else 99)
            msg = json.loads(feed.message(5))
            timings["broadcast to a feed"].append(
                time.monotonic() - t1 if msg == {"Msg": "Added Controller"} else 99)
        worst = max(max(v) for v in timings.values())
        res.check("other clients are served promptly while they hang", worst < PROMPT,
                  "; ".join(f"{n}: median {statistics.median(v) * 1000:.1f} ms, "
                            f"max {max(v) * 1000:.1f} ms" for n, v in timings.items()) +
                  f" (idle server: median {statistics.median(idle) * 1000:.1f} ms)")

        for s in socks:
            s.close()
        fds = fl.settle_fds(server, base_fds["total"], timeout=5)
        res.check("descriptors back to the baseline once they close",
                  fds <= base_fds["total"],
                  f"{base_fds['total']} before, {hanging['total']} while hanging, {fds} after")
        res.check("the service's forwarded connections are let go",
                  fl.wait_until(lambda: svc.live == 0, 5), f"{svc.live} still open")
        r = fl.http("GET", "/controllers")
        res.check("the server answers afterwards", r.status == 200,
                  f"GET /controllers {r.status}, {len(json.loads(r.body))} controllers")
        feed.close()
    finally:
        svc.stop()
        server.remove()
    res.finish()


if __name__ == "__main__":
    main()
