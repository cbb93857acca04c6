#!/usr/bin/env python3
"""kill -9 of the server during sustained POST /controllers load, then a
restart on the same dump.db, repeated (20 rounds by default).

Each round: start the server on the same working directory, run 8 clients
that register controllers back to back over keep-alive connections, kill the
server with SIGKILL at a random moment (fixed seed), then check with the
sqlite3 tool that PRAGMA integrity_check says "ok" and that every controller
whose 200 reply reached a client is in the table. After each restart the
server itself must list every such controller in GET /controllers.

Usage: kill9_restart.py [ROUNDS] [CLIENTS]
"""

import asyncio
import json
import os
import random
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultlib as fl  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
CLIENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 8
SEED = 20261220


async def read_reply(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v.strip())
    body = await reader.readexactly(length)
    return status, body


async def client(n, confirmed, stats, stop):
    """Registers controllers until the server dies; records every cid whose
    whole 200 reply arrived."""
    i = 0
    while not stop.is_set():
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(fl.HOST, fl.PORT), 5)
        except (OSError, asyncio.TimeoutError):
            return
        try:
            while not stop.is_set():
                body = json.dumps({"cname": f"k9-{n}-{i}"}).encode()
                i += 1
                writer.write(b"POST /controllers HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n"
                             b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
                stats["sent"] += 1
                status, reply = await asyncio.wait_for(read_reply(reader), 10)
                if status != 200:
                    stats["other"] += 1
                    stats.setdefault("other_texts", set()).add(reply[:80])
                    continue
                confirmed.append(json.loads(reply)["cid"])
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError,
                asyncio.LimitOverrunError):
            stats["cut"] += 1
        finally:
            writer.close()


async def load_and_kill(server, delay, confirmed, stats):
    stop = asyncio.Event()
    tasks = [asyncio.create_task(client(n, confirmed, stats, stop)) for n in range(CLIENTS)]
    await asyncio.sleep(delay)
    os.kill(server.pid, signal.SIGKILL)
    killed_at = time.monotonic()
    # Clients see their connections end; none may wait past this bound.
    done, pending = await asyncio.wait(tasks, timeout=15)
    stop.set()
    for t in pending:
        t.cancel()
    return killed_at, len(pending)


def main():
    fl.raise_nofile()
    rng = random.Random(SEED)
    res = fl.Results(f"kill -9 under POST /controllers load, {ROUNDS} rounds, {CLIENTS} clients")
    workdir = tempfile.mkdtemp(prefix="ym-faults-kill9-")
    db = os.path.join(workdir, "dump.db")
    all_confirmed = []
    total_sent = 0
    failures = 0
    try:
        for rnd in range(1, ROUNDS + 1):
            server = fl.Server(directory=workdir)
            server.start()
            # The restarted server must list every controller confirmed so far.
            if all_confirmed:
                r = fl.http("GET", "/controllers", timeout=30)
                listed = {c["cid"] for c in json.loads(r.body)} if r.status == 200 else set()
                missing = [c for c in all_confirmed if c not in listed]
                if r.status != 200 or missing:
                    failures += 1
                    res.check(f"round {rnd}: restarted server lists every confirmed controller",
                              False, f"status {r.status}, {len(missing)} missing")
            delay = rng.uniform(0.3, 1.5)
            confirmed = []
            stats = {"sent": 0, "other": 0, "cut": 0}
            _, hung = asyncio.run(load_and_kill(server, delay, confirmed, stats))
            server.kill()
            total_sent += stats["sent"]
            journal = os.path.exists(db + "-journal")
            integrity = fl.sqlite(db, "PRAGMA integrity_check;").strip()
            stored = set(fl.sqlite(db, "SELECT cid FROM controllers;").split())
            all_confirmed.extend(confirmed)
            missing = [c for c in all_confirmed if c not in stored]
            ok = integrity == "ok" and not missing and hung == 0 and stats["other"] == 0
            if not ok:
                failures += 1
            print(f"  round {rnd:2}: killed after {delay:.2f} s, {stats['sent']} sent, "
                  f"{len(confirmed)} confirmed, {stats['cut']} cut, "
                  f"{stats['other']} non-200, hot journal left: {'yes' if journal else 'no'}, "
                  f"integrity {integrity!r}, {len(stored)} rows, {len(missing)} missing"
                  + (f", {hung} clients hung" if hung else "")
                  + (f", other replies {stats.get('other_texts')}" if stats["other"] else ""),
                  flush=True)
        # A last start: the database must still open and serve.
        server = fl.Server(directory=workdir)
        server.start()
        r = fl.http("GET", "/controllers", timeout=30)
        listed = {c["cid"] for c in json.loads(r.body)} if r.status == 200 else set()
        final_missing = [c for c in all_confirmed if c not in listed]
        cid = fl.register_controller("after")
        server.kill()
        res.check("every round: integrity ok and every confirmed controller stored",
                  failures == 0, f"{failures} failed rounds of {ROUNDS}")
        res.check("final restart lists every confirmed controller", not final_missing,
                  f"{len(all_confirmed)} confirmed over {total_sent} sent, "
                  f"{len(final_missing)} missing")
        res.check("registration works after the last restart", bool(cid), cid)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    res.finish()


if __name__ == "__main__":
    main()
