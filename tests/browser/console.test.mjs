// Drives the operator console in public/ with Debian's headless Chromium
// against the real server, started in a temporary working directory.
//
// Environment: YM_BINARY (server binary; default build/yardmaster),
// YM_ARTIFACT_DIR (screenshots and the server's log; default build/).

import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {randomUUID} from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const binary = process.env.YM_BINARY || path.join(repo, 'build', 'yardmaster');
const artifacts = process.env.YM_ARTIFACT_DIR || path.join(repo, 'build');

const PORT = 3000;
const BASE = `http://127.0.0.1:${PORT}`;
// Other suites start servers on the same fixed port; wait for it this long in all.
const PORT_WAIT_MS = 180_000;
const STEP_MS = 10_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      if (fs.statSync(candidate).isFile()) return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

const chromiumPath = findOnPath('chromium');

function portAccepts() {
  return new Promise((resolve) => {
    const socket = net.connect({host: '127.0.0.1', port: PORT});
    const done = (value) => {
      socket.destroy();
      resolve(value);
    };
    socket.setTimeout(1000, () => done(false));
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
  });
}

async function http(method, urlPath, body, timeoutMs = 10_000) {
  const init = {method, signal: AbortSignal.timeout(timeoutMs)};
  if (body !== undefined) init.body = typeof body === 'string' ? body : JSON.stringify(body);
  const res = await fetch(`${BASE}${urlPath}`, init);
  return {status: res.status, text: await res.text()};
}

// One server process in `dir`, its output appended to the artifact log. The
// probe file tells our server apart from another suite's on the same port.
class Server {
  constructor(dir) {
    this.dir = dir;
    this.token = randomUUID();
    this.child = null;
    this.args = [];
    fs.writeFileSync(path.join(dir, 'public', 'probe.txt'), this.token);
  }

  async isOurs() {
    try {
      const res = await http('GET', '/probe.txt', undefined, 2000);
      return res.status === 200 && res.text === this.token;
    } catch {
      return false;
    }
  }

  async start() {
    const deadline = Date.now() + PORT_WAIT_MS;
    while (Date.now() < deadline) {
      if (await portAccepts()) {
        await sleep(500);
        continue;
      }
      const log = fs.openSync(path.join(artifacts, 'console-server.log'), 'a');
      const child = spawn(binary, this.args, {
        cwd: this.dir,
        env: {
          ...process.env,
          PATH: `${path.join(this.dir, 'bin')}${path.delimiter}${process.env.PATH}`
        },
        stdio: ['ignore', log, log],
      });
      fs.closeSync(log);
      let exited = false;
      child.once('exit', () => {
        exited = true;
      });
      const upBy = Date.now() + STEP_MS;
      while (!exited && Date.now() < upBy) {
        if (await this.isOurs()) {
          this.child = child;
          return;
        }
        await sleep(100);
      }
      // Lost the port to someone else (or never came up): stop it and try again.
      if (!exited) await stopChild(child);
      await sleep(500);
    }
    throw new Error(`could not start ${binary} on port ${PORT} within ${PORT_WAIT_MS} ms`);
  }

  async stop() {
    if (this.child) await stopChild(this.child);
    this.child = null;
  }
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await gone;
  clearTimeout(timer);
}

// A stand-in for the Docker client: lists no containers, starts any image but
// "missing/image", which fails as the real client does for an unknown image.
const DOCKER_STUB = `#!/bin/sh
if [ "$1" = container ] && [ "$2" = ls ]; then exit 0; fi
if [ "$1" = container ] && [ "$2" = run ]; then
  if [ "$4" = missing/image ]; then echo "Unable to find image" >&2; exit 125; fi
  echo 0123456789ab
  exit 0
fi
exit 2
`;

let work;
let server;
let context;
let page;
const pageErrors = [];
const foreignRequests = [];

function announce(device) {
  // The controller's request stays open for the approval window.
  return http('POST', '/devices', device, 10_000);
}

async function registerController(cname) {
  const res = await http('POST', '/controllers', {cname});
  assert.equal(res.status, 200, res.text);
  return JSON.parse(res.text);
}

