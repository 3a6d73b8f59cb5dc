// The bench page: one WebSocket to sinuvo-sim, a terminal for the console, the front
// panel, and canvases for the scope, the raw pins and the spectrum. What the page last
// drew is kept in window.bench, so tests read the data and not the pixels.
import { Terminal } from '@xterm/xterm';

const FRAME = { console: 1, scope: 2, spectrum: 3, audio: 4 };
const PER_DIV = [10e-6, 20e-6, 50e-6, 100e-6, 200e-6, 500e-6, 1e-3, 2e-3, 5e-3, 10e-3, 20e-3, 50e-3, 100e-3, 200e-3];
const VOLTS_PER_DIV = [0.05, 0.1, 0.2, 0.5, 1, 2];
const DIVS_X = 10, DIVS_Y = 8;
const COLOURS = ['#f2c14e', '#4ec9f2'];

const bench = (window.bench = {
  connected: false, hello: null, status: null, trace: null, raw: null, spectrum: null,
  frames: 0, consoleText: '', errors: [], audioChunks: 0, bytesReceived: 0, messages: 0,
});

const $ = (id) => document.getElementById(id);
let socket = null;

function send(message) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

// --- console -------------------------------------------------------------------------
const term = new Terminal({ cols: 80, rows: 17, convertEol: false, fontSize: 14, cursorBlink: true,
  theme: { background: '#000000' } });
term.open($('terminal'));
term.onData((data) => {
  // Big pastes go in pieces the server accepts.
  for (let i = 0; i < data.length; i += 200) send({ type: 'keys', data: data.slice(i, i + 200) });
});
const latin1 = new TextDecoder('latin1');

// --- front panel ---------------------------------------------------------------------
for (const button of document.querySelectorAll('.panel .key'))
  button.addEventListener('click', () => send({ type: 'keys', data: button.dataset.key }));

const knob = $('knob');
let trimmer = 2048, trimmerDragging = false, trimmerSentAt = 0, trimmerTimer = null, trimmerTouched = 0;

function drawKnob() {
  const g = knob.getContext('2d'), r = knob.width / 2;
  g.clearRect(0, 0, knob.width, knob.height);
  g.fillStyle = '#2b323c'; g.beginPath(); g.arc(r, r, r - 4, 0, 2 * Math.PI); g.fill();
  g.strokeStyle = '#3d4653'; g.lineWidth = 2; g.stroke();
  const start = 0.75 * Math.PI, sweep = 1.5 * Math.PI;
  g.strokeStyle = '#58a06a'; g.lineWidth = 5;
  g.beginPath(); g.arc(r, r, r - 9, start, start + sweep * trimmer / 4095); g.stroke();
  const a = start + sweep * trimmer / 4095;
  g.strokeStyle = '#dfe5ec'; g.lineWidth = 3;
  g.beginPath(); g.moveTo(r + Math.cos(a) * 10, r + Math.sin(a) * 10); g.lineTo(r + Math.cos(a) * (r - 14), r + Math.sin(a) * (r - 14)); g.stroke();
  knob.setAttribute('aria-valuenow', String(trimmer));
  $('trimmer-code').value = String(trimmer);
  $('trimmer-volts').textContent = `${(trimmer * 3.3 / 4095).toFixed(3)} V on PA4`;
}

function setTrimmer(code) {
  trimmer = Math.max(0, Math.min(4095, Math.round(code)));
  trimmerTouched = performance.now();
  drawKnob();
  // At most ~30 messages a second while turning; the last position always goes out.
  const now = performance.now();
  clearTimeout(trimmerTimer);
  if (now - trimmerSentAt > 33) {
    trimmerSentAt = now;
    send({ type: 'trimmer', code: trimmer });
  } else {
    trimmerTimer = setTimeout(() => { trimmerSentAt = performance.now(); send({ type: 'trimmer', code: trimmer }); }, 40);
  }
}
bench.setTrimmer = setTrimmer;
bench.send = (message) => send(message);

