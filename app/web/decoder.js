// Loads the frame decoder (decoder.wasm, the codec's decode path built to WebAssembly) and
// wraps its one entry point. The page and the node test both use this file.
//
//   const decoder = await OculetDecoder.load(wasmBytes);
//   const result = decoder.decode(frameBytes, width, height, rgba);
//   result.code: 0 = decoded (result.pixels: RGB8, or RGBA8 with rgba true), else the codec's
//   FrameDecodeResult (see OculetDecoder.errors).
(function (root) {
  'use strict';

  const errors = {
    1: 'picture size the codec cannot take',
    2: 'the frame does not decompress',
    3: 'the frame container is shorter than its streams',
    4: 'out of memory',
  };

  async function load(wasmBytes) {
    // The C library inside links only its exit (called on a failed assertion) and its
    // monotonic clock (the decoder times its stages, as the program does); a growth of the
    // memory is announced too, and needs nothing here since every read takes the buffer
    // afresh.
    let instance = null;
    const imports = {
      env: { emscripten_notify_memory_growth: () => {} },
      wasi_snapshot_preview1: {
        proc_exit: (code) => { throw new Error('decoder exited with status ' + code); },
        // The time in nanoseconds, a 64-bit number written at the address given; 0: success.
        clock_time_get: (clock, precision, at) => {
          const nanoseconds = BigInt(Math.round(performance.now() * 1e6));
          new DataView(instance.exports.memory.buffer).setBigUint64(at, nanoseconds, true);
          return 0;
        },
      },
    };
    ({ instance } = await WebAssembly.instantiate(wasmBytes, imports));
    const exports = instance.exports;
    exports._initialize();

    function decode(frame, width, height, rgba) {
      const pixelBytes = width * height * (rgba ? 4 : 3);
      if (!(width > 0 && height > 0 && pixelBytes <= 0x7fffffff))
        return { code: 1, pixels: null };
      const framePtr = exports.malloc(Math.max(frame.length, 1));
      const outPtr = exports.malloc(pixelBytes);
      try {
        if (!framePtr || !outPtr)
          return { code: 4, pixels: null };
        new Uint8Array(exports.memory.buffer, framePtr, frame.length).set(frame);
        const code = exports.oculet_decode(framePtr, frame.length, width, height, outPtr,
                                           rgba ? 1 : 0);
        if (code !== 0)
          return { code, pixels: null };
        // Read after the call: a memory growth inside it replaces the buffer.
        const pixels = new Uint8ClampedArray(pixelBytes);
        pixels.set(new Uint8Array(exports.memory.buffer, outPtr, pixelBytes));
        return { code, pixels };
      } finally {
        exports.free(outPtr);
        exports.free(framePtr);
      }
    }
    return { decode };
  }

  const api = { load, errors };
  if (typeof module !== 'undefined' && module.exports)
    module.exports = api;
  else
    root.OculetDecoder = api;
})(this);
