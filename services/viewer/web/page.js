'use strict';
// The live view: asks for the frame after the last one it has (the server holds the request
// until there is one; the frame is named by its ETag, which behind a hub holds its board's run,
// so that any hub gives a newer one) and hands it to a decoding worker (decoder-worker.js, the program's own
// decoder), which gives back the picture as an ImageBitmap; this thread only draws it. With
// several workers the next frame is fetched while the last ones decode, each to the worker
// free first; a picture that comes back after a newer one was drawn is dropped, never drawn
// out of order. One request at a time, and only while a worker is free, so a slow browser
// skips frames instead of queueing them. The camera's state comes from /state once a second.
// The footer's latency is from each frame's grab (its X-Frame-Captured, the server's clock)
// to its drawing here, the two clocks related through /time. With #checksum in the address
// the page also writes a checksum of the pixels it drew, for tests.

const $ = (id) => document.getElementById(id);
const canvas = $('view');
const wantChecksum = location.hash.includes('checksum');
// The picture is handed over, not copied: the canvas shows the bitmap itself.
const context = canvas.getContext('bitmaprenderer');
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
// Milliseconds since the Unix epoch, by this page's clock, to the microsecond.
const localNow = () => performance.timeOrigin + performance.now();

let decoders = null;      // the workers (or the in-page decoder) that are free now, when known
let lastTag = '0';        // tag (ETag) of the frame fetched last, sent back as after=; '0' = none
let fetched = 0;          // frames fetched: each newer than the one before, so this is their order
let drawnOrder = 0;       // that order of the frame drawn last
let lastFrame = 0;        // number of the frame drawn last; 0 = none
let serverUp = false;
let grabbing = null;      // from /state; null until known
let lostReason = null;    // from /state: why the camera is lost, being reopened; null if not
let failure = '';         // why the last frame could not be shown
const drawTimes = [];     // when the frames of the last second were drawn
const latencies = [];     // grab to drawn of those frames: { at, ms }

// What tests and benchmarks read: frames drawn and dropped (decoded after a newer one was
// drawn), and the latest grab-to-drawn and decode times.
const kKeptTimes = 4096;
window.oculetStats = { drawn: 0, dropped: 0, latencyMs: [], decodeMs: [] };
function keep(list, value) {
  list.push(value);
  if (list.length > kKeptTimes)
    list.shift();
}

function setStatus() {
  let state, text;
  if (!decoders) {
    state = 'nodecoder';
    text = failure;
  } else if (!serverUp) {
    state = 'offline';
    text = 'The program is not answering: it has stopped or the network is down. Retrying\u2026';
  } else if (failure) {
    state = 'error';
    text = failure;
  } else if (lostReason !== null) {
    state = 'lost';
    text = `Camera lost: ${lostReason}. Reopening...`;
  } else if (grabbing === false) {
    state = 'stopped';
    text = 'The camera is stopped.' + (lastFrame ? ' Showing the last frame.' : '');
  } else if (!lastFrame) {
    state = 'waiting';
    text = 'Waiting for the first frame\u2026';
  } else {
    state = 'live';
    text = 'Live';
  }
  document.body.dataset.state = state;
  $('status').textContent = text;
}

// 32-bit FNV-1a over the R, G, B bytes of the canvas, as hex.
function checksum(rgba) {
  let hash = 0x811c9dc5;
  for (let i = 0; i < rgba.length; i += 4)
    for (let k = 0; k < 3; ++k)
      hash = Math.imul(hash ^ rgba[i + k], 0x01000193) >>> 0;
  return hash.toString(16).padStart(8, '0');
}

// The server's clock relative to this page's: server time = local time + offset. Of the
// recent samples of /time, the one with the shortest round trip says it best: the server read
// its clock somewhere within that trip, so the offset is right to half of it.
const clock = { offset: null, precision: null, samples: [] };
const kClockSamples = 8;

async function sampleClock() {
  try {
    const sent = localNow();
    const response = await fetch('time', { cache: 'no-store' });
    const { now } = await response.json();
    const back = localNow();
    if (!Number.isFinite(now))
      return;
    clock.samples.push({ offset: now / 1000 - (sent + back) / 2, roundTrip: back - sent });
    if (clock.samples.length > kClockSamples)
      clock.samples.shift();
    const best = clock.samples.reduce((a, b) => (b.roundTrip < a.roundTrip ? b : a));
    clock.offset = best.offset;
    clock.precision = best.roundTrip / 2;
  } catch (error) {
    // The program is not answering: the frame loop says so.
  }
}