let dragY = 0, dragCode = 0;
knob.addEventListener('pointerdown', (e) => { trimmerDragging = true; dragY = e.clientY; dragCode = trimmer; knob.setPointerCapture(e.pointerId); knob.focus(); });
knob.addEventListener('pointermove', (e) => { if (trimmerDragging) setTrimmer(dragCode + (dragY - e.clientY) * (e.shiftKey ? 1 : 8)); });
knob.addEventListener('pointerup', () => { trimmerDragging = false; });
knob.addEventListener('wheel', (e) => { e.preventDefault(); setTrimmer(trimmer + (e.deltaY < 0 ? 1 : -1) * (e.shiftKey ? 1 : 32)); }, { passive: false });
knob.addEventListener('keydown', (e) => {
  const steps = { ArrowUp: 16, ArrowRight: 16, ArrowDown: -16, ArrowLeft: -16, PageUp: 256, PageDown: -256 };
  if (e.key in steps) setTrimmer(trimmer + steps[e.key] / (e.shiftKey ? 16 : 1));
  else if (e.key === 'Home') setTrimmer(0);
  else if (e.key === 'End') setTrimmer(4095);
  else return;
  e.preventDefault();
});
$('trimmer-code').addEventListener('change', (e) => setTrimmer(Number(e.target.value)));
drawKnob();

// --- run control ---------------------------------------------------------------------
for (const id of ['run-realtime', 'run-multiple', 'run-fast', 'run-pause']) {
  $(id).addEventListener('click', () => {
    const mode = $(id).dataset.mode;
    const message = { type: 'run', mode };
    if (mode === 'multiple') message.factor = Math.max(0.01, Math.min(100, Number($('run-factor').value) || 1));
    send(message);
  });
}
$('reset').addEventListener('click', () => send({ type: 'reset' }));

// --- scope settings ------------------------------------------------------------------
function fill(select, values, format, chosen) {
  for (const v of values) {
    const o = document.createElement('option');
    o.value = String(v); o.textContent = format(v); o.selected = v === chosen;
    select.appendChild(o);
  }
}
const timeText = (s) => (s >= 1e-3 ? `${+(s * 1e3).toPrecision(3)} ms` : `${+(s * 1e6).toPrecision(3)} µs`);
fill($('per-div'), PER_DIV, timeText, 2e-3);
fill($('vdiv1'), VOLTS_PER_DIV, (v) => `${v} V`, 0.5);
fill($('vdiv2'), VOLTS_PER_DIV, (v) => `${v} V`, 0.5);

const scope = { running: true };
function scopeSettings() {
  return {
    type: 'scope', per_div: Number($('per-div').value), trigger_channel: Number($('trig-source').value),
    trigger_volts: Number($('trig-level').value) || 0, slope: $('trig-slope').value, mode: $('trig-mode').value,
    running: scope.running, raw_window: Number($('raw-window').value),
  };
}
function sendScope() { send(scopeSettings()); drawScope(); }
for (const id of ['per-div', 'trig-source', 'trig-level', 'trig-slope', 'trig-mode', 'raw-window'])
  $(id).addEventListener('change', () => { if (id === 'trig-mode' && $(id).value === 'single') scope.running = true; updateRunStop(); sendScope(); });
for (const id of ['vdiv1', 'vdiv2', 'centre']) $(id).addEventListener('change', () => drawScope());
$('run-stop').addEventListener('click', () => { scope.running = !scope.running; updateRunStop(); sendScope(); });
function updateRunStop() { $('run-stop').textContent = scope.running ? 'Stop' : 'Run'; $('run-stop').classList.toggle('active', !scope.running); }

// --- drawing -------------------------------------------------------------------------
function grid(g, w, h, nx, ny) {
  g.fillStyle = '#0b0e12'; g.fillRect(0, 0, w, h);
  g.strokeStyle = '#2e3540'; g.lineWidth = 1; g.beginPath();
  for (let i = 1; i < nx; i++) { const x = Math.round(i * w / nx) + 0.5; g.moveTo(x, 0); g.lineTo(x, h); }
  for (let i = 1; i < ny; i++) { const y = Math.round(i * h / ny) + 0.5; g.moveTo(0, y); g.lineTo(w, y); }
  g.stroke();
}

