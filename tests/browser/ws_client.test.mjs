// The /noti feed against npm's ws, a WebSocket client written elsewhere:
// its ping() gets a pong with the same payload, a broadcast arrives, and
// close(1000) ends in a clean close with code 1000 (the server's close
// frame came back), not 1006.
// Environment: YM_BINARY (server binary; default build/yardmaster). Port
// 3000: run it in a private network namespace, as the suite does.

import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {once} from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {fileURLToPath} from 'node:url';
import WebSocket from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.env.YM_BINARY || path.resolve(here, '../../build/yardmaster');
const PORT = 3000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function portAccepts() {
  return new Promise((resolve) => {
    const socket = net.connect({host: '127.0.0.1', port: PORT});
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// An event, or a failure naming it after `ms`.
async function within(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

let child;
let dir;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ym-ws-'));
  child = spawn(binary, [], {cwd: dir, stdio: 'ignore'});
  for (let i = 0; i < 1000 && !(await portAccepts()); i++) {
    assert.equal(child.exitCode, null, 'the server exited');
    await sleep(10);
  }
  assert.ok(await portAccepts(), 'the server does not listen');
});

after(async () => {
  if (child && child.exitCode === null) {
    child.kill('SIGKILL');
    await once(child, 'exit');
  }
  if (dir) fs.rmSync(dir, {recursive: true, force: true});
});

test('ping gets its pong, a broadcast arrives, close(1000) closes cleanly', async () => {
  const ws = new WebSocket(`ws://127.0.0.1:${PORT}/noti`);
  await within(5000, 'open', once(ws, 'open'));

  const pong = once(ws, 'pong');
  ws.ping(Buffer.from('are you there?'));
  const [payload] = await within(5000, 'pong', pong);
  assert.equal(payload.toString(), 'are you there?');

  const message = once(ws, 'message');
  const reply = await fetch(`http://127.0.0.1:${PORT}/controllers`,
                            {method: 'POST', body: '{"cname":"ws"}'});
  assert.equal(reply.status, 200);
  const [data, isBinary] = await within(5000, 'message', message);
  assert.equal(isBinary, false);
  assert.equal(data.toString(), '{"Msg":"Added Controller"}\n');

  const closed = once(ws, 'close');
  ws.close(1000, 'done');
  const [code] = await within(5000, 'close', closed);
  assert.equal(code, 1000);
});
