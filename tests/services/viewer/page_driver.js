// Opens the browser viewer's page (or the hub's fleet page) in headless chromium and reports
// what it shows.
//
//   node page_driver.js CHROMIUM URL [--seconds N] [--screenshot FILE.png] [--without-simd]
//                       [--without-workers] [--draws]
//
// Talks to the browser over its DevTools pipe (file descriptors 3 and 4, one JSON message per
// NUL-terminated chunk). Every 100 ms it reads the page's state (body data-state), status
// text, checksum output, frame number, the footer's camera state, frame rate and latency, and
// the decoder module and number of decoders the page chose (on the fleet page: the tiles drawn
// and the largest tile canvas, in pixels), and prints one JSON line on
// standard output each time one of them changes. Ends, closing the browser, when standard
// input closes, after N seconds (default 120), or when the browser goes away; then it prints
// {"end": true, "frames": F, "seconds": S, "latencyMs": [...], "decodeMs": [...]}: frames
// drawn, the time since the first one, and the page's latest grab-to-drawn and decode times.
// With --screenshot it saves the browser window as PNG one second after the first frame.
// With --without-simd the page sees an engine that refuses WebAssembly's vector instructions,
// with --without-workers a browser without Web Workers.
// With --draws it also prints {"drawn": NUMBER, "at": MS} for every frame the page draws: its
// number and when the page put it in the footer, and {"fetched": AFTER, "at": MS} for every
// frame request that ended: the number it asked after and when the response's last byte was
// in (milliseconds since the Unix epoch, by the page's clock).
// On the fleet page each look also says which tiles are on the screen (visible: their names,
// by their boxes against the window; visibleDrawn: how many of those show a picture) and
// of which cameras the page's frame requests ended within the last 1.5 s (polled: names, from
// the browser's resource timing, whatever the page thinks it does).
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const [chromium, url, ...rest] = process.argv.slice(2);
if (!url) {
  console.error('usage: node page_driver.js CHROMIUM URL [--seconds N]');
  process.exit(2);
}
const option = (name, otherwise) => {
  const at = rest.indexOf(name);
  return at >= 0 ? rest[at + 1] : otherwise;
};
const seconds = Number(option('--seconds', 120));
let screenshot = option('--screenshot', null);
const withoutSimd = rest.includes('--without-simd');
const withoutWorkers = rest.includes('--without-workers');
const draws = rest.includes('--draws');

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'oculet-chromium-'));
const flags = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
  '--window-size=1280,900', `--user-data-dir=${profile}`, '--remote-debugging-pipe',
];
if (process.getuid && process.getuid() === 0)
  flags.push('--no-sandbox');  // chromium refuses to run as root with its sandbox