function drawScope() {
  const c = $('scope'), g = c.getContext('2d'), w = c.width, h = c.height;
  grid(g, w, h, DIVS_X, DIVS_Y);
  const t = bench.trace;
  const centre = Number($('centre').value) || 0;
  const vdiv = [Number($('vdiv1').value), Number($('vdiv2').value)];
  const y = (v, ch) => h / 2 - ((v - centre) / vdiv[ch]) * (h / DIVS_Y);
  // Trigger level marker.
  const tc = Number($('trig-source').value) - 1;
  g.strokeStyle = COLOURS[tc]; g.setLineDash([4, 4]); g.beginPath();
  g.moveTo(0, y(Number($('trig-level').value), tc)); g.lineTo(w, y(Number($('trig-level').value), tc)); g.stroke(); g.setLineDash([]);
  if (!t) return;
  const n = t.columns;
  for (let ch = 0; ch < 2; ch++) {
    const { low, high } = t.ch[ch];
    g.fillStyle = COLOURS[ch]; g.strokeStyle = COLOURS[ch]; g.lineWidth = 1.5;
    g.beginPath();
    let pen = false;
    for (let i = 0; i < n; i++) {
      if (Number.isNaN(low[i])) { pen = false; continue; }
      const x = (i + 0.5) * w / n;
      const a = y(high[i], ch), b = y(low[i], ch);
      if (!pen) g.moveTo(x, (a + b) / 2); else g.lineTo(x, (a + b) / 2);
      pen = true;
      if (b - a > 2) g.fillRect(x - w / n / 2, a, w / n + 0.5, b - a);
    }
    g.stroke();
  }
  g.fillStyle = '#8a96a3'; g.font = '12px system-ui';
  g.fillText(`${timeText(t.span / DIVS_X)}/div   CH1 ${vdiv[0]} V/div   CH2 ${vdiv[1]} V/div   centre ${centre} V`, 8, h - 8);
}

function drawRaw() {
  const c = $('raw'), g = c.getContext('2d'), w = c.width, h = c.height;
  grid(g, w, h, 10, 2);
  const r = bench.raw;
  if (!r) return;
  const spanNs = r.span * 1e9;
  for (let ch = 0; ch < 2; ch++) {
    const top = ch * h / 2 + 12, bottom = (ch + 1) * h / 2 - 8;
    const p = r.pins[ch];
    let level = p.initial;
    g.strokeStyle = COLOURS[ch]; g.lineWidth = 1.5; g.beginPath();
    g.moveTo(0, level ? top : bottom);
    for (const e of p.edges_ns) {
      const x = (e / spanNs) * w;
      g.lineTo(x, level ? top : bottom);
      level = !level;
      g.lineTo(x, level ? top : bottom);
    }
    g.lineTo(w, level ? top : bottom);
    g.stroke();
    g.fillStyle = COLOURS[ch]; g.font = '12px system-ui';
    g.fillText(`PA${6 + ch}${p.duty == null ? '' : `  duty ${(p.duty * 100).toFixed(1)} %`}`, 6, top + 2);
  }
  g.fillStyle = '#8a96a3';
  g.fillText(`${timeText(r.span / 10)}/div`, w - 80, h - 4);
}

