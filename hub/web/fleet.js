'use strict';
// The fleet page: every camera of /cameras (asked once a second) as a tile with its name, size,
// frame rate, the age of its last frame and its live picture, decoded here by the program's
// own decoder; a camera that went quiet is marked offline. A click opens the camera's own page.
//
// A fleet may hold a thousand cameras, more than a screen shows: a tile asks for frames and
// draws only while it is on the screen (an IntersectionObserver), so the hub and the browser
// pay for what is seen, and a filter by name narrows the wall to the cameras wanted (kept in
// the address, #name=TEXT). Each tile on the screen asks for the frame after the one it has
// (cam/NAME/frame.kwf2?after=TAG, the frame's ETag: its board's run and number, so that any
// hub gives a newer one), one request at a time, at most kTileFramesPerSecond frames a
// second, and the tiles on the screen together at most kFramesPerSecond. A tile that leaves the
// screen ends its request and lets its picture go; back on it, it asks for the latest frame.

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const kFramesPerSecond = 60;   // all tiles on the screen together
const kTileFramesPerSecond = 15;

let decoder = null;
let cameraCount = 0, onlineCount = 0;
const tiles = new Map();       // name -> tile, in the order of /cameras
const shown = new Set();       // the tiles on the screen
const observer = new IntersectionObserver((entries) => {
  for (const entry of entries) {
    const tile = entry.target.oculetTile;
    if (entry.isIntersecting && !shown.has(tile)) {
      shown.add(tile);
      render(tile);
      frameLoop(tile);
    } else if (!entry.isIntersecting && shown.has(tile)) {
      shown.delete(tile);
      hide(tile);
    }
  }
});

function tileGapMs() {
  return 1000 / Math.min(kTileFramesPerSecond, kFramesPerSecond / Math.max(1, shown.size));
}

function makeTile(name) {
  const element = $('tile').content.firstElementChild.cloneNode(true);
  element.href = `cam/${encodeURIComponent(name)}/`;
  element.dataset.name = name;
  element.querySelector('.name').textContent = name;
  const tile = {
    name, element,
    canvas: element.querySelector('canvas'),
    context: null,  // made when a frame is first drawn
    facts: element.querySelector('.facts'),
    description: element.querySelector('.description'),
    camera: null,   // its latest entry of /cameras
    lastTag: '0',   // the ETag of the frame drawn last, without its quotes; '0': none
    abort: null,    // ends the frame request under way
    stay: 0,        // its stays on the screen so far
  };
  element.oculetTile = tile;
  element.hidden = !matches(name);
  tiles.set(name, tile);
  observer.observe(element);
  return tile;
}

function removeTile(tile) {
  observer.unobserve(tile.element);
  if (shown.delete(tile))
    hide(tile);
  tile.element.remove();
  tiles.delete(tile.name);
}

// Off the screen: its request ended, its picture's memory given back. Back on the screen it
// asks for the latest frame, whatever it had.
function hide(tile) {
  if (tile.abort)
    tile.abort.abort();
  tile.canvas.width = tile.canvas.height = 0;
  tile.context = null;
  tile.lastTag = '0';
  delete tile.element.dataset.drawn;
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
  if (result.code !== 0 || !shown.has(tile))
    return;
  const picture = new ImageData(result.pixels, width, height);
  const [drawnWidth, drawnHeight] = canvasSize(tile, width, height);
  const scaled = drawnWidth === width && drawnHeight === height ? null :
    await createImageBitmap(picture, {
      resizeWidth: drawnWidth, resizeHeight: drawnHeight, resizeQuality: 'medium',
    });
  if (!shown.has(tile)) {  // it left the screen meanwhile
    if (scaled)
      scaled.close();
    return;
  }
  if (tile.canvas.width !== drawnWidth || tile.canvas.height !== drawnHeight || !tile.context) {
    tile.canvas.width = drawnWidth;
    tile.canvas.height = drawnHeight;
    tile.context = tile.canvas.getContext('2d', { alpha: false });
  }
  if (scaled) {
    tile.context.drawImage(scaled, 0, 0);
    scaled.close();
  } else {
    tile.context.putImageData(picture, 0, 0);
  }
  tile.lastTag = tag;
  tile.element.dataset.drawn = '';  // it shows a picture
  window.oculetFramesDrawn = (window.oculetFramesDrawn || 0) + 1;  // read by tests
}

// While the tile is on the screen: one loop per stay, so that a loop of an earlier stay that
// is still asleep when the tile comes back ends rather than run beside the new one.
async function frameLoop(tile) {
  const path = `cam/${encodeURIComponent(tile.name)}/frame.kwf2`;
  const stay = ++tile.stay;
  const staying = () => shown.has(tile) && tile.stay === stay;
  while (staying()) {
    const began = performance.now();
    const abort = tile.abort = new AbortController();
    try {
      const response = await fetch(`${path}?after=${encodeURIComponent(tile.lastTag)}`,
                                   { cache: 'no-store', signal: abort.signal });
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
      if (staying())
        await sleep(1000);
    }
    if (tile.abort === abort)
      tile.abort = null;
    if (staying())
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

// A tile's facts from its camera's latest entry; written only while it is on the screen.
function render(tile) {
  const camera = tile.camera;
  if (!camera)
    return;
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

function show(cameras) {
  const named = new Set(cameras.map((camera) => camera.name));
  for (const tile of [...tiles.values()])
    if (!named.has(tile.name))  // a camera the hub no longer holds
      removeTile(tile);
  let added = false;
  for (const camera of cameras) {
    let tile = tiles.get(camera.name);
    if (!tile) {
      tile = makeTile(camera.name);
      added = true;
    }
    tile.camera = camera;
    if (shown.has(tile))
      render(tile);
  }
  if (added)  // in the order of the list, by name
    $('grid').append(...cameras.map((camera) => tiles.get(camera.name).element));
  cameraCount = cameras.length;
  onlineCount = cameras.filter((camera) => camera.online).length;
}

// The filter: a part of the name, in any case.
function filterText() { return $('filter').value.trim().toLowerCase(); }
function matches(name) { return name.toLowerCase().includes(filterText()); }

function applyFilter() {
  for (const tile of tiles.values())
    tile.element.hidden = !matches(tile.name);
  const text = $('filter').value.trim();
  history.replaceState(null, '', text ? `#name=${encodeURIComponent(text)}` : location.pathname);
  showStatus();
}

function showStatus() {
  let text = cameraCount ? `${cameraCount} cameras, ${onlineCount} online`
                         : 'No camera has published yet.';
  if (cameraCount && filterText()) {
    let matching = 0;
    for (const name of tiles.keys())
      matching += matches(name);
    text += `; ${matching} matching \u201c${$('filter').value.trim()}\u201d`;
  }
  $('status').textContent = text;
}

async function camerasLoop() {
  for (;;) {
    try {
      const response = await fetch('cameras', { cache: 'no-store' });
      show(await response.json());
      document.body.dataset.state = 'live';
      showStatus();
    } catch (error) {
      document.body.dataset.state = 'offline';
      $('status').textContent = 'The hub is not answering. Retrying\u2026';
    }
    await sleep(1000);
  }
}

async function start() {
  const asked = /^#name=(.*)$/.exec(location.hash);
  if (asked)
    $('filter').value = decodeURIComponent(asked[1]);
  $('filter').addEventListener('input', applyFilter);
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