// A few samples at once, then one every 10 s: the clocks drift apart slowly (and either may
// be set), and the oldest samples give way.
async function clockLoop() {
  for (let i = 0; i < 4; ++i)
    await sampleClock();
  for (;;) {
    await sleep(10000);
    await sampleClock();
  }
}

function showLatency() {
  if (!latencies.length || clock.offset === null) {
    $('latency').textContent = '\u2013';
    return;
  }
  const sorted = latencies.map((l) => l.ms).sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  const precision = clock.precision < 1 ? clock.precision.toFixed(1) : Math.round(clock.precision);
  $('latency').textContent = `${Math.round(median)} ms \u00b1 ${precision} ms`;
}

// A decoder's answer: a picture newer than the one shown is drawn; an older one, which came
// back after it from a slower worker, is dropped.
function received(result, order, width, height, bytes) {
  if (result.decodeMs !== undefined)
    keep(window.oculetStats.decodeMs, result.decodeMs);
  const { number, bitmap } = result;
  if (order <= drawnOrder) {
    if (bitmap)
      bitmap.close();
    ++window.oculetStats.dropped;
    return;
  }
  if (!bitmap) {
    failure = `Frame ${number} could not be decoded: ${OculetDecoder.errors[result.code]}.`;
    setStatus();
    return;
  }
  failure = '';
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  let drawnChecksum = null;
  if (wantChecksum) {
    // The bitmap's pixels, read before the canvas takes it.
    const scratch = new OffscreenCanvas(width, height).getContext('2d', { alpha: false });
    scratch.drawImage(bitmap, 0, 0);
    drawnChecksum = checksum(scratch.getImageData(0, 0, width, height).data);
  }
  context.transferFromImageBitmap(bitmap);
  drawnOrder = order;
  lastFrame = number;
  window.oculetFramesDrawn = ++window.oculetStats.drawn;

  const now = performance.now();
  drawTimes.push(now);
  if (result.captured > 0 && clock.offset !== null) {
    const ms = localNow() + clock.offset - result.captured / 1000;
    latencies.push({ at: now, ms });
    keep(window.oculetStats.latencyMs, ms);
  }
  while (drawTimes.length && drawTimes[0] < now - 1000)
    drawTimes.shift();
  while (latencies.length && latencies[0].at < now - 1000)
    latencies.shift();
  showLatency();
  $('size').textContent = `${width} \u00d7 ${height}`;
  $('bytes').textContent = bytes.toLocaleString('en');
  $('frame').textContent = number;
  if (drawnChecksum !== null)
    $('checksum').textContent = `${number} ${width}x${height} ${drawnChecksum}`;
  setStatus();
}

// The decoders: as many workers as the browser offers cores beside this thread's, up to 4,
// each with the module compiled once here; where workers cannot decode, this thread does.
const kMostWorkers = 4;

async function compiledDecoder() {
  const fetched = async (name) => {
    const response = await fetch(name);
    if (!response.ok)
      throw new Error(await response.text());
    return WebAssembly.compile(await response.arrayBuffer());
  };
  const name = OculetDecoder.moduleName();
  try {
    return { name, module: await fetched(name) };
  } catch (error) {
    // A browser with the vector instructions but not the rest the vector build uses.
    if (name === 'decoder.wasm')
      throw error;
    return { name: 'decoder.wasm', module: await fetched('decoder.wasm') };
  }
}

function startWorker(module) {
  return new Promise((resolve, reject) => {
    const worker = new Worker('decoder-worker.js');
    worker.onerror = (event) => reject(new Error(event.message || 'the worker did not start'));
    worker.onmessage = (event) => {
      if (event.data.ready)
        resolve(worker);
      else
        reject(new Error(event.data.failed));
    };
    worker.postMessage({ module });
  });
}

// A decoder as the frame loop uses it: decode(frame) resolves with the worker's answer.
function workerDecoder(worker) {
  let answer = null;
  worker.onmessage = (event) => answer(event.data);
  worker.onerror = (event) => answer({ number: 0, code: 4, error: event.message });
  return (frame) => new Promise((resolve) => {
    answer = resolve;
    worker.postMessage(frame, [frame.bytes]);
  });
}

