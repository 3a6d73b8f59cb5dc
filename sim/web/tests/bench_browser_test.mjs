// The bench page in a real browser (headless Chromium driven by playwright-core),
// against a real sinuvo-sim --web running the firmware image:
//   node bench_browser_test.mjs SINUVO_SIM FIRMWARE.elf NODE_MODULES WORK_DIR
// One session is driven through the page and recorded; at the end it is replayed in
// batch and must give the same console bytes and pin edges.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import net from 'node:net';
import http from 'node:http';

const [sim, elf, modules, work] = process.argv.slice(2);
if (!work) {
  console.error('usage: node bench_browser_test.mjs SINUVO_SIM FIRMWARE.elf NODE_MODULES WORK_DIR');
  process.exit(2);
}
const require = createRequire(join(modules, 'noop.js'));
const { chromium } = require('playwright-core');
mkdirSync(work, { recursive: true });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let passed = 0, failed = 0;
// Each line tells how long its check took, so a slow one shows under load before it fails.
async function check(name, body) {
  const began = Date.now();
  const took = () => `(${((Date.now() - began) / 1000).toFixed(1)} s)`;
  try {
    await body();
    passed++;
    console.log(`ok - ${name} ${took()}`);
  } catch (e) {
    failed++;
    console.log(`FAIL - ${name} ${took()}: ${e.message}`);
  }
}
function assert(cond, text) { if (!cond) throw new Error(text); }
// Two kinds of wait. `until` waits for the host (the browser, a socket, the server's thread):
// its limit only catches a hang, so it is generous and costs nothing when all is well.
// `untilBoard` waits for something the firmware does: its budget is virtual time, as the
// firmware's answers take virtual time, so a slow or loaded host only makes the wait longer;
// the wall-clock limit catches a board that stopped.
const kHangMs = 120000;
async function until(what, predicate, ms = kHangMs) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await predicate();
    if (last) return last;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}
