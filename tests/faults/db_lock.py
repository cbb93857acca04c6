#!/usr/bin/env python3
"""Another process holds a lock on "dump.db" for 6 s, once with BEGIN
EXCLUSIVE and once with BEGIN IMMEDIATE (a RESERVED lock).

While the lock is held: a registration (POST /controllers), the three
listings (GET /controllers, /services, /devices), a request that needs no
store (PUT /devices with an unknown did) and a new /noti feed. Expected:
writes wait out the 5 s busy timeout and answer 400 "database is locked";
under the RESERVED lock reads go on at once, under the EXCLUSIVE lock (the
rollback journal lets no reader past it) they wait out one busy timeout and
fail as writes do (GET /controllers 400 "database is locked", the other two
400 with an empty body); the request without store work is answered at
once; feeds stay open and deliver "Added Controller" once the lock is gone;
after it everything works again.

Usage: db_lock.py [SECONDS]   (how long the lock is held, default 6)
"""

import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultlib as fl  # noqa: E402

HOLD = float(sys.argv[1]) if len(sys.argv) > 1 else 6.0

LOCKER = r"""
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=0)
db.execute("BEGIN " + sys.argv[2])
print("locked", flush=True)
time.sleep(float(sys.argv[3]))
db.execute("COMMIT")
print("released", flush=True)
"""


def run_mode(res, mode):
    server = fl.Server()
    server.start()
    try:
        cid0 = fl.register_controller("before")
        early = fl.Feed("/noti")
        db = os.path.join(server.dir, "dump.db")
        locker = subprocess.Popen([sys.executable, "-c", LOCKER, db, mode, str(HOLD)],
                                  stdout=subprocess.PIPE, text=True)
        if locker.stdout.readline().strip() != "locked":
            res.check(f"{mode}: lock taken", False, "the locker did not get its lock")
            return
        locked_at = time.monotonic()
        results = {}

        def call(name, method, path, body=b""):
            t0 = time.monotonic()
            try:
                r = fl.http(method, path, body, timeout=HOLD + 10)
                results[name] = (r.status, r.body, time.monotonic() - t0)
            except Exception as e:  # reported as a failed check below
                results[name] = (None, repr(e).encode(), time.monotonic() - t0)

        calls = [
            ("POST /controllers", "POST", "/controllers", b'{"cname":"during"}'),
            ("GET /controllers", "GET", "/controllers", b""),
            ("GET /services", "GET", "/services", b""),
            ("GET /devices", "GET", "/devices", b""),
            ("PUT /devices", "PUT", "/devices", b'{"did":"none"}'),
        ]
        threads = [threading.Thread(target=call, args=c) for c in calls]
        for t in threads:
            t.start()
        late = fl.Feed("/noti", timeout=5)  # a feed opened while the lock is held
        late_opened = time.monotonic() - locked_at
        for t in threads:
            t.join(HOLD + 15)
        locker.wait(HOLD + 5)
        released_after = time.monotonic() - locked_at

        for name, *_ in calls:
            status, body, took = results[name]
            res.note(f"{mode}: {name} -> {status} {body[:60]!r} after {took:.2f} s")
        status, body, took = results["POST /controllers"]
        res.check(f"{mode}: POST /controllers during the lock",
                  status == 400 and body == b"database is locked" and 4.5 <= took <= 5.5,
                  f"{status} {body[:40]!r} after {took:.2f} s (busy timeout 5 s)")
        reads = {n: results[n] for n in ("GET /controllers", "GET /services", "GET /devices")}
        if mode == "IMMEDIATE":
            ok = all(s == 200 and t < 1.0 for s, _, t in reads.values())
            res.check(f"{mode}: reads go on under a RESERVED lock", ok,
                      ", ".join(f"{n} {s} in {t:.2f} s" for n, (s, _, t) in reads.items()))
        else:
            # Each listing is one statement: it waits out one busy timeout
            # (5 s) and fails, GET /controllers with the engine's text.
            s1, b1, t1 = reads["GET /controllers"]
            ok = (s1 == 400 and b1 == b"database is locked" and 4.5 <= t1 <= 5.5 and
                  all(s == 400 and b == b"" and 4.5 <= t <= 5.5
                      for n, (s, b, t) in reads.items() if n != "GET /controllers"))
            res.check(f"{mode}: reads wait out one busy timeout and fail under an EXCLUSIVE lock",
                      ok, ", ".join(f"{n} {s} {b[:20]!r} in {t:.2f} s"
                                    for n, (s, b, t) in reads.items()))
        s, b, t = results["PUT /devices"]
        res.check(f"{mode}: a request without store work is answered at once",
                  s == 400 and b == b"Wrong Device ID is Sended" and t < 1.0,
                  f"{s} {b!r} in {t:.2f} s")
        res.check(f"{mode}: a feed opens while the lock is held", late_opened < 1.0,
                  f"upgraded {late_opened:.2f} s after the lock was taken")

        # After the lock: a registration works and both feeds hear of it.
        t0 = time.monotonic()
        r = fl.http("POST", "/controllers", b'{"cname":"after"}')
        took = time.monotonic() - t0
        res.check(f"{mode}: POST /controllers after the lock", r.status == 200 and took < 1.0,
                  f"{r.status} in {took:.2f} s, lock released {released_after:.2f} s after taken")
        got = []
        for feed in (early, late):
            try:
                got.append(json.loads(feed.message(timeout=5)))
            except Exception as e:
                got.append(repr(e))
        res.check(f"{mode}: feeds opened before and during the lock deliver afterwards",
                  got == [{"Msg": "Added Controller"}] * 2, repr(got))
        r = fl.http("GET", "/controllers")
        names = [c["cname"] for c in json.loads(r.body)] if r.status == 200 else []
        res.check(f"{mode}: the store is whole afterwards",
                  r.status == 200 and names == ["before", "after"],
                  f"{r.status}, controllers {names}")
        integrity = fl.sqlite(db, "PRAGMA integrity_check;").strip()
        res.check(f"{mode}: integrity_check", integrity == "ok", integrity)
        del cid0
    finally:
        server.remove()


def main():
    res = fl.Results(f"a {HOLD:g} s lock on dump.db held by another process")
    for mode in ("EXCLUSIVE", "IMMEDIATE"):
        run_mode(res, mode)
    res.finish()


if __name__ == "__main__":
    main()
