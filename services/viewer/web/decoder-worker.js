'use strict';
// One of the page's decoding workers (page.js starts one or more). It gets the compiled
// decoder once, then frames; each is decoded into the module's memory, wrapped there as an
// ImageData without a copy and turned into an ImageBitmap (the one copy: the bitmap must
// outlive the next decode), which goes back to the page transferred, not copied.
//
//   in:  { module }                                     the compiled decoder.wasm or -simd
//        { number, width, height, captured, bytes }     a frame (bytes transferred)
//   out: { ready: true } | { failed: message }          after the module
//        { number, captured, decodeMs, bitmap }          a picture (bitmap transferred)
//        { number, captured, decodeMs, code }            a frame the decoder refused

importScripts('decoder.js');

let decoder = null;

self.onmessage = async (event) => {
  const message = event.data;
  if (message.module) {
    try {
      decoder = await OculetDecoder.load(message.module);
      self.postMessage({ ready: true });
    } catch (error) {
      self.postMessage({ failed: error.message });
    }
    return;
  }
  const { number, width, height, captured, bytes } = message;
  const started = performance.now();
  const result = decoder.decodeInPlace(new Uint8Array(bytes), width, height);
  const decodeMs = performance.now() - started;
  if (result.code !== 0) {
    self.postMessage({ number, captured, decodeMs, code: result.code });
    return;
  }
  const bitmap = await createImageBitmap(new ImageData(result.pixels, width, height));
  self.postMessage({ number, captured, decodeMs, bitmap }, [bitmap]);
};
