// Measures the bench at real time with both channels at 10 kHz and one tab open: the
// share of a core sinuvo-sim uses, the speed it keeps, the scope's screens a second and
// the bytes a second the tab receives; writes a screenshot of the page.
//   node tools/bench-web.mjs [SINUVO_SIM] [FIRMWARE.elf] [SCREENSHOT.png] [SECONDS]
// Playwright comes from the build tree (build/release/sim/web/page/node_modules).
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const [sim = 'build/release/sinuvo-sim', elf = 'build/firmware/sinuvo.elf', shot = '', secondsArg = '10'] =
  process.argv.slice(2);
const seconds = Number(secondsArg);
const modules = resolve(sim, '..', 'sim/web/page/node_modules');
const { chromium } = createRequire(join(modules, 'noop.js'))('playwright-core');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const proc = spawn(sim, ['--web', '127.0.0.1:0', elf], { stdio: ['pipe', 'ignore', 'pipe'] });
let err = '';
proc.stderr.on('data', (d) => { err += d; });
let url;
for (let i = 0; i < 200 && !url; i++) { await sleep(50); url = (err.match(/bench on (\S+)\n/) || [])[1]; }
if (!url) throw new Error(`no bench address: ${err}`);

const chromiumPath = spawnSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).stdout.trim();
const browser = await chromium.launch({ executablePath: chromiumPath,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
const page = await browser.newPage({ viewport: { width: 1560, height: 1010 } });
await page.goto(url);
await page.waitForFunction(() => window.bench.consoleText.includes('e - exit'));

// Both channels to 10 kHz, as fast as the host allows; each key waits for its readout.
await page.evaluate(async () => {
  const b = window.bench;
  const readouts = () => b.consoleText.split(' Hz\r').length;
  const key = async (k) => {
    const n = readouts();
    b.send({ type: 'keys', data: k });
    while (readouts() === n) await new Promise((r) => setTimeout(r, 1));
  };
  b.send({ type: 'run', mode: 'fast' });
  await key('d');
  for (let i = 0; i < 985; i++) await key('+');
  await key('n');
  for (let i = 0; i < 985; i++) await key('+');
  b.send({ type: 'run', mode: 'realtime' });
});
await page.selectOption('#per-div', String(50e-6));
await sleep(3000);

const cpu = () => {
  const f = readFileSync(`/proc/${proc.pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;  // utime + stime, clock ticks of 10 ms
};
const before = await page.evaluate(() => ({ frames: window.bench.frames, bytes: window.bench.bytesReceived, time: window.bench.status.time }));
const cpu0 = cpu(), wall0 = Date.now();
await sleep(seconds * 1000);
const after = await page.evaluate(() => ({ frames: window.bench.frames, bytes: window.bench.bytesReceived, time: window.bench.status.time,
  ch: window.bench.status.channels.map((c) => c.frequency_hz) }));
const wall = (Date.now() - wall0) / 1000;
const result = {
  wall_seconds: +wall.toFixed(2),
  cores: +((cpu() - cpu0) / wall).toFixed(3),
  speed: +((after.time - before.time) / wall).toFixed(3),
  screens_per_second: +((after.frames - before.frames) / wall).toFixed(1),
  kbytes_per_second: +((after.bytes - before.bytes) / wall / 1000).toFixed(1),
  frequencies_hz: after.ch,
};
if (shot) await page.screenshot({ path: shot });
console.log(JSON.stringify(result));
await browser.close();
proc.kill('SIGTERM');