let boardTime = async () => null;  // virtual seconds, from the page's latest status
async function untilBoard(what, predicate, virtualSeconds) {
  const end = Date.now() + kHangMs;
  let start = null, now = null;
  while (Date.now() < end) {
    now = await boardTime();  // read first: data the predicate sees is at least this recent
    if (start === null) start = now;
    const last = await predicate();
    if (last) return last;
    if (start !== null && now - start > virtualSeconds) throw new Error(`no ${what} within ${virtualSeconds} s of virtual time`);
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}: virtual time went from ${start} to ${now} s`);
}

function findChromium() {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    const r = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
    if (r.status === 0 && r.stdout.trim()) return r.stdout.trim();
  }
  return process.env.CHROMIUM || null;
}

// --- the board -----------------------------------------------------------------------
const record = join(work, 'recorded.txt');
const liveConsole = join(work, 'live-console.bin');
const liveVcd = join(work, 'live.vcd');
const simProc = spawn(sim, ['--web', '127.0.0.1:0', '--record', record, '--console-out', liveConsole,
  '--vcd', liveVcd, elf], { stdio: ['pipe', 'ignore', 'pipe'] });
let simErr = '';
simProc.stderr.on('data', (d) => { simErr += d.toString(); });
const simExit = new Promise((r) => simProc.on('exit', (code, signal) => r({ code, signal })));
const url = await until('the bench address', () => (simErr.match(/sinuvo-sim: bench on (http:\/\/127\.0\.0\.1:(\d+)\/)\n/) || [])[1]);
const port = Number(new URL(url).port);

const executablePath = findChromium();
if (!executablePath) {
  console.log('FAIL - no chromium on PATH (tools/install-deps.sh installs it)');
  simProc.kill('SIGTERM');
  process.exit(1);
}
const browser = await chromium.launch({
  executablePath,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const context = await browser.newContext({ viewport: { width: 1500, height: 1000 } });
const foreign = [];
await context.route('**/*', (route) => {
  const u = route.request().url();
  if (u.startsWith(url)) return route.continue();
  foreign.push(u);
  return route.abort();
});
const page = await context.newPage();
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(e.message));
await page.goto(url);

const bench = (expr) => page.evaluate(expr);
const terminalText = () => page.evaluate(() => document.querySelector('.xterm-rows')?.innerText ?? '');
const counter = (ch) => page.evaluate((ch) => document.getElementById(`m${ch}-freq`).textContent, ch);
const frequency = (ch) => page.evaluate((ch) => window.bench.status?.channels[ch - 1]?.frequency_hz ?? null, ch);
const near = (value, target, share) => value != null && Math.abs(value - target) <= share * target;
boardTime = () => page.evaluate(() => window.bench.status?.time ?? null);

// --- checks --------------------------------------------------------------------------
await check('the page loads with no network: every request goes to the bench itself', async () => {
  await until('the connection', () => bench(() => window.bench.connected));
  assert(foreign.length === 0, `requests elsewhere: ${foreign.join(', ')}`);
  assert(pageErrors.length === 0, `page errors: ${pageErrors.join('; ')}`);
});

await check('the terminal shows the menu', async () => {
  await untilBoard('menu in the terminal', async () => (await terminalText()).includes('e - exit'), 10);
  assert((await terminalText()).includes('GENERATOR'), 'no GENERATOR line');
});

await check('r shows 00150 Hz in the terminal and 150.000 Hz on the counter', async () => {
  await page.click('.panel .key[data-key="r"]');
  await untilBoard('00150 Hz in the terminal', async () => (await terminalText()).includes('00150 Hz'), 10);
  // The counter's figure firms up as the segment grows: it must come to 150.000 Hz.
  await untilBoard('150.000 Hz on the counter', async () => (await counter(1)) === '150.000 Hz', 8);
});

await check('+ gives 160: the counter shows 187500 / Ticks', async () => {
  await page.click('.panel .key[data-key="+"]');
  await untilBoard('00160 Hz in the terminal', async () => (await terminalText()).includes('00160 Hz'), 10);
  // 160 Hz takes 1171 ticks of the sample timer (rounded down): 187500 / 1171 = 160.1196 Hz.
  await untilBoard('counter at 187500 / 1171 Hz', async () => near(await frequency(1), 187500 / 1171, 1e-4), 8);
  assert((await bench(() => window.bench.status.channels[0].ticks)) === 1171, 'Ticks not 1171');
  // Six significant digits of the measurement, which may sit either side of the last digit's rounding.
  const shown = await counter(1);
  assert(/^\d{3}\.\d{3} Hz$/.test(shown) && near(parseFloat(shown), 187500 / 1171, 1e-4), `counter shows ${shown}`);
});

await check("the scope's channel-1 trace is a sine of the counter's period", async () => {
  await page.selectOption('#per-div', '0.002');
  const start = await bench(() => window.bench.frames);
  await until('new screens', async () => (await bench(() => window.bench.frames)) > start + 5);
  const f = await frequency(1);
  const t = await bench(() => {
    const tr = window.bench.trace;
    return { span: tr.span, triggered: tr.triggered, low: Array.from(tr.ch[0].low), high: Array.from(tr.ch[0].high) };
  });
  assert(t.triggered, 'the screen is not triggered');
  const n = t.low.length, dt = t.span / n;
  const y = t.low.map((lo, i) => (lo + t.high[i]) / 2);
  assert(y.every(Number.isFinite), 'the trace has gaps');
  // Least squares y = a sin(wt) + b cos(wt) + c at the counter's frequency.
  const w = 2 * Math.PI * f;
  let m = [[0, 0, 0], [0, 0, 0], [0, 0, 0]], v = [0, 0, 0];
  for (let i = 0; i < n; i++) {
    const r = [Math.sin(w * i * dt), Math.cos(w * i * dt), 1];
    for (let j = 0; j < 3; j++) { v[j] += r[j] * y[i]; for (let k = 0; k < 3; k++) m[j][k] += r[j] * r[k]; }
  }
  const det = (a) => a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) + a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  const d = det(m);
  const solve = (col) => det(m.map((row, j) => row.map((x, k) => (k === col ? v[j] : x)))) / d;
  const [a, b, c] = [solve(0), solve(1), solve(2)];
  const amplitude = Math.hypot(a, b);
  let residual = 0;
  for (let i = 0; i < n; i++) residual += (y[i] - (a * Math.sin(w * i * dt) + b * Math.cos(w * i * dt) + c)) ** 2;
  const rms = Math.sqrt(residual / n);
  assert(amplitude > 0.3, `amplitude ${amplitude.toFixed(3)} V`);
  assert(rms < 0.03 * amplitude, `residual ${rms.toFixed(4)} V against amplitude ${amplitude.toFixed(3)} V`);
  const periods = (t.span * f);
  assert(periods > 2, `only ${periods.toFixed(2)} periods on screen`);
});

// Raw-pin frames as the page got them, checked edge for edge against the live VCD at the end.
const rawFrames = [];

await check('the raw-pin view shows the 100 kHz carrier and its duty', async () => {
  // At the sine's trough the compare value is 0 for about seven samples (some 170 us at 160 Hz):
  // PA6 stays low there, so a frame taken then shows fewer periods, as a scope on the pin would.
  // Frames are taken until one shows whole periods; every frame taken is held to the VCD below.
  const frames = await page.evaluate(async () => {
    const got = [];
    let last = null;
    const end = performance.now() + 60000;
    while (performance.now() < end && (got.length < 40 || !got.some((r) => r.pins[0].edges_ns.length >= 8))) {
      if (window.bench.raw && window.bench.raw !== last) got.push((last = window.bench.raw));
      await new Promise((r) => setTimeout(r, 5));
    }
    return got;
  });
  rawFrames.push(...frames);
  const raw = frames.find((r) => r.pins[0].edges_ns.length >= 8);
  assert(raw, `no frame with whole carrier periods among ${frames.length}: ${frames.map((r) => r.pins[0].edges_ns.length).join(' ')} edges`);
  const edges = raw.pins[0].edges_ns;
  const rises = edges.filter((_, i) => (raw.pins[0].initial ? i % 2 === 1 : i % 2 === 0));
  const gaps = rises.slice(1).map((t, i) => t - rises[i]);
  assert(gaps.every((g) => Math.abs(g - 10000) < 30), `carrier periods ${gaps.join(', ')} ns`);
  assert(raw.pins[0].duty > 0 && raw.pins[0].duty < 1, `duty ${raw.pins[0].duty}`);
});

await check("in trimmer mode the knob set to a code gives the trimmer table's frequency", async () => {
  await page.click('.panel .key[data-key="e"]');
  await untilBoard('stop line', async () => (await bench(() => window.bench.consoleText)).includes('ukonceno'), 10);
  await page.click('.panel .key[data-key="t"]');
  // 2.5 Hz a count: code 1000 is 2500 Hz; 187500 / 75 ticks = 2500 Hz exactly.
  await page.fill('#trimmer-code', '1000');
  await page.press('#trimmer-code', 'Enter');
  await untilBoard('02500 Hz in the terminal', async () => (await terminalText()).includes('02500 Hz'), 8);
  await untilBoard('counter at 2500 Hz', async () => near(await frequency(1), 2500, 1e-4), 8);
  const ticks = await bench(() => window.bench.status.channels[0].ticks);
  assert(ticks === 75, `Ticks ${ticks}`);
  // Arrow keys on the knob move it too.
  await page.focus('#knob');
  await page.keyboard.press('PageUp');
  await untilBoard('knob at 1256', async () => (await bench(() => window.bench.status.trimmer)) === 1256, 10);
});

await check('bad messages get an error and never stop the board', async () => {
  const errors = await page.evaluate(async (wsUrl) => {
    const ws = new WebSocket(wsUrl);
    const got = [];
    await new Promise((r) => { ws.onopen = r; });
    ws.onmessage = (e) => { if (typeof e.data === 'string') { const m = JSON.parse(e.data); if (m.type === 'error') got.push(m.message); } };
    for (const bad of ['nope', '[1,2]', '{"type":"frob"}', '{"type":"trimmer","code":5000}', '{"type":"trimmer","code":-1}',
      '{"type":"keys","data":""}', '{"type":"run","mode":"multiple","factor":1e9}', '{"type":"scope","per_div":1}',
      '{"type":"scope","file":"/etc/passwd"}'])
      ws.send(bad);
    ws.send(new Uint8Array([1, 2, 3]));
    const end = Date.now() + 60000;  // the board's thread answers between slices of its run
    while (got.length < 10 && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    ws.close();
    return got;
  }, url.replace('http', 'ws') + 'ws');
  assert(errors.length === 10, `${errors.length} errors: ${errors.join(' | ')}`);
  assert(errors.some((e) => e.includes('out of range 0..4095')), errors.join(' | '));
  const t0 = await bench(() => window.bench.status.time);
  await until('virtual time going on', async () => (await bench(() => window.bench.status.time)) > t0 + 0.3);
});

function upgrade(headers) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/ws', headers: {
      Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', ...headers } });
    req.on('response', (res) => { resolve(res.statusCode); res.resume(); });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(101); });
    req.on('error', reject);
    req.end();
  });
}

await check('a WebSocket from a foreign origin or a DNS-rebinding host is refused with 403 and one log line', async () => {
  const before = (simErr.match(/refused/g) || []).length;
  assert((await upgrade({ Host: `127.0.0.1:${port}`, Origin: 'http://evil.example' })) === 403, 'foreign origin not refused');
  assert((await upgrade({ Host: `evil.example:${port}`, Origin: `http://evil.example:${port}` })) === 403, 'rebinding host not refused');
  assert((await upgrade({ Host: `127.0.0.1:${port}` })) === 403, 'missing origin not refused');
  assert((await upgrade({ Host: `127.0.0.1:${port}`, Origin: `http://127.0.0.1:${port}` })) === 101, 'own origin refused');
  await sleep(200);
  assert((simErr.match(/refused/g) || []).length === before + 3, `log lines: ${simErr}`);
});

