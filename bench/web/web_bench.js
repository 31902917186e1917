// Benchmarks of the browser viewer, run against the real program (make bench-web).
//
//   node web_bench.js load OCULET [--seconds S] [--idle N] [--polling N] [--size WxH]
//       The window's frame rate and the program's memory with no HTTP clients, then with N
//       idle keep-alive clients (default 500) and N clients long-polling every frame
//       (default 50) at WxH (default 1920x1080), S seconds each (default 15).
//   node web_bench.js mjpeg OCULET [--seconds S] [--clients N] [--silent M] [--size WxH]
//       The same with N clients of /stream.mjpg (default 200), M of which never read
//       (default 20), at WxH (default 1920x1080): the window's frame rate, the program's
//       memory and the parts a reading client got per second.
//   node web_bench.js page OCULET [--seconds S] [--size WxH] [--screenshot FILE.png]
//                                 [--without-simd]
//       Frames per second the page draws in headless chromium against the camera's rate, the
//       decoder module it chose (--without-simd: as in a browser without WebAssembly's vector
//       instructions) and how many workers decode, the decode time per frame (median and 90th
//       percentile, as the workers time it), and the latency from each frame's grab to its
//       drawing (median and 99th percentile of the frames after the first second).
//
// The program runs headless (--start --http on the offscreen platform) in a temporary folder,
// on the emulated camera's test pattern at 30 frames per second. Ports 9999 and 8931 must be
// free: run it where no other oculet runs (e.g. in a network namespace of its own).
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const [mode, program, ...rest] = process.argv.slice(2);
const option = (name, otherwise) => {
  const at = rest.indexOf(name);
  return at >= 0 ? rest[at + 1] : otherwise;
};
if (!['load', 'mjpeg', 'page'].includes(mode) || !program) {
  console.error('usage: node web_bench.js load|mjpeg|page OCULET [options]');
  process.exit(2);
}
const seconds = Number(option('--seconds', 15));
const size = option('--size', mode === 'page' ? '640x480' : '1920x1080');
const port = 8931;
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

function startProgram() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'oculet-web-bench-'));
  const env = Object.assign({}, process.env, {
    QT_QPA_PLATFORM: 'offscreen', XDG_RUNTIME_DIR: dir,
    SARN_CAMERA: `pattern:${size}`, SARN_CAMERA_FPS: '30',
  });
  const child = childProcess.spawn(path.resolve(program),
                                   ['--start', '--http', String(port), '--http-address', '127.0.0.1'],
                                   { cwd: dir, env, stdio: ['ignore', 'ignore', 'inherit'] });
  return { child, dir };
}

// A loopback address of client i's own: the server limits connections and requests per
// address, as it would for so many browsers on a network.
const clientAddress = (i) => `127.1.${Math.floor(i / 250)}.${(i % 250) + 1}`;

// A GET on an agent of its own (keepAlive for the idle clients), from localAddress (default
// 127.0.0.1); resolves with status and body.
function get(pathName, agent, localAddress) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port, path: pathName, agent, localAddress }, (response) => {
      const chunks = [];
      response.on('data', (c) => chunks.push(c));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers,
                                         body: Buffer.concat(chunks) }));
    });
    request.on('error', reject);
  });
}

async function state() {
  return JSON.parse((await get('/state')).body.toString());
}

async function waitForFrames() {
  for (let i = 0; i < 200; ++i) {
    try {
      if ((await state()).frame > 3)
        return;
    } catch (error) { /* not listening yet */ }
    await sleep(100);
  }
  throw new Error('the program served no frames');
}

function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number((status.match(new RegExp(`${name}:\\s+(\\d+)`)) || [0, 0])[1]);
  return { rssMiB: field('VmRSS') / 1024, peakMiB: field('VmHWM') / 1024, threads: field('Threads') };
}

// The window's frame rate over a span: frames the program made, by its own frame count.
async function frameRate(spanSeconds, pid, samples) {
  const first = await state();
  const start = Date.now();
  while (Date.now() - start < spanSeconds * 1000) {
    await sleep(1000);
    samples.push(memory(pid));
  }
  const last = await state();
  return (last.frame - first.frame) / ((Date.now() - start) / 1000);
}

