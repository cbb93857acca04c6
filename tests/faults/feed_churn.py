#!/usr/bin/env python3
"""10,000 feed connections (half /noti, half /discover) that upgrade and then
disconnect abruptly, in batches: half of them with a reset (SO_LINGER 0),
half with an orderly close without ever reading.

A feed reads its connection while it waits, so a client that leaves ends
its feed at once: after the churn the socket count must be back to its
baseline without any broadcast (waited for, bounded). A feed leaves its
registry list right before its connection is closed, so the sockets stand
for the registry lists too. Then one round of broadcasts (a registration
for /noti, an unapproved announcement, which wakes the discovery feeds
twice, for /discover): a live feed of each kind, open throughout, must get
every broadcast, and the last one promptly.

The churn is repeated (PHASES): memory freed after the first is reused by
the later ones, so VmRSS must not grow by much from one phase to the next,
and the heap in use (the allocator's count, read through gdb when present)
must be back near its level before the churn after each phase.

Usage: feed_churn.py [TOTAL] [BATCH] [PHASES]   (default 10000, 500 and 3)
"""

import asyncio
import base64
import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultlib as fl  # noqa: E402

TOTAL = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
BATCH = int(sys.argv[2]) if len(sys.argv) > 2 else 500
PHASES = int(sys.argv[3]) if len(sys.argv) > 3 else 3


async def open_feed(path):
    reader, writer = await asyncio.wait_for(asyncio.open_connection(fl.HOST, fl.PORT), 10)
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write((f"GET {path} HTTP/1.1\r\nHost: {fl.HOST}:{fl.PORT}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    await writer.drain()
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(head[:60])
    return writer


def drop(writer, reset):
    sock = writer.get_extra_info("socket")
    if reset:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort() if reset else writer.close()


async def churn():
    opened = failed = 0
    n = 0
    t0 = time.monotonic()
    while n < TOTAL:
        size = min(BATCH, TOTAL - n)
        paths = ["/noti" if (n + i) % 2 == 0 else "/discover" for i in range(size)]
        results = await asyncio.gather(*(open_feed(p) for p in paths), return_exceptions=True)
        for i, w in enumerate(results):
            if isinstance(w, Exception):
                failed += 1
                continue
            opened += 1
            drop(w, reset=((n + i) // 2) % 2 == 0)
        n += size
        await asyncio.sleep(0)
    await asyncio.sleep(0.2)
    return opened, failed, time.monotonic() - t0


def broadcast_rounds(res, server, cid, noti, disc, base_sockets, label, count):
    """`count` rounds of broadcasts; the rounds and the lists /discover got."""
    rounds = []
    lists = []
    for rnd in range(1, count + 1):
        announce = threading.Thread(target=fl.http, args=(
            "POST", "/devices", json.dumps({"cid": cid, "sname": "s"}).encode()),
            kwargs={"timeout": 10})
        announce.start()
        r, took_post = fl.timed_http("POST", "/controllers", b'{"cname":"wake"}')
        noti.message(5)
        lists.append(json.loads(disc.message(5)))
        announce.join(10)  # the window ends: a second wake-up for /discover
        lists.append(json.loads(disc.message(5)))
        sockets = wait_sockets(server, base_sockets, 2)
        rounds.append((r.status, took_post, sockets))
        res.note(f"{label}: broadcast round {rnd}: POST /controllers {r.status} in "
                 f"{took_post * 1000:.0f} ms, sockets {sockets}, descriptors {server.fds()}")
    return rounds, lists


def wait_sockets(server, target, timeout):
    return fl.wait_until(lambda: server.fds()["socket"] <= target and target, timeout) and \
        server.fds()["socket"] or server.fds()["socket"]


def main():
    fl.raise_nofile()
    res = fl.Results(f"{TOTAL} feed connects and abrupt disconnects, batches of {BATCH}, "
                     f"{PHASES} times")
    server = fl.Server()
    server.start()
    try:
        cid = fl.register_controller("churn")
        noti = fl.Feed("/noti")
        disc = fl.Feed("/discover")
        time.sleep(0.2)
        base = server.fds()
        base_sockets = base["socket"]
        rss = [server.rss_kib()]
        heap = [server.heap_in_use_kib()]
        for phase in range(1, PHASES + 1):
            label = f"phase {phase}"
            opened, failed, took = asyncio.run(churn())
            peak = server.fds()
            res.check(f"{label}: every feed upgraded", failed == 0 and opened == TOTAL,
                      f"{opened} upgraded, {failed} failed, in {took:.1f} s")
            res.note(f"{label}: descriptors {base} before, {peak} right after the churn")
            t0 = time.monotonic()
            sockets = wait_sockets(server, base_sockets, 10)
            res.check(f"{label}: sockets back to the baseline without any broadcast",
                      sockets <= base_sockets,
                      f"{base_sockets} before, {peak['socket']} right after the churn, {sockets} "
                      f"{time.monotonic() - t0:.2f} s later; all descriptors {server.fds()}")
            rounds, lists = broadcast_rounds(res, server, cid, noti, disc, base_sockets, label, 1)
            # A broadcast waits at most 1 s in all for full queues.
            res.check(f"{label}: broadcasts were not held up by the dead feeds",
                      all(r[0] == 200 and r[1] < 1.5 for r in rounds),
                      "registrations answered in " +
                      ", ".join(f"{t * 1000:.0f} ms" for _, t, _ in rounds))
            res.check(f"{label}: the live /discover feed got every list",
                      all(isinstance(m, list) for m in lists) and lists[-1] == [],
                      f"{len(lists)} lists, sizes {[len(m) for m in lists]}")
            rss.append(server.rss_kib())
            heap.append(server.heap_in_use_kib())
            res.note(f"{label}: VmRSS {rss[-1]} KiB (peak VmHWM {server.status_kib('VmHWM')} KiB), "
                     f"heap in use {heap[-1]} KiB")

        # And one more: the live feed gets it promptly.
        t0 = time.monotonic()
        fl.http("POST", "/controllers", b'{"cname":"after"}')
        msg = json.loads(noti.message(5))
        late = time.monotonic() - t0
        res.check("a live /noti feed still gets the next broadcast promptly",
                  msg == {"Msg": "Added Controller"} and late < 1.0,
                  f"{msg} after {late * 1000:.0f} ms")
        # Memory freed by the first phase is reused by the second: a leak of
        # the feeds' state would add the first phase's growth again.
        if None not in heap:
            # The allocator's count of bytes in use: the dead feeds' state is
            # gone once they have ended (Asio keeps the reactor's per-socket
            # records for reuse, under 200 bytes each).
            limit = 8192
            res.check("memory in use back near its level before the churn",
                      max(heap[1:]) - heap[0] <= limit,
                      f"heap in use {heap} KiB by phase (limit +{limit} KiB)")
        if PHASES >= 2:
            growth1 = rss[1] - rss[0]
            later = rss[-1] - rss[-2]
            res.check("memory of a later churn reuses the earlier ones' (no growth per feed)",
                      later <= max(0.1 * growth1, 8192),
                      f"VmRSS by phase {rss} KiB: +{growth1} in the first, {later:+} in the last")
        noti.close()
        disc.close()
    finally:
        server.remove()
    res.finish()


if __name__ == "__main__":
    main()