await check('a client that never reads does not stop virtual time', async () => {
  // A raw socket that upgrades, asks for every frame it can get and then reads nothing.
  const socket = net.connect(port, '127.0.0.1');
  await new Promise((r) => socket.on('connect', r));
  socket.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: http://127.0.0.1:${port}\r\nConnection: Upgrade\r\n` +
    'Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n');
  const frame = (text) => {
    const payload = Buffer.from(text), mask = Buffer.from([1, 2, 3, 4]);
    const head = Buffer.from([0x81, 0x80 | payload.length]);
    return Buffer.concat([head, mask, Buffer.from(payload.map((b, i) => b ^ mask[i % 4]))]);
  };
  await sleep(200);
  socket.write(frame('{"type":"scope","per_div":0.2}'));
  socket.write(frame('{"type":"audio","on":true}'));
  socket.pause();  // reads nothing from here on
  // Once frames are dropped for it, its socket is full: a board that waited on it would stop
  // here, so virtual time must go on well past that point. No rate is asserted: how fast the
  // board runs depends on the machine's load, whether it runs at all does not.
  const dropped0 = await bench(() => window.bench.status.frames_dropped);
  await until('frames dropped for the client that never reads',
    () => page.evaluate((d) => window.bench.status.frames_dropped > d, dropped0));
  const t0 = await bench(() => window.bench.status.time);
  await until('virtual time going on while that client is full',
    () => page.evaluate((t) => window.bench.status.time > t + 1.0, t0));
  socket.destroy();
  const frames = await bench(() => window.bench.frames);
  await sleep(500);
  assert((await bench(() => window.bench.frames)) > frames, 'the reading tab got no more screens');
});