const SPEC_MIN_HZ = 10, SPEC_MAX_HZ = 25000, SPEC_MIN_DB = -100, SPEC_MAX_DB = 0;
function drawSpectrum() {
  const c = $('spectrum'), g = c.getContext('2d'), w = c.width, h = c.height;
  g.fillStyle = '#0b0e12'; g.fillRect(0, 0, w, h);
  const fx = (f) => (Math.log10(f / SPEC_MIN_HZ) / Math.log10(SPEC_MAX_HZ / SPEC_MIN_HZ)) * w;
  const fy = (db) => ((SPEC_MAX_DB - db) / (SPEC_MAX_DB - SPEC_MIN_DB)) * h;
  g.strokeStyle = '#2e3540'; g.fillStyle = '#8a96a3'; g.font = '11px system-ui'; g.beginPath();
  for (const f of [10, 100, 1000, 10000]) { const x = Math.round(fx(f)) + 0.5; g.moveTo(x, 0); g.lineTo(x, h); g.fillText(f >= 1000 ? `${f / 1000} kHz` : `${f} Hz`, x + 3, h - 4); }
  for (let db = -20; db > SPEC_MIN_DB; db -= 20) { const yy = Math.round(fy(db)) + 0.5; g.moveTo(0, yy); g.lineTo(w, yy); g.fillText(`${db} dB`, 3, yy - 2); }
  g.stroke();
  const s = bench.spectrum;
  if (!s) return;
  for (let ch = 0; ch < 2; ch++) {
    const bins = s.ch[ch];
    g.strokeStyle = COLOURS[ch]; g.lineWidth = 1.2; g.beginPath();
    // One point per pixel column: the loudest bin that falls in it.
    let lastX = -1, peak = -Infinity, started = false;
    for (let k = 1; k < bins.length; k++) {
      const f = k * s.binHz;
      if (f < SPEC_MIN_HZ || f > SPEC_MAX_HZ) continue;
      const x = Math.floor(fx(f));
      if (x !== lastX && lastX >= 0) {
        if (!started) { g.moveTo(lastX, fy(peak)); started = true; } else g.lineTo(lastX, fy(peak));
        peak = -Infinity;
      }
      lastX = x; peak = Math.max(peak, bins[k]);
    }
    g.stroke();
  }
}

// --- measurements --------------------------------------------------------------------
const fmt = (v, digits, unit) => (v == null ? '—' : `${v.toFixed(digits)} ${unit}`);
function showStatus(s) {
  bench.status = s;
  $('vtime').textContent = `${s.time.toFixed(3)} s`;
  $('achieved').textContent = `×${s.achieved.toFixed(2)}`;
  for (const id of ['run-realtime', 'run-multiple', 'run-fast', 'run-pause'])
    $(id).classList.toggle('active', $(id).dataset.mode === s.mode);
  if (!trimmerDragging && performance.now() - trimmerTouched > 500 && s.trimmer !== trimmer) { trimmer = s.trimmer; drawKnob(); }
  s.channels.forEach((m, i) => {
    const n = i + 1;
    $(`m${n}-freq`).textContent = m.frequency_hz == null ? '—' : `${m.frequency_hz.toPrecision(6)} Hz`;
    $(`m${n}-amp`).textContent = fmt(m.amplitude_v, 3, 'V');
    $(`m${n}-dc`).textContent = fmt(m.dc_v, 3, 'V');
    $(`m${n}-thd`).textContent = fmt(m.thd_percent, 2, '%');
    $(`m${n}-on`).textContent = m.on ? 'on' : 'off';
    $(`m${n}-ticks`).textContent = String(m.ticks);
  });
  if (s.halt !== 'running') message(`the firmware halted (${s.halt})`);
}

let messageTimer = null;
function message(text) {
  $('message').textContent = text;
  clearTimeout(messageTimer);
  messageTimer = setTimeout(() => { $('message').textContent = ''; }, 6000);
}