const waitingItem = (name) => page.locator('#waiting li.device', {hasText: name});
const logEntry = (msg) => page.locator('#log li', {hasText: msg});
// A shot once the entry has settled and its countdown has visibly moved.
async function shoot(name, file, options = {}) {
  await page.waitForFunction((n) => {
    const item = [...document.querySelectorAll('#waiting li.device')].find(
        (li) => li.textContent.includes(n));
    return item && Number.parseFloat(item.querySelector('.window-left').textContent) < 2.5;
  }, name, {timeout: 2500});
  await page.screenshot({path: path.join(artifacts, file), animations: 'disabled', ...options});
}

const row = (table, text) => page.locator(`#${table} tbody tr`, {hasText: text});

async function feedsLive() {
  await page.locator('#feed-discover[data-state="open"]').waitFor({timeout: STEP_MS});
  await page.locator('#feed-noti[data-state="open"]').waitFor({timeout: STEP_MS});
}

before(async () => {
  assert.ok(chromiumPath, 'chromium is not on PATH');
  assert.ok(fs.existsSync(binary), `no server binary at ${binary}`);
  fs.mkdirSync(artifacts, {recursive: true});
  // One run's server output; the restart below appends to it.
  fs.writeFileSync(path.join(artifacts, 'console-server.log'), '');
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'ym-console-'));
  // A copy, not a link: the probe file must not land in the repository.
  fs.cpSync(path.join(repo, 'public'), path.join(work, 'public'), {recursive: true});
  fs.mkdirSync(path.join(work, 'bin'));
  fs.writeFileSync(path.join(work, 'bin', 'docker'), DOCKER_STUB, {mode: 0o755});
  server = new Server(work);
  await server.start();

  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'
    ],
    viewport: {width: 1280, height: 900},
    timeout: 30_000,
  });
  context.setDefaultTimeout(STEP_MS);
  page = context.pages()[0] || (await context.newPage());
  page.on('pageerror', (err) => pageErrors.push(err.message));
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.host !== `127.0.0.1:${PORT}`) foreignRequests.push(req.url());
  });
  await page.goto(`${BASE}/`, {timeout: STEP_MS});
  await feedsLive();
});

after(async () => {
  if (context) await context.close();
  if (server) await server.stop();
  if (work) fs.rmSync(work, {recursive: true, force: true});
});

// Other suites on this machine may reach our server while it holds the shared
// port, so nothing here assumes an empty store or a quiet log.
test('the console loads its modules and fills its tables', async () => {
  assert.equal(await page.title(), 'yardmaster · operator console');
  for (const table of ['table-controllers', 'table-devices', 'table-services']) {
    await page.locator(`#${table}:not([aria-busy])`).waitFor();
    assert.equal(await page.locator(`#${table} .error-row`).count(), 0, table);
  }
  assert.equal(
      await page.locator('#waiting-count').textContent(),
      String(await page.locator('#waiting li').count()));
});

let controller;
// A name as the console quotes it in its sentences: set apart by isolates.
const quoted = (name) => `“\u2068${name}\u2069”`;

test('a registered controller is logged and listed', async () => {
  controller = await registerController('bench-north');
  await logEntry('Added Controller').first().waitFor();
  await row('table-controllers', controller.cid.slice(0, 8)).waitFor();
  assert.match(
      await row('table-controllers', controller.cid.slice(0, 8)).textContent(), /bench-north/);
});

test('an announced device is approved from the waiting list', async () => {
  const pending =
      announce({cid: controller.cid, dname: 'thermo-7', type: 'thermometer', sname: 'climate'});
  const item = waitingItem('thermo-7');
  await item.waitFor({timeout: 2500});
  assert.match(await item.textContent(), /thermometer/);
  assert.match(await item.textContent(), /climate/);
  // The controller is named, not just given by its identifier.
  assert.match(await item.locator('.device-meta').textContent(), /bench-north/);
  const left = Number.parseFloat(await item.locator('.window-left').textContent());
  assert.ok(left > 0 && left <= 3, `countdown shows ${left}`);

  await item.getByRole('button', {name: 'Approve thermo-7'}).click();
  const answer = await pending;
  assert.equal(answer.status, 201, answer.text);
  assert.equal(answer.text, '');

  await row('table-devices', 'thermo-7').waitFor();
  await logEntry('Added Device').first().waitFor();
  await item.waitFor({state: 'detached', timeout: 2000});
  const service = row('table-services', 'climate');
  await service.waitFor();
  assert.equal((await service.locator('td[data-label="Devices"]').textContent()).trim(), '1');
  assert.match(await row('table-devices', 'thermo-7').textContent(), /bench-north/);
});

