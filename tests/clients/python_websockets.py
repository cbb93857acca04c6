#!/usr/bin/env python3
"""The feeds against Debian's python3-websockets, a client written elsewhere
that pings on its own and gives up on a connection whose pongs do not come.

- /noti with a 0.2 s ping interval and timeout stays open for 3 s (about 15
  pings answered), then receives a broadcast;
- its close() gets the server's close frame back: it completes in under
  0.5 s with code 1000 received;
- /discover delivers a device's waiting list and its end, and its close()
  completes as quickly.

Exit status 0 when every check holds. Runs the server binary ($YM_BINARY)
through tests/faults/faultlib.py, on port 3000 (run it in a private network
namespace, as the suite does)."""

import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
import faultlib as fl  # noqa: E402
import websockets  # noqa: E402

OPEN_FOR = 3.0
CLOSE_WITHIN = 0.5
failures = []


def check(name, ok, detail):
    print(f"{'ok' if ok else 'FAILED'}: {name}: {detail}", flush=True)
    if not ok:
        failures.append(name)


async def feed(path, broadcast, expected):
    uri = f"ws://{fl.HOST}:{fl.PORT}{path}"
    async with websockets.connect(uri, ping_interval=0.2, ping_timeout=0.2,
                                  close_timeout=5) as ws:
        # Open for the span of many pings: each must find its pong in time.
        await asyncio.sleep(OPEN_FOR)
        check(f"{path} stays open through {OPEN_FOR:.0f} s of 0.2 s pings", ws.open,
              f"state {ws.state.name}, close code {ws.close_code}")
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, broadcast)
        text = await asyncio.wait_for(ws.recv(), 5)
        check(f"{path} receives the broadcast", text == expected, repr(text))
        started = time.monotonic()
        await ws.close()
        took = time.monotonic() - started
        check(f"{path}: close() is answered with a close frame", ws.close_rcvd is not None and
              ws.close_rcvd.code == 1000, f"received {ws.close_rcvd}, code {ws.close_code}")
        check(f"{path}: close() completes in under {CLOSE_WITHIN} s", took < CLOSE_WITHIN,
              f"{took * 1000:.0f} ms")


def announce(cid):
    def run():
        # The announcement's window ends unapproved: the list changes twice.
        fl.http("POST", "/devices", f'{{"cid":"{cid}","dname":"d","sname":"s"}}'.encode())
    return run


async def main():
    await feed("/noti", lambda: fl.register_controller("py"), '{"Msg":"Added Controller"}\n')
    cid = fl.register_controller("py")
    uri = f"ws://{fl.HOST}:{fl.PORT}/discover"
    async with websockets.connect(uri, ping_interval=0.2, ping_timeout=0.2) as ws:
        loop = asyncio.get_running_loop()
        announcing = loop.run_in_executor(None, announce(cid))
        listed = await asyncio.wait_for(ws.recv(), 5)
        check("/discover receives the waiting list", '"dname":"d"' in listed, listed[:80])
        emptied = await asyncio.wait_for(ws.recv(), 10)
        check("/discover receives the emptied list", emptied == "[]\n", repr(emptied))
        await announcing
        started = time.monotonic()
        await ws.close()
        took = time.monotonic() - started
        check(f"/discover: close() completes in under {CLOSE_WITHIN} s with 1000",
              took < CLOSE_WITHIN and ws.close_rcvd is not None and ws.close_rcvd.code == 1000,
              f"{took * 1000:.0f} ms, received {ws.close_rcvd}")


if __name__ == "__main__":
    server = fl.Server()
    server.start()
    try:
        asyncio.run(main())
    finally:
        server.remove()
    sys.exit(1 if failures else 0)