// --- sound ---------------------------------------------------------------------------
let audio = null, audioNext = 0;
$('sound').addEventListener('click', async () => {
  if (!audio) {
    audio = new AudioContext({ sampleRate: 48000 });
    await audio.resume();
    audioNext = 0;
    send({ type: 'audio', on: true });
    $('sound').textContent = 'Sound off';
    $('sound').classList.add('active');
  } else {
    send({ type: 'audio', on: false });
    audio.close();
    audio = null;
    $('sound').textContent = 'Sound on';
    $('sound').classList.remove('active');
  }
});
function playAudio(header, payload) {
  bench.audioChunks++;
  if (!audio) return;
  const pcm = new Int16Array(payload), frames = pcm.length / 2;
  const buffer = audio.createBuffer(2, frames, header.rate);
  const left = buffer.getChannelData(0), right = buffer.getChannelData(1);
  for (let i = 0; i < frames; i++) { left[i] = pcm[2 * i] / 32768; right[i] = pcm[2 * i + 1] / 32768; }
  const source = audio.createBufferSource();
  source.buffer = buffer;
  source.connect(audio.destination);
  // A little ahead of now, so the chunks join without gaps; after a stall start afresh.
  if (audioNext < audio.currentTime + 0.02 || audioNext > audio.currentTime + 0.5) audioNext = audio.currentTime + 0.08;
  source.start(audioNext);
  audioNext += buffer.duration;
}

// --- the connection ------------------------------------------------------------------
function parseFrame(buffer) {
  const view = new DataView(buffer);
  const length = view.getUint32(4, true);
  const header = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 8, length)));
  return { type: view.getUint8(0), header, payload: buffer.slice((8 + length + 3) & ~3) };
}

function onBinary(buffer) {
  const { type, header, payload } = parseFrame(buffer);
  if (type === FRAME.console) {
    const bytes = new Uint8Array(payload);
    term.write(bytes);
    bench.consoleText += latin1.decode(bytes);
    if (bench.consoleText.length > 200000) bench.consoleText = bench.consoleText.slice(-100000);
  } else if (type === FRAME.scope) {
    const data = new Float32Array(payload), n = header.columns;
    bench.trace = {
      start: header.start, span: header.span, columns: n, triggered: header.triggered, trigger: header.trigger,
      ch: [{ low: data.subarray(0, n), high: data.subarray(n, 2 * n) }, { low: data.subarray(2 * n, 3 * n), high: data.subarray(3 * n, 4 * n) }],
    };
    bench.frames++;
    $('trig-state').textContent = header.stopped ? 'stopped' : header.triggered ? "trig'd" : 'auto';
    if (header.stopped && scope.running) { scope.running = false; updateRunStop(); }
    drawScope();
  } else if (type === FRAME.spectrum) {
    const data = new Float32Array(payload), n = header.bins;
    bench.spectrum = { binHz: header.bin_hz, ch: [data.subarray(0, n), data.subarray(n, 2 * n)] };
    drawSpectrum();
  } else if (type === FRAME.audio) {
    playAudio(header, payload);
  }
}

function onText(m) {
  if (m.type === 'status') showStatus(m);
  else if (m.type === 'raw') {
    bench.raw = m;
    m.pins.forEach((p, i) => { $(`m${i + 1}-duty`).textContent = p.duty == null ? '—' : `${(p.duty * 100).toFixed(1)} %`; });
    drawRaw();
  } else if (m.type === 'hello') {
    bench.hello = m;
    sendScope();
    if (audio) send({ type: 'audio', on: true });
  } else if (m.type === 'error') {
    bench.errors.push(m.message);
    message(m.message);
  }
}

function connect() {
  socket = new WebSocket(`ws://${location.host}/ws`);
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => {
    if (bench.hello) { term.reset(); bench.consoleText = ''; }
    bench.connected = true; $('conn').textContent = 'connected'; $('conn').className = 'good'; };
  socket.onclose = () => {
    bench.connected = false;
    $('conn').textContent = 'disconnected'; $('conn').className = 'bad';
    setTimeout(connect, 1000);
  };
  socket.onmessage = (e) => {
    bench.messages++;
    bench.bytesReceived += typeof e.data === 'string' ? e.data.length : e.data.byteLength;
    if (typeof e.data === 'string') onText(JSON.parse(e.data));
    else onBinary(e.data);
  };
}
drawScope(); drawRaw(); drawSpectrum();
connect();