test('the address form sets a service address and offers its link', async () => {
  await page.getByLabel('Service name').fill('climate');
  await page.getByLabel('Address (host:port)').fill('127.0.0.1:9');
  await page.getByRole('button', {name: 'Set address'}).click();
  const reply = page.locator('#reply-address[data-kind="ok"]');
  await reply.waitFor();
  await logEntry('Update Service').first().waitFor();
  const services = JSON.parse((await http('GET', '/services')).text);
  const climate = services.find((s) => s.sname === 'climate');
  assert.equal(climate.Addr, '127.0.0.1:9');
  assert.match(await reply.textContent(), new RegExp(climate.sid));

  const link =
      row('table-services', 'climate').getByRole('link', {name: 'Open climate in a new tab'});
  await row('table-services', '127.0.0.1:9').waitFor();
  assert.equal(await link.getAttribute('href'), `/services/${climate.sid}/`);
  assert.equal(await link.getAttribute('target'), '_blank');

  // An unknown name changes nothing; the console says so instead of claiming success.
  await page.getByLabel('Service name').fill('nobody-has-this');
  await page.getByRole('button', {name: 'Set address'}).click();
  await page.locator('#reply-address[data-kind="warn"]', {hasText: 'No stored service is named'})
      .waitFor();
});

test('the launch form shows the reply and the error text', async () => {
  await page.getByLabel('Image name').fill('registry/climate:1.2');
  await page.getByRole('button', {name: 'Launch'}).click();
  await page.locator('#reply-launch[data-kind="ok"]', {hasText: '201'}).waitFor();

  await page.getByLabel('Image name').fill('missing/image');
  await page.getByRole('button', {name: 'Launch'}).click();
  await page.locator('#reply-launch[data-kind="error"]', {hasText: 'exit status 125'}).waitFor();
});

test('screenshots of a waiting device on desktop and phone', async () => {
  const desktop =
      announce({cid: controller.cid, dname: 'door-sensor-2', type: 'contact', sname: 'access'});
  await waitingItem('door-sensor-2').waitFor({timeout: 2500});
  await shoot('door-sensor-2', 'console.png', {fullPage: true});
  assert.equal((await desktop).status, 200);

  await page.setViewportSize({width: 390, height: 844});
  const phone =
      announce({cid: controller.cid, dname: 'pump-3', type: 'actuator', sname: 'irrigation'});
  await waitingItem('pump-3').waitFor({timeout: 2500});
  await shoot('pump-3', 'console-phone.png');
  // Nothing may stick out sideways on a phone.
  const overflow =
      await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `page is ${overflow}px wider than the viewport`);
  assert.equal((await phone).status, 200);
  await page.screenshot({path: path.join(artifacts, 'console-phone-full.png'), fullPage: true});
  await page.setViewportSize({width: 1280, height: 900});
});

test('an unapproved device leaves the list when its window ends', async () => {
  const pending =
      announce({cid: controller.cid, dname: 'valve-9', type: 'actuator', sname: 'irrigation'});
  const item = waitingItem('valve-9');
  await item.waitFor({timeout: 2500});
  const first = Number.parseFloat(await item.locator('.window-left').textContent());
  await sleep(600);
  const later = Number.parseFloat(await item.locator('.window-left').textContent());
  assert.ok(later < first, `countdown went from ${first} to ${later}`);

  await item.waitFor({state: 'detached', timeout: 5000});
  const answer = await pending;
  assert.equal(answer.status, 200);
  assert.equal(answer.text, 'This operation is not permitted');
  assert.equal(await row('table-devices', 'valve-9').count(), 0);
});