flags.push('about:blank');
const browser = childProcess.spawn(chromium, flags, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
browser.stderr.on('data', () => {});  // its own chatter; kept off our output
const toBrowser = browser.stdio[3];
const fromBrowser = browser.stdio[4];

let nextId = 1;
const pending = new Map();
let received = Buffer.alloc(0);
fromBrowser.on('data', (chunk) => {
  received = Buffer.concat([received, chunk]);
  for (let end; (end = received.indexOf(0)) >= 0;) {
    const message = JSON.parse(received.subarray(0, end).toString('utf8'));
    received = received.subarray(end + 1);
    const waiter = message.id && pending.get(message.id);
    if (waiter) {
      pending.delete(message.id);
      message.error ? waiter.reject(new Error(message.error.message)) : waiter.resolve(message.result);
    }
  }
});

function send(method, params = {}, sessionId = undefined) {
  const id = nextId++;
  const message = { id, method, params };
  if (sessionId)
    message.sessionId = sessionId;
  toBrowser.write(JSON.stringify(message) + '\0');
  return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
let finished = false;
let firstFrameAt = null;
let firstFrameNumber = 0;
let framesDrawn = 0;
let times = { latencyMs: [], decodeMs: [] };

function finish(code) {
  if (finished)
    return;
  finished = true;
  const elapsed = firstFrameAt === null ? 0 : (Date.now() - firstFrameAt) / 1000;
  console.log(JSON.stringify({ end: true, frames: framesDrawn, seconds: elapsed, ...times }));
  send('Browser.close').catch(() => {});
  setTimeout(() => {
    browser.kill('SIGKILL');
    fs.rmSync(profile, { recursive: true, force: true });
    process.exit(code);
  }, 500);
}

const scripts = [];  // to run in the page, from standard input
let typed = '';
process.stdin.on('data', (chunk) => {
  typed += chunk.toString('utf8');
  for (let end; (end = typed.indexOf('\n')) >= 0; typed = typed.slice(end + 1))
    if (typed.slice(0, end).trim())
      scripts.push(typed.slice(0, end));
});
process.stdin.on('end', () => finish(0));
process.stdin.resume();
browser.on('exit', () => finish(finished ? 0 : 1));
setTimeout(() => finish(0), seconds * 1000);

// The fleet page has the state and the status of these, and tiles: those that drew a frame.
const probe = `(() => {
  const text = (id) => (document.getElementById(id) || { textContent: '' }).textContent;
  const recent = window.oculetPolled || (window.oculetPolled = new Map());
  const fetches = window.oculetFetchLog || (window.oculetFetchLog = []);
  for (const entry of performance.getEntriesByType('resource')) {
    if (!entry.name.includes('frame.kwf2?after='))
      continue;
    const at = performance.timeOrigin + entry.responseEnd;
    fetches.push({ fetched: Number(new URL(entry.name).searchParams.get('after')), at });
    const camera = /\\/cam\\/([^/]+)\\/frame\\.kwf2/.exec(new URL(entry.name).pathname);
    if (camera)
      recent.set(decodeURIComponent(camera[1]), at);
  }
  performance.clearResourceTimings();
  fetches.splice(0, fetches.length - 1000);  // drained by --draws' log, kept short without it
  const onScreen = Array.from(document.querySelectorAll('.tile')).filter((tile) => {
    const box = tile.getBoundingClientRect();
    // Edges included, as an IntersectionObserver has them.
    return !tile.hidden && box.height > 0 && box.bottom >= 0 && box.top <= innerHeight &&
           box.right >= 0 && box.left <= innerWidth;
  });
  return JSON.stringify({
    state: document.body.dataset.state,
    status: text('status'),
    checksum: text('checksum'),
    frame: Number(text('frame')) || 0,
    camera: text('camera'),
    fps: text('fps'),
    latency: text('latency'),
    decoder: document.body.dataset.decoder || '',
    decoders: document.body.dataset.decoders || '',
    cores: navigator.hardwareConcurrency || 0,
    dropped: window.oculetStats ? window.oculetStats.dropped : 0,
    drawn: window.oculetFramesDrawn || 0,
    tilesDrawn: document.querySelectorAll('.tile[data-drawn]').length,
    largestTile: Math.max(0, ...Array.from(document.querySelectorAll('.tile canvas'),
                                            (canvas) => canvas.width * canvas.height)),
    tiles: document.querySelectorAll('.tile').length,
    visible: onScreen.map((tile) => tile.dataset.name),
    visibleDrawn: onScreen.filter((tile) => 'drawn' in tile.dataset).length,
    polled: Array.from(recent).filter(([, at]) => at > Date.now() - 1500).map(([name]) => name)
      .sort(),
  });
})()`;
const timesProbe = `JSON.stringify(window.oculetStats ?
  { latencyMs: window.oculetStats.latencyMs, decodeMs: window.oculetStats.decodeMs } : null)`;
// What an engine without the vector instructions answers for the page's probe module.
const noSimd = 'WebAssembly.validate = () => false;';
const noWorkers = 'window.Worker = undefined;';

// The page sets the footer's frame number when it has drawn that frame, so an observer of it
// sees each draw within the same task. Installed once per document, drained at every look,
// with the page's frame requests that have ended since (the browser's resource timing).
const drawLog = `(() => {
  if (!window.oculetDrawLog) {
    const log = window.oculetDrawLog = [];
    const frame = document.getElementById('frame');
    new MutationObserver(() => log.push({ drawn: Number(frame.textContent), at: Date.now() }))
      .observe(frame, { childList: true, characterData: true, subtree: true });
  }
  const fetched = (window.oculetFetchLog || []).splice(0);
  return JSON.stringify(window.oculetDrawLog.splice(0).concat(fetched));
})()`;

async function main() {
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  await send('Page.enable', {}, sessionId);
  for (const [wanted, source] of [[withoutSimd, noSimd], [withoutWorkers, noWorkers]])
    if (wanted)
      await send('Page.addScriptToEvaluateOnNewDocument', { source }, sessionId);
  await send('Page.navigate', { url }, sessionId);
  let timesAsked = 0;
  let last = '';
  while (!finished) {
    try {
      while (scripts.length)
        await send('Runtime.evaluate', { expression: scripts.shift() }, sessionId);
      const { result } = await send('Runtime.evaluate', { expression: probe, returnByValue: true },
                                    sessionId);
      const seen = JSON.parse(result.value);
      if (draws) {
        const log = await send('Runtime.evaluate', { expression: drawLog, returnByValue: true },
                               sessionId);
        for (const draw of JSON.parse(log.result.value))
          console.log(JSON.stringify(draw));
      }
      if (seen.drawn > 0 && firstFrameAt === null) {
        firstFrameAt = Date.now();
        firstFrameNumber = seen.drawn;
      }
      framesDrawn = seen.drawn - firstFrameNumber;
      if (screenshot && firstFrameAt !== null && Date.now() - firstFrameAt > 1000) {
        const { data } = await send('Page.captureScreenshot', { format: 'png' }, sessionId);
        fs.writeFileSync(screenshot, Buffer.from(data, 'base64'));
        screenshot = null;
      }
      delete seen.drawn;
      if (Date.now() - timesAsked > 1000) {  // about 100 KiB: once a second is enough
        timesAsked = Date.now();
        const kept = await send('Runtime.evaluate', { expression: timesProbe, returnByValue: true },
                                sessionId);
        times = JSON.parse(kept.result.value) || times;
      }
      const line = JSON.stringify(seen);
      if (line !== last && !finished)
        console.log(line);
      last = line;
    } catch (error) {
      // The page is between documents (loading); ask again.
    }
    await sleep(100);
  }
}

main().catch((error) => {
  console.error('page_driver: ' + error.message);
  finish(1);
});