async function inPageDecoder(module) {
  const decoder = await OculetDecoder.load(module);
  return async ({ number, width, height, captured, bytes }) => {
    const started = performance.now();
    const result = decoder.decodeInPlace(new Uint8Array(bytes), width, height);
    const decodeMs = performance.now() - started;
    if (result.code !== 0)
      return { number, captured, decodeMs, code: result.code };
    const bitmap = await createImageBitmap(new ImageData(result.pixels, width, height));
    return { number, captured, decodeMs, bitmap };
  };
}

async function startDecoders() {
  const { name, module } = await compiledDecoder();
  const count = Math.max(1, Math.min(kMostWorkers, (navigator.hardwareConcurrency || 2) - 1));
  let made = [];
  let where = 'workers';
  try {
    for (let i = 0; i < count; ++i)
      made.push(await startWorker(module));
    made = made.map(workerDecoder);
  } catch (error) {
    made.forEach((worker) => worker.terminate());
    made = [await inPageDecoder(module)];
    where = 'page';
  }
  document.body.dataset.decoder = name;
  document.body.dataset.decoders = `${made.length} ${where}`;
  return made;
}

// Resolves with a free decoder, taking it off the free ones.
let freed = null;
async function freeDecoder() {
  while (!decoders.length)
    await new Promise((done) => { freed = done; });
  return decoders.shift();
}
function release(decoder) {
  decoders.push(decoder);
  if (freed) {
    const wake = freed;
    freed = null;
    wake();
  }
}

async function frameLoop() {
  for (;;) {
    const decoder = await freeDecoder();
    let response;
    try {
      response = await fetch(`frame.kwf2?after=${encodeURIComponent(lastTag)}`,
                             { cache: 'no-store' });
    } catch (error) {
      release(decoder);
      serverUp = false;
      setStatus();
      await sleep(1000);
      continue;
    }
    serverUp = true;
    if (response.status === 200) {
      const tag = (response.headers.get('ETag') || '').replace(/^W\//, '').replace(/"/g, '');
      const number = Number(tag.slice(tag.lastIndexOf('.') + 1));
      const width = Number(response.headers.get('X-Frame-Width'));
      const height = Number(response.headers.get('X-Frame-Height'));
      const captured = Number(response.headers.get('X-Frame-Captured')) || 0;
      let bytes;
      try {
        bytes = await response.arrayBuffer();
      } catch (error) {
        release(decoder);
        serverUp = false;   // the connection broke in the middle of the frame
        setStatus();
        continue;
      }
      lastTag = tag;
      const order = ++fetched;
      const size = bytes.byteLength;
      decoder({ number, width, height, captured, bytes }).then((result) => {
        release(decoder);
        received(result, order, width, height, size);
      });
      continue;
    }
    release(decoder);
    if (response.status !== 304) {
      // 503 before the first frame; anything else is retried after a pause.
      await response.arrayBuffer().catch(() => null);
      await sleep(500);
    }
    setStatus();
  }
}

async function stateLoop() {
  for (;;) {
    try {
      const response = await fetch('state', { cache: 'no-store' });
      const state = await response.json();
      serverUp = true;
      grabbing = state.grabbing;
      lostReason = state.camera === 'lost' ? (state.reason || 'no reason given') : null;
      $('camera').textContent = state.camera || (state.grabbing ? 'grabbing' : 'stopped');
      $('fps').textContent = state.grabbing && state.fps ? state.fps.toFixed(1) : '\u2013';
    } catch (error) {
      // Gone: what it said last about the camera no longer holds.
      serverUp = false;
      grabbing = null;
      lostReason = null;
      $('camera').textContent = '\u2013';
      $('fps').textContent = '\u2013';
    }
    $('pagefps').textContent = drawTimes.length && grabbing ? String(drawTimes.length) : '\u2013';
    if (!grabbing)
      $('latency').textContent = '\u2013';
    setStatus();
    await sleep(1000);
  }
}

async function start() {
  try {
    decoders = await startDecoders();
  } catch (error) {
    decoders = null;
    failure = 'The frame decoder is unavailable: ' + error.message;
    setStatus();
    return;
  }
  setStatus();
  clockLoop();
  frameLoop();
  stateLoop();
}

start();