async function load() {
  const idleCount = Number(option('--idle', 500));
  const pollingCount = Number(option('--polling', 50));
  const { child, dir } = startProgram();
  try {
    await waitForFrames();
    const quiet = [];
    const quietFps = await frameRate(seconds, child.pid, quiet);

    // Idle clients: one request each on a kept-alive connection, then silence (the server
    // closes such a connection when no next request has come within 10 s).
    const idleAgents = [];
    for (let i = 0; i < idleCount; ++i) {
      const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
      idleAgents.push(agent);
      await get('/state', agent, clientAddress(i));
    }
    let running = true;
    let polled = 0, pollFailures = 0;
    const pollers = [];
    for (let i = 0; i < pollingCount; ++i) {
      const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
      pollers.push((async () => {
        let last = 0;
        while (running) {
          try {
            const reply = await get(`/frame.kwf2?after=${last}`, agent, clientAddress(idleCount + i));
            if (reply.status === 200) {
              last = Number(reply.headers.etag.replace(/\D/g, ''));
              ++polled;
            }
          } catch (error) {
            ++pollFailures;
            await sleep(100);
          }
        }
        agent.destroy();
      })());
    }
    const loaded = [];
    const loadedFps = await frameRate(seconds, child.pid, loaded);
    const openIdle = idleAgents.reduce((n, a) => n + Object.values(a.freeSockets).flat().length, 0);
    running = false;
    await Promise.all(pollers);
    idleAgents.forEach((a) => a.destroy());

    const peak = (list, key) => Math.max(...list.map((m) => m[key]));
    console.log(`size ${size}, ${seconds} s per phase`);
    console.log(`no clients:    window ${quietFps.toFixed(1)} fps, RSS up to ${peak(quiet, 'rssMiB').toFixed(0)} MiB, ` +
                `${peak(quiet, 'threads')} threads`);
    console.log(`${idleCount} idle + ${pollingCount} polling: window ${loadedFps.toFixed(1)} fps, ` +
                `RSS up to ${peak(loaded, 'rssMiB').toFixed(0)} MiB, ${peak(loaded, 'threads')} threads, ` +
                `${openIdle} idle connections still open, ${(polled / seconds).toFixed(0)} frames/s ` +
                `handed to pollers, ${pollFailures} failed polls`);
    console.log(`program peak RSS ${memory(child.pid).peakMiB.toFixed(0)} MiB`);
  } finally {
    child.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function mjpeg() {
  const clientCount = Number(option('--clients', 200));
  const silentCount = Number(option('--silent', 20));
  const { child, dir } = startProgram();
  const requests = [];
  try {
    await waitForFrames();
    const quiet = [];
    const quietFps = await frameRate(seconds, child.pid, quiet);

    let bytes = 0, parts = 0, failures = 0;
    for (let i = 0; i < clientCount; ++i) {
      const request = http.get({ host: '127.0.0.1', port, path: '/stream.mjpg',
                                 agent: false, localAddress: clientAddress(i) }, (response) => {
        if (response.statusCode !== 200)
          ++failures;
        if (i < silentCount) {
          response.pause();  // never read again: the kernel's buffers fill, then the server's
          return;
        }
        response.on('data', (chunk) => {
          bytes += chunk.length;
          for (let at = chunk.indexOf('--oculetframe'); at >= 0; at = chunk.indexOf('--oculetframe', at + 1))
            ++parts;
        });
      });
      request.on('error', () => ++failures);
      requests.push(request);
    }
    await sleep(2000);  // every client in and served
    bytes = 0; parts = 0;
    const loaded = [];
    const loadedFps = await frameRate(seconds, child.pid, loaded);
    const readers = clientCount - silentCount;

    const peak = (list, key) => Math.max(...list.map((m) => m[key]));
    console.log(`size ${size}, ${seconds} s per phase`);
    console.log(`no clients:    window ${quietFps.toFixed(1)} fps, RSS up to ${peak(quiet, 'rssMiB').toFixed(0)} MiB, ` +
                `${peak(quiet, 'threads')} threads`);
    console.log(`${clientCount} MJPEG clients (${silentCount} never reading): window ${loadedFps.toFixed(1)} fps, ` +
                `RSS up to ${peak(loaded, 'rssMiB').toFixed(0)} MiB, ${peak(loaded, 'threads')} threads, ` +
                `${(parts / seconds / readers).toFixed(1)} parts/s and ` +
                `${(bytes / seconds / readers / 1048576).toFixed(2)} MiB/s per reading client, ${failures} failures`);
  } finally {
    requests.forEach((r) => r.destroy());
    child.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function quantile(values, q) {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

async function page() {
  const { child, dir } = startProgram();
  try {
    await waitForFrames();
    const args = [path.join(__dirname, '../../tests/services/viewer/page_driver.js'), '/usr/bin/chromium',
                  `http://127.0.0.1:${port}/`, '--seconds', String(seconds + 2)];
    const screenshot = option('--screenshot', null);
    if (screenshot)
      args.push('--screenshot', path.resolve(screenshot));
    if (rest.includes('--without-simd'))
      args.push('--without-simd');
    const first = await state();
    const started = Date.now();
    // The driver ends after its --seconds; its standard input stays open until then.
    const driver = childProcess.spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    const chunks = [];
    driver.stdout.on('data', (c) => chunks.push(c));
    await new Promise((done) => driver.on('exit', done));
    const output = Buffer.concat(chunks);
    const last = await state();
    const windowFps = (last.frame - first.frame) / ((Date.now() - started) / 1000);
    const lines = output.toString().trim().split('\n').map((l) => JSON.parse(l));
    const end = lines.find((l) => l.end);
    const seen = lines.filter((l) => l.decoder).pop() || {};
    // The first second's frames meet a cold decoder (compilation tiers, the clock's first
    // samples): left out of the figures.
    const settled = (list) => list.slice(Math.min(30, Math.floor(list.length / 4)));
    const decode = settled(end.decodeMs || []), latency = settled(end.latencyMs || []);
    const ms = (list, q) => (list.length ? `${quantile(list, q).toFixed(1)} ms` : 'none');
    console.log(`size ${size}: page ${(end.frames / end.seconds).toFixed(1)} fps over ${end.seconds.toFixed(1)} s, ` +
                `window ${windowFps.toFixed(1)} fps; ${seen.decoder} in ${seen.decoders}, ` +
                `decode ${ms(decode, 0.5)} (p90 ${ms(decode, 0.9)}); grab to drawn ` +
                `${ms(latency, 0.5)}, p99 ${ms(latency, 0.99)} (${latency.length} frames; the footer last said ${seen.latency})`);
  } finally {
    child.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

({ load, mjpeg, page })[mode]().catch((error) => {
  console.error('web_bench: ' + error.message);
  process.exit(1);
});
