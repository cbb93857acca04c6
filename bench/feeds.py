#!/usr/bin/env python3
"""Opens N idle /noti feeds on loopback, then registers one controller, and
reports the server's memory per open feed and how long after the
registration's reply the last feed had its message. Bounded: N feeds, one
registration, every wait with a time limit."""

import argparse
import asyncio
import json
import time

from common import Feed, Server, http, raise_nofile


async def main(binary, count):
    limit = raise_nofile()
    if limit < count + 100:
        raise SystemExit(f"open-files limit {limit} is too low for {count} feeds")
    server = Server(binary)
    try:
        idle = server.rss_kib()
        feeds = []
        for start in range(0, count, 500):
            feeds += await asyncio.gather(*(Feed.open("/noti") for _ in range(start, min(count, start + 500))))
        await asyncio.sleep(0.5)
        opened = server.rss_kib()
        waits = [asyncio.create_task(f.message(timeout=30)) for f in feeds]
        sent = time.monotonic()
        status, _ = await http("POST", "/controllers", b'{"cname":"bench"}')
        replied = time.monotonic()
        arrival = []
        for w in asyncio.as_completed(waits):
            msg = await w
            assert json.loads(msg) == {"Msg": "Added Controller"}, msg
            arrival.append(time.monotonic())
        last = max(arrival)
        print(f"feeds open: {count}")
        print(f"registration status: {status}, reply after {1000 * (replied - sent):.1f} ms")
        print(f"last message {1000 * (last - replied):.1f} ms after the reply "
              f"({1000 * (last - sent):.1f} ms after the request)")
        print(f"server RSS idle {idle} KiB, with feeds {opened} KiB: "
              f"{(opened - idle) * 1024 / count / 1024:.2f} KiB per feed")
        for f in feeds:
            f.close()
    finally:
        server.stop()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default="build-release/yardmaster")
    p.add_argument("--feeds", type=int, default=10000)
    a = p.parse_args()
    asyncio.run(asyncio.wait_for(main(a.binary, a.feeds), 300))