// Names come from outside: a huge one keeps to a few lines of its card, so
// that the next device to arrive is in sight during its window.
test('a device with a huge name does not push the next one out of sight', async () => {
  const huge = 'x'.repeat(100000);
  const first = announce({cid: controller.cid, dname: huge, type: 't'.repeat(2000), sname: 'climate'});
  await new Promise((resolve) => setTimeout(resolve, 100));
  const second = announce({cid: controller.cid, dname: 'gauge-8', type: 'meter', sname: 'climate'});
  const item = waitingItem('gauge-8');
  await item.waitFor({timeout: 2500});
  const big = page.locator('#waiting li.device', {hasText: 'xxxxxxxx'});
  const bigBox = await big.boundingBox();
  const itemBox = await item.boundingBox();
  assert.ok(bigBox.height < 200, `the huge card is ${bigBox.height} px tall`);
  assert.ok(itemBox.y - bigBox.y < 400, `the next card starts ${itemBox.y - bigBox.y} px below`);
  const tag = await big.locator('.tag').boundingBox();
  assert.ok(tag.x + tag.width <= bigBox.x + bigBox.width, 'the type stays inside its card');
  assert.equal(await big.locator('.device-name').getAttribute('title'), huge);
  await item.getByRole('button', {name: 'Reject gauge-8'}).click();
  await Promise.all([first, second]);
});

test('a waiting device is rejected from the list', async () => {
  const pending =
      announce({cid: controller.cid, dname: 'sprinkler-5', type: 'actuator', sname: 'irrigation'});
  const item = waitingItem('sprinkler-5');
  await item.waitFor({timeout: 2500});
  await item.getByRole('button', {name: 'Reject sprinkler-5'}).click();
  // The no ends the announcement as the end of its window would.
  const answer = await pending;
  assert.equal(answer.status, 200);
  assert.equal(answer.text, 'This operation is not permitted');
  await page.locator('#reply-waiting[data-kind="ok"]', {hasText: `Rejected ${quoted('sprinkler-5')}`})
      .waitFor();
  await item.waitFor({state: 'detached', timeout: 2000});
  assert.equal(await row('table-devices', 'sprinkler-5').count(), 0);
  // Decided once: the server refuses a second decision, and says why.
  const again = await http('PUT', '/devices', {did: 'not-waiting', decision: 'reject'});
  assert.equal(again.status, 400);
  assert.equal(again.text, 'Wrong Device ID is Sended');
});

// Answers the next dialog, and returns what it asked.
function answerDialog(accept) {
  return new Promise((resolve) => {
    page.once('dialog', async (dialog) => {
      const message = dialog.message();
      if (accept)
        await dialog.accept();
      else
        await dialog.dismiss();
      resolve(message);
    });
  });
}

test('a stored device is removed after one confirmation', async () => {
  const device = row('table-devices', 'thermo-7');
  await device.waitFor();
  const button = device.getByRole('button', {name: 'Remove device thermo-7'});

  // Cancelled: nothing is sent, the row stays.
  const asked = answerDialog(false);
  await button.click();
  assert.match(await asked, new RegExp(`Remove the device ${quoted('thermo-7')}\\?`));
  assert.equal(await page.locator('#reply-devices').textContent(), '');

  const confirmed = answerDialog(true);
  await button.click();
  await confirmed;
  await page.locator('#reply-devices[data-kind="ok"]', {hasText: `Removed the device ${quoted('thermo-7')}`})
      .waitFor();
  await logEntry('Deleted Device').first().waitFor();
  await device.waitFor({state: 'detached'});
  const climate = row('table-services', 'climate');
  await page.waitForFunction(() => {
    const tr = [...document.querySelectorAll('#table-services tbody tr')].find(
        (r) => r.textContent.includes('climate'));
    return tr && tr.querySelector('td[data-label="Devices"]').textContent.trim() === '0';
  });
  assert.equal((await climate.locator('td[data-label="Devices"]').textContent()).trim(), '0');
  const devices = JSON.parse((await http('GET', '/devices')).text);
  assert.ok(!devices.some((d) => d.dname === 'thermo-7'));
});

test('a controller is removed and can no longer announce', async () => {
  const south = await registerController('bench-south');
  const entry = row('table-controllers', south.cid.slice(0, 8));
  await entry.waitFor();
  const asked = answerDialog(true);
  await entry.getByRole('button', {name: 'Remove controller bench-south'}).click();
  assert.match(await asked, /can no longer announce devices/);
  await page
      .locator(
          '#reply-controllers[data-kind="ok"]', {hasText: `Removed the controller ${quoted('bench-south')}`})
      .waitFor();
  await logEntry('Deleted Controller').first().waitFor();
  await entry.waitFor({state: 'detached'});
  const refused = await announce({cid: south.cid, dname: 'orphan', sname: 'climate'});
  assert.equal(refused.status, 400);
  assert.equal(refused.text, 'Wrong Controller ID');
  // The other controller stays.
  await row('table-controllers', controller.cid.slice(0, 8)).waitFor();
});