await check('several tabs at once: a second tab sees the console and drives the same board', async () => {
  const second = await context.newPage();
  await second.goto(url);
  await until('the second tab', () => second.evaluate(() => window.bench.connected));
  await until('the console in the second tab', () => second.evaluate(() => window.bench.consoleText.includes('e - exit')));
  await second.click('.panel .key[data-key="e"]');
  await untilBoard('stop line in the first tab', async () => (await bench(() => window.bench.consoleText.split('ukonceno').length)) >= 3, 10);
  await second.close();
});

await check('run control: pause holds virtual time, a multiple paces it, fast runs ahead, reset restarts the firmware', async () => {
  await page.click('#run-pause');
  // A status after the board took the pause shows the time it holds; later ones must show the same.
  await until('the board paused', () => bench(() => window.bench.status.mode === 'pause'));
  const t0 = await bench(() => window.bench.status.time);
  await sleep(800);
  await bench(() => { window.statusBefore = window.bench.status; });
  await until('a later status', () => bench(() => window.bench.status !== window.statusBefore));
  const t1 = await bench(() => window.bench.status.time);
  assert(t1 === t0, `paused but time went ${t0} -> ${t1}`);
  // Whether fast beats real time depends on the host, which a test must not assume (the
  // benchmark shows the speed): it is held to running well ahead of a slow multiple instead.
  await page.fill('#run-factor', '0.1');
  await page.click('#run-multiple');
  await until('the board at a multiple', () => bench(() => window.bench.status.mode === 'multiple'));
  await sleep(1500);  // the achieved speed is taken over about the last second
  const achieved = () => bench(() => window.bench.status.achieved);
  await until('the board held to 0.1 times real time', async () => Math.abs((await achieved()) - 0.1) < 0.05);
  await page.click('#run-fast');
  await until('fast running ahead of that pace', async () => (await achieved()) > 0.3);
  await page.click('#run-realtime');
  const menus = (await bench(() => window.bench.consoleText)).split('GENERATOR').length;
  await page.click('#reset');
  await untilBoard('menu after reset', async () => (await bench(() => window.bench.consoleText)).split('GENERATOR').length > menus, 10);
});

