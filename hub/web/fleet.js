'use strict';
// The fleet page: every camera of /cameras (asked once a second) as a tile with its live
// picture, decoded here by the program's own decoder, its name, size, frame rate and the age
// of its last frame; a camera that went quiet is marked offline. A click opens the camera's
// own page. Each tile asks for the frame after the one it has (cam/NAME/frame.kwf2?after=TAG,
// the frame's ETag: its board's run and number, so that any hub gives a newer one),
// one request at a time, and the tiles together draw at most kFramesPerSecond frames a
// second, so a wall of many cameras costs the hub and the browser a bounded rate.

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const kFramesPerSecond = 60;   // all tiles together
const kTileFramesPerSecond = 15;

let decoder = null;
const tiles = new Map();       // name -> tile

function tileGapMs() {
  return 1000 / Math.min(kTileFramesPerSecond, kFramesPerSecond / Math.max(1, tiles.size));
}

function makeTile(name) {
  const element = $('tile').content.firstElementChild.cloneNode(true);
  element.href = `cam/${encodeURIComponent(name)}/`;
  element.querySelector('.name').textContent = name;
  const tile = {
    name, element,
    canvas: element.querySelector('canvas'),
    facts: element.querySelector('.facts'),
    description: element.querySelector('.description'),
    lastTag: '0',  // the ETag of the frame drawn last, without its quotes; '0': none
  };
  tile.context = tile.canvas.getContext('2d', { alpha: false });
  $('grid').appendChild(element);
  tiles.set(name, tile);
  frameLoop(tile);
  return tile;
}

// The canvas a frame of width x height is drawn into: no larger than the frame, nor than the
// tile's box needs on this screen, so that a wall of large pictures costs the browser what
// its tiles show.
function canvasSize(tile, width, height) {
  const box = tile.canvas.getBoundingClientRect();
  const ratio = window.devicePixelRatio || 1;
  const scale = Math.min(1, box.width * ratio / width, box.height * ratio / height);
  return [Math.max(1, Math.round(width * scale)), Math.max(1, Math.round(height * scale))];
}

async function draw(tile, tag, width, height, bytes) {
  const result = decoder.decode(bytes, width, height, true);
  if (result.code !== 0)
    return;
  const [drawnWidth, drawnHeight] = canvasSize(tile, width, height);
  if (tile.canvas.width !== drawnWidth || tile.canvas.height !== drawnHeight) {
    tile.canvas.width = drawnWidth;
    tile.canvas.height = drawnHeight;
  }
  const picture = new ImageData(result.pixels, width, height);
  if (drawnWidth === width && drawnHeight === height) {
    tile.context.putImageData(picture, 0, 0);
  } else {
    const scaled = await createImageBitmap(picture, {
      resizeWidth: drawnWidth, resizeHeight: drawnHeight, resizeQuality: 'medium',
    });
    tile.context.drawImage(scaled, 0, 0);
    scaled.close();
  }
  tile.lastTag = tag;
  tile.element.dataset.drawn = '';
  window.oculetFramesDrawn = (window.oculetFramesDrawn || 0) + 1;  // read by tests
}

async function frameLoop(tile) {
  const path = `cam/${encodeURIComponent(tile.name)}/frame.kwf2`;
  for (;;) {
    const began = performance.now();
    try {
      const response = await fetch(`${path}?after=${encodeURIComponent(tile.lastTag)}`,
                                   { cache: 'no-store' });
      if (response.status === 200) {
        const tag = (response.headers.get('ETag') || '').replace(/^W\//, '').replace(/"/g, '');
        const width = Number(response.headers.get('X-Frame-Width'));
        const height = Number(response.headers.get('X-Frame-Height'));
        await draw(tile, tag, width, height, new Uint8Array(await response.arrayBuffer()));
      } else {
        await response.arrayBuffer().catch(() => null);
        if (response.status !== 304)
          await sleep(1000);
      }
    } catch (error) {
      await sleep(1000);
    }
    await sleep(tileGapMs() - (performance.now() - began));
  }
}

function age(ms) {
  if (ms === null)
    return 'no frame yet';
  if (ms < 2000)
    return 'now';
  const seconds = Math.round(ms / 1000);
  return seconds < 120 ? `${seconds} s ago` : `${Math.round(seconds / 60)} min ago`;
}

function show(camera) {
  const tile = tiles.get(camera.name) || makeTile(camera.name);
  // A lost camera's board is up and says so: apart from a board that is offline.
  const lost = camera.online && camera.camera === 'lost';
  tile.element.dataset.state =
      !camera.online ? 'offline' : lost ? 'lost' : camera.grabbing ? 'live' : 'stopped';
  const size = camera.width ? `${camera.width} \u00d7 ${camera.height}` : '\u2013';
  const fps = camera.grabbing && camera.fps ? `${camera.fps.toFixed(1)} fps` : '\u2013 fps';
  tile.facts.textContent = `${size} \u00b7 ${fps} \u00b7 ${age(camera.lastFrameAgoMs)}`;
  const said = lost ? `camera lost: ${camera.reason || ''}` : camera.description || '';
  tile.description.textContent = said;
  tile.description.title = said;
}

async function camerasLoop() {
  for (;;) {
    let state, text;
    try {
      const response = await fetch('cameras', { cache: 'no-store' });
      const cameras = await response.json();
      cameras.forEach(show);
      const online = cameras.filter((camera) => camera.online).length;
      state = 'live';
      text = cameras.length ? `${cameras.length} cameras, ${online} online`
                            : 'No camera has published yet.';
    } catch (error) {
      state = 'offline';
      text = 'The hub is not answering. Retrying\u2026';
    }
    document.body.dataset.state = state;
    $('status').textContent = text;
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
    document.body.dataset.state = 'nodecoder';
    $('status').textContent = 'The frame decoder is unavailable: ' + error.message;
    return;
  }
  camerasLoop();
}

start();