test('the feeds reconnect after the server comes back', async () => {
  await server.stop();
  await page.locator('#feed-discover[data-state="retrying"]').waitFor();
  await page.locator('#feed-noti[data-state="retrying"]').waitFor();
  await server.start();
  // The back-off is capped at 10 s (with jitter); while our server was down
  // the page may have reached another suite's server on the port, so announce
  // until our announcement shows up, a bounded number of times.
  let approved = null;
  for (let attempt = 0; attempt < 8 && !approved; attempt++) {
    const pending =
        announce({cid: controller.cid, dname: 'relay-4', type: 'switch', sname: 'climate'});
    const item = waitingItem('relay-4');
    try {
      await item.waitFor({timeout: 2500});
      await item.getByRole('button', {name: 'Approve relay-4'}).click({timeout: 1000});
      approved = await pending;
    } catch {
      assert.equal((await pending).status, 200);
    }
  }
  assert.ok(approved, 'the waiting list never came back');
  assert.equal(approved.status, 201);
  assert.equal(await page.locator('#feed-discover').getAttribute('data-state'), 'open');
  await page.locator('#feed-noti[data-state="open"]').waitFor();
  await row('table-devices', 'relay-4').waitFor();
});

test('with an operator token the console signs in, approves a device and signs out', async () => {
  const token = `operator-${randomUUID()}`;
  fs.writeFileSync(path.join(work, 'token'), `${token}\n`, {mode: 0o600});
  await server.stop();
  server.args = ['--operator-token-file', 'token'];
  await server.start();
  await page.goto(`${BASE}/`, {timeout: STEP_MS});

  // The tables answer 401, so the page asks for the token; the feeds wait.
  const form = page.locator('#signin:not([hidden])');
  await form.waitFor();
  const field = page.getByLabel('Operator token');
  assert.equal(await field.getAttribute('type'), 'password');
  assert.equal(await page.locator('#signout').isHidden(), true);
  assert.equal((await http('GET', '/devices')).status, 401);
  await page.screenshot({path: path.join(artifacts, 'console-signin.png')});

  await field.fill('not-the-token');
  await page.getByRole('button', {name: 'Sign in'}).click();
  await page.locator('#reply-signin[data-kind="error"]', {hasText: 'Wrong token'}).waitFor();

  await field.fill(token);
  await page.getByRole('button', {name: 'Sign in'}).click();
  await page.locator('#signin').waitFor({state: 'hidden'});
  await feedsLive();
  await page.locator('#table-controllers:not([aria-busy])').waitFor();
  await row('table-controllers', controller.cid.slice(0, 8)).waitFor();
  // The page keeps neither the token nor a readable session.
  assert.equal(await field.inputValue(), '');
  const kept = await page.evaluate(() => JSON.stringify({...localStorage, ...sessionStorage}));
  assert.ok(!kept.includes(token), kept);
  assert.ok(!(await page.content()).includes(token));
  assert.ok(!(await page.evaluate(() => document.cookie)).includes('ym_session'));

  const pending =
      announce({cid: controller.cid, dname: 'lock-5', type: 'switch', sname: 'access'});
  const item = waitingItem('lock-5');
  await item.waitFor({timeout: 2500});
  await item.getByRole('button', {name: 'Approve lock-5'}).click();
  const answer = await pending;
  assert.equal(answer.status, 201, answer.text);
  await row('table-devices', 'lock-5').waitFor();
  await logEntry('Added Device').first().waitFor();

  // A restart ends the session: the refused feeds have the page ask again.
  await server.stop();
  await server.start();
  await form.waitFor({timeout: 20_000});
  await field.fill(token);
  await page.getByRole('button', {name: 'Sign in'}).click();
  await page.locator('#signin').waitFor({state: 'hidden'});
  await feedsLive();

  await page.getByRole('button', {name: 'Sign out'}).click();
  await form.waitFor();
  await page.locator('#signout').waitFor({state: 'hidden'});
  await page.locator('#feed-noti[data-state="retrying"]').waitFor();
});

test('no page errors and nothing fetched from elsewhere', () => {
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(foreignRequests, []);
});