await check('the downloads: report, script, VCD and WAV', async () => {
  const get = (name) => page.evaluate(async (name) => {
    const r = await fetch(`/download/${name}`);
    const bytes = await r.arrayBuffer();
    return { status: r.status, type: r.headers.get('content-type'), size: bytes.byteLength,
      text: name.endsWith('.wav') ? '' : new TextDecoder().decode(bytes) };
  }, name);
  const report = await get('report.json');
  assert(report.status === 200 && JSON.parse(report.text).ch1.segments.length > 0, 'report without segments');
  const script = await get('session-script.txt');
  assert(script.text.includes('send "r"') && script.text.includes('pot 1000') && script.text.includes('reset'), script.text);
  const vcd = await get('session.vcd');
  assert(vcd.text.includes('$enddefinitions') && vcd.size > 10000, `vcd of ${vcd.size} bytes`);
  const wav = await get('session.wav');
  assert(wav.status === 200 && wav.size > 48000 * 4, `wav of ${wav.size} bytes`);
});

// A last input, then the end of the live run and its replay.
await page.click('.panel .key[data-key="m"]');
await sleep(300);
await browser.close();
simProc.kill('SIGTERM');
const exit = await simExit;

await check('the recorded session replays identically: same console bytes and pin edges', async () => {
  assert(exit.code === 143 || exit.signal === 'SIGTERM', `live run ended with ${JSON.stringify(exit)}: ${simErr}`);
  assert(existsSync(record), 'no recording');
  const replayConsole = join(work, 'replay-console.bin');
  const replayVcd = join(work, 'replay.vcd');
  execFileSync(sim, ['--script', record, '--console-out', replayConsole, '--vcd', replayVcd, elf], { stdio: 'inherit' });
  const live = readFileSync(liveConsole), again = readFileSync(replayConsole);
  assert(live.length > 1000, `live console of ${live.length} bytes`);
  assert(live.equals(again), `console differs: ${live.length} vs ${again.length} bytes`);
  const a = readFileSync(liveVcd), b = readFileSync(replayVcd);
  assert(a.length > 100000, `live VCD of ${a.length} bytes`);
  assert(a.equals(b), `VCD differs: ${a.length} vs ${b.length} bytes`);
});

// The VCD's edges of PA6 and PA7 as board ticks (1/336 MHz; the file has them in ps).
function vcdEdges(text) {
  const codes = { '"': 0, '#': 1 };
  const pins = [{ initial: false, times: [], levels: [] }, { initial: false, times: [], levels: [] }];
  let ticks = 0, dumping = false;
  for (const line of text.split('\n')) {
    if (line.startsWith('#')) { ticks = Math.round((Number(line.slice(1)) * 21) / 62500); continue; }
    if (line === '$dumpvars') { dumping = true; continue; }
    if (line === '$end') { dumping = false; continue; }
    const pin = pins[codes[line.slice(1)]];
    if (!pin || (line[0] !== '0' && line[0] !== '1')) continue;
    if (dumping) pin.initial = line[0] === '1';
    else { pin.times.push(ticks); pin.levels.push(line[0] === '1'); }
  }
  return pins;
}

await check('every raw-pin frame is exactly the pins\' edges over its window, as the VCD has them', async () => {
  assert(rawFrames.length > 0, 'no raw frames were taken');
  const pins = vcdEdges(readFileSync(liveVcd, 'latin1'));
  const ticksPerSecond = 336e6;
  const firstAfter = (times, t) => { let lo = 0, hi = times.length; while (lo < hi) { const m = (lo + hi) >> 1; if (times[m] <= t) lo = m + 1; else hi = m; } return lo; };
  for (const raw of rawFrames) {
    const start = Math.round(raw.start * ticksPerSecond), span = Math.round(raw.span * ticksPerSecond);
    raw.pins.forEach((shown, c) => {
      const { times, levels, initial } = pins[c];
      const i = firstAfter(times, start);
      const level = i === 0 ? initial : levels[i - 1];
      const expected = [];
      for (let k = i; k < times.length && times[k] < start + span; k++) expected.push(Math.round(((times[k] - start) * 1e9) / ticksPerSecond));
      const where = `PA${6 + c} at ${raw.start} s`;
      assert(shown.initial === level, `${where}: starts ${shown.initial ? 'high' : 'low'}, the VCD says ${level ? 'high' : 'low'}`);
      assert(shown.edges_ns.join() === expected.join(), `${where}: edges ${shown.edges_ns.join(' ')} ns, the VCD has ${expected.join(' ')}`);
    });
  }
});

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
