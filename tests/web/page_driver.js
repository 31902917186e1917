// Opens the browser viewer's page (or the hub's fleet page) in headless chromium and reports
// what it shows.
//
//   node page_driver.js CHROMIUM URL [--seconds N] [--screenshot FILE.png]
//
// Talks to the browser over its DevTools pipe (file descriptors 3 and 4, one JSON message per
// NUL-terminated chunk). Every 100 ms it reads the page's state (body data-state), status
// text, checksum output, frame number and the footer's camera state and frame rate, and
// prints one JSON line on standard output each time one of them changes. Ends, closing the
// browser, when standard input closes, after N seconds (default 120), or when the browser
// goes away; then it prints
// {"end": true, "frames": F, "seconds": S}: frames drawn and the time since the first one.
// With --screenshot it saves the browser window as PNG one second after the first frame.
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

function finish(code) {
  if (finished)
    return;
  finished = true;
  const elapsed = firstFrameAt === null ? 0 : (Date.now() - firstFrameAt) / 1000;
  console.log(JSON.stringify({ end: true, frames: framesDrawn, seconds: elapsed }));
  send('Browser.close').catch(() => {});
  setTimeout(() => {
    browser.kill('SIGKILL');
    fs.rmSync(profile, { recursive: true, force: true });
    process.exit(code);
  }, 500);
}

process.stdin.on('end', () => finish(0));
process.stdin.resume();
browser.on('exit', () => finish(finished ? 0 : 1));
setTimeout(() => finish(0), seconds * 1000);

// The fleet page has the state and the status of these, and tiles: those that drew a frame.
const probe = `(() => {
  const text = (id) => (document.getElementById(id) || { textContent: '' }).textContent;
  return JSON.stringify({
    state: document.body.dataset.state,
    status: text('status'),
    checksum: text('checksum'),
    frame: Number(text('frame')) || 0,
    camera: text('camera'),
    fps: text('fps'),
    drawn: window.oculetFramesDrawn || 0,
    tilesDrawn: document.querySelectorAll('.tile[data-drawn]').length,
  });
})()`;

async function main() {
  const { targetId } = await send('Target.createTarget', { url });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  let last = '';
  while (!finished) {
    try {
      const { result } = await send('Runtime.evaluate', { expression: probe, returnByValue: true },
                                    sessionId);
      const seen = JSON.parse(result.value);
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
