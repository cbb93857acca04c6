#!/usr/bin/env python3
"""Opens F /discover feeds, registers a controller, then sends N device
announcements at once and lets every window end. Reports the spread of the
"not permitted" reply times against the 3-second window, and the messages and
bytes each feed received. Bounded: N announcements, every wait limited."""

import argparse
import asyncio
import json
import time

from common import Feed, Server, http, raise_nofile


async def announce(cid, i):
    body = json.dumps({"cid": cid, "dname": f"dev{i}", "type": "sensor", "sname": "svc"}).encode()
    start = time.monotonic()
    status, text = await http("POST", "/devices", body, timeout=30)
    return status, text, time.monotonic() - start


async def main(binary, count, nfeeds):
    raise_nofile()
    server = Server(binary)
    try:
        feeds = [await Feed.open("/discover") for _ in range(nfeeds)]
        status, body = await http("POST", "/controllers", b'{"cname":"bench"}')
        cid = json.loads(body)["cid"]

        async def drain(feed):
            try:
                while True:
                    await feed.message(timeout=5)
            except (asyncio.TimeoutError, asyncio.IncompleteReadError):
                pass

        readers = [asyncio.create_task(drain(f)) for f in feeds]
        results = await asyncio.gather(*(announce(cid, i) for i in range(count)))
        await asyncio.gather(*readers)
        times = sorted(r[2] for r in results)
        refused = sum(1 for r in results if r[0] == 200 and r[1] == b"This operation is not permitted")
        inside = sum(1 for t in times if 3.0 <= t <= 3.1)
        print(f"announcements: {count}, answered not permitted: {refused}")
        print(f"reply time min {times[0]:.3f} s, median {times[len(times) // 2]:.3f} s, "
              f"p99 {times[int(len(times) * 0.99) - 1]:.3f} s, max {times[-1]:.3f} s; "
              f"within 3.0-3.1 s: {inside}")
        for i, f in enumerate(feeds):
            print(f"feed {i}: {f.messages} messages, {f.bytes} bytes")
            f.close()
    finally:
        server.stop()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default="build-release/yardmaster")
    p.add_argument("--announcements", type=int, default=1000)
    p.add_argument("--feeds", type=int, default=10)
    a = p.parse_args()
    asyncio.run(asyncio.wait_for(main(a.binary, a.announcements, a.feeds), 300))
