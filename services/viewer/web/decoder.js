// Loads the frame decoder (decoder.wasm or decoder-simd.wasm: the codec's decode path built to
// WebAssembly, without and with its vector instructions) and wraps its one entry point. The
// page, its decoding workers and the node test use this file.
//
//   const decoder = await OculetDecoder.load(wasmBytesOrModule);
//   const result = decoder.decode(frameBytes, width, height, rgba);
//   result.code: 0 = decoded (result.pixels: RGB8, or RGBA8 with rgba true, a copy of its own),
//   else the codec's FrameDecodeResult (see OculetDecoder.errors).
//   const view = decoder.decodeInPlace(frameBytes, width, height);
//   view.code as above; view.pixels: the RGBA8 picture where the decoder wrote it, a view of
//   its memory valid until the next call of either (what ImageData takes without a copy).
//
//   OculetDecoder.moduleName(): 'decoder-simd.wasm' where the engine has WebAssembly's vector
//   instructions, else 'decoder.wasm'; both decode to the same bytes.
(function (root) {
  'use strict';

  const errors = {
    1: 'picture size the codec cannot take',
    2: 'the frame does not decompress',
    3: 'the frame container is shorter than its streams',
    4: 'out of memory',
  };

  // The smallest module with a vector instruction: (func (result v128) v128.const 0 ... ).
  // An engine without them refuses to validate it.
  const simdProbe = new Uint8Array([
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,  // magic, version
    0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7b,        // type: () -> v128
    0x03, 0x02, 0x01, 0x00,                          // function 0 of type 0
    0x0a, 0x16, 0x01, 0x14, 0x00, 0xfd, 0x0c,        // code: v128.const
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x0b,                                            // end
  ]);

  function hasSimd() {
    try {
      return WebAssembly.validate(simdProbe);
    } catch (error) {
      return false;
    }
  }

  function moduleName() {
    return hasSimd() ? 'decoder-simd.wasm' : 'decoder.wasm';
  }

  async function load(wasm) {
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
    // Given a compiled module (as the page hands one to each worker) instantiate gives the
    // instance itself; given bytes, the module and the instance.
    const made = await WebAssembly.instantiate(wasm, imports);
    instance = made instanceof WebAssembly.Instance ? made : made.instance;
    const exports = instance.exports;
    exports._initialize();

    // Buffers kept from call to call, grown when a frame needs more: a stream of frames of
    // one size allocates once.
    const kept = { frame: 0, frameSize: 0, picture: 0, pictureSize: 0 };
    function buffer(which, size) {
      if (kept[which + 'Size'] < size) {
        exports.free(kept[which]);
        kept[which] = exports.malloc(size);
        kept[which + 'Size'] = kept[which] ? size : 0;
      }
      return kept[which];
    }

    // The picture in the module's memory: { code, at, size }.
    function run(frame, width, height, rgba) {
      const size = width * height * (rgba ? 4 : 3);
      if (!(width > 0 && height > 0 && size <= 0x7fffffff))
        return { code: 1 };
      const framePtr = buffer('frame', Math.max(frame.length, 1));
      const outPtr = buffer('picture', size);
      if (!framePtr || !outPtr)
        return { code: 4 };
      new Uint8Array(exports.memory.buffer, framePtr, frame.length).set(frame);
      const code = exports.oculet_decode(framePtr, frame.length, width, height, outPtr,
                                         rgba ? 1 : 0);
      return { code, at: outPtr, size };
    }

    function decode(frame, width, height, rgba) {
      const { code, at, size } = run(frame, width, height, rgba);
      if (code !== 0)
        return { code, pixels: null };
      // Read after the call: a memory growth inside it replaces the buffer.
      return { code, pixels: new Uint8ClampedArray(exports.memory.buffer.slice(at, at + size)) };
    }

    function decodeInPlace(frame, width, height) {
      const { code, at, size } = run(frame, width, height, true);
      if (code !== 0)
        return { code, pixels: null };
      return { code, pixels: new Uint8ClampedArray(exports.memory.buffer, at, size) };
    }
    return { decode, decodeInPlace };
  }

  const api = { load, errors, moduleName };
  if (typeof module !== 'undefined' && module.exports)
    module.exports = api;
  else
    root.OculetDecoder = api;
})(this);
