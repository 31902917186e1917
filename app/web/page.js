'use strict';
// The live view: asks for the frame after the last one it has (the server holds the request
// until there is one), decodes it with the program's own decoder and draws it. One request at
// a time, so a slow browser skips frames instead of queueing them. The camera's state comes
// from /state once a second. With #checksum in the address the page also writes a checksum
// of the pixels it drew, for tests.

const $ = (id) => document.getElementById(id);
const canvas = $('view');
const wantChecksum = location.hash.includes('checksum');
const context = canvas.getContext('2d', { alpha: false, willReadFrequently: wantChecksum });
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

let decoder = null;
let lastFrame = 0;        // number of the frame drawn last; 0 = none
let serverUp = false;
let grabbing = null;      // from /state; null until known
let failure = '';         // why the last frame could not be shown
const drawTimes = [];     // when the frames of the last second were drawn

function setStatus() {
  let state, text;
  if (!decoder) {
    state = 'nodecoder';
    text = failure;
  } else if (!serverUp) {
    state = 'offline';
    text = 'The program is not answering: it has stopped or the network is down. Retrying\u2026';
  } else if (failure) {
    state = 'error';
    text = failure;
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

function draw(number, width, height, bytes) {
  const result = decoder.decode(bytes, width, height, true);
  if (result.code !== 0) {
    failure = `Frame ${number} could not be decoded: ${OculetDecoder.errors[result.code]}.`;
    return;
  }
  failure = '';
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  context.putImageData(new ImageData(result.pixels, width, height), 0, 0);
  lastFrame = number;
  window.oculetFramesDrawn = (window.oculetFramesDrawn || 0) + 1;  // read by tests and benchmarks

  const now = performance.now();
  drawTimes.push(now);
  while (drawTimes.length && drawTimes[0] < now - 1000)
    drawTimes.shift();
  $('size').textContent = `${width} \u00d7 ${height}`;
  $('bytes').textContent = bytes.length.toLocaleString('en');
  $('frame').textContent = number;
  if (wantChecksum) {
    const pixels = context.getImageData(0, 0, width, height).data;
    $('checksum').textContent = `${number} ${width}x${height} ${checksum(pixels)}`;
  }
}

async function frameLoop() {
  for (;;) {
    let response;
    try {
      response = await fetch(`frame.kwf2?after=${lastFrame}`, { cache: 'no-store' });
    } catch (error) {
      serverUp = false;
      setStatus();
      await sleep(1000);
      continue;
    }
    serverUp = true;
    if (response.status === 200) {
      const number = Number((response.headers.get('ETag') || '').replace(/\D/g, ''));
      const width = Number(response.headers.get('X-Frame-Width'));
      const height = Number(response.headers.get('X-Frame-Height'));
      let bytes;
      try {
        bytes = new Uint8Array(await response.arrayBuffer());
      } catch (error) {
        serverUp = false;   // the connection broke in the middle of the frame
        setStatus();
        continue;
      }
      draw(number, width, height, bytes);
    } else if (response.status !== 304) {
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
      $('camera').textContent = state.grabbing ? 'grabbing' : 'stopped';
      $('fps').textContent = state.grabbing && state.fps ? state.fps.toFixed(1) : '\u2013';
      // After a restart of the program its frame numbers begin again.
      if (state.frame < lastFrame)
        lastFrame = 0;
    } catch (error) {
      // Gone: what it said last about the camera no longer holds.
      serverUp = false;
      grabbing = null;
      $('camera').textContent = '\u2013';
      $('fps').textContent = '\u2013';
    }
    $('pagefps').textContent = drawTimes.length && grabbing ? String(drawTimes.length) : '\u2013';
    setStatus();
    await sleep(1000);
  }
}

async function start() {
  try {
    const response = await fetch('decoder.wasm');
    if (!response.ok)
      throw new Error(await response.text());
    decoder = await OculetDecoder.load(await response.arrayBuffer());
  } catch (error) {
    failure = 'The frame decoder is unavailable: ' + error.message;
    setStatus();
    return;
  }
  setStatus();
  frameLoop();
  stateLoop();
}

start();
