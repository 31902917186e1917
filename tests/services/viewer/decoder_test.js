// The page's WebAssembly decoders against this build's codec: every case that
// decoder_fixtures writes must come out of decoder.wasm and of decoder-simd.wasm with the same
// RGB bytes (and, in the RGBA forms the page draws, a copy and a view of the module's memory,
// the same bytes with opaque alpha), or with the same error code. And the loader picks the
// vector module where the engine validates vector code, the other one where it does not.
//
//   node decoder_test.js FIXTURE_PROGRAM DECODER_JS DECODER_WASM DECODER_SIMD_WASM
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

async function main() {
  const [fixtureProgram, decoderJs, ...modules] = process.argv.slice(2);
  if (modules.length !== 2) {
    console.error('usage: node decoder_test.js FIXTURE_PROGRAM DECODER_JS DECODER_WASM ' +
                  'DECODER_SIMD_WASM');
    process.exit(2);
  }
  const OculetDecoder = require(path.resolve(decoderJs));
  const failures = [];

  // This node has the vector instructions; an engine without them refuses the probe.
  if (OculetDecoder.moduleName() !== 'decoder-simd.wasm')
    failures.push(`picked ${OculetDecoder.moduleName()} on an engine with vector instructions`);
  const validate = WebAssembly.validate;
  WebAssembly.validate = () => false;
  if (OculetDecoder.moduleName() !== 'decoder.wasm')
    failures.push(`picked ${OculetDecoder.moduleName()} on an engine without them`);
  WebAssembly.validate = validate;

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'oculet-decoder-'));
  try {
    childProcess.execFileSync(fixtureProgram, [dir], { stdio: ['ignore', 'ignore', 'inherit'] });
    const cases = JSON.parse(fs.readFileSync(path.join(dir, 'cases.json'), 'utf8'));
    for (const wasmPath of modules) {
      const name = path.basename(wasmPath);
      const wasm = fs.readFileSync(wasmPath);
      // Loaded from a compiled module, as the page's workers load it.
      let decoder = await OculetDecoder.load(await WebAssembly.compile(wasm));
      for (const c of cases) {
        const frame = fs.readFileSync(path.join(dir, c.frame));
        const expected = c.rgb ? fs.readFileSync(path.join(dir, c.rgb)) : null;
        try {
          const rgb = decoder.decode(frame, c.width, c.height, false);
          const rgba = decoder.decode(frame, c.width, c.height, true);
          const view = decoder.decodeInPlace(frame, c.width, c.height);
          const problem = compare(c, expected, rgb, rgba, view);
          if (problem)
            failures.push(`${name} ${c.name} (${c.width}x${c.height}): ${problem}`);
        } catch (error) {
          failures.push(`${name} ${c.name} (${c.width}x${c.height}): the decoder failed: ` +
                        error.message);
          decoder = await OculetDecoder.load(wasm);  // a trapped instance is not to be trusted
        }
      }
    }
    const good = cases.filter((c) => c.code === 0).length;
    console.log(`${cases.length} frames (${good} pictures, ${cases.length - good} errors) ` +
                `through ${modules.length} modules, ${failures.length} mismatches`);
    for (const f of failures)
      console.log('MISMATCH ' + f);
    if (cases.length === 0 || failures.length > 0)
      process.exitCode = 1;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function compare(c, expected, rgb, rgba, view) {
  for (const [form, result] of [['RGB', rgb], ['RGBA', rgba], ['in-place RGBA', view]]) {
    if (result.code !== c.code)
      return `${form} code ${result.code}, this build says ${c.code}`;
    if (c.code !== 0 && result.pixels !== null)
      return `${form}: an error code with pixels`;
  }
  if (c.code !== 0)
    return '';
  if (rgb.pixels.length !== expected.length)
    return `${rgb.pixels.length} RGB bytes, expected ${expected.length}`;
  for (let i = 0; i < expected.length; ++i)
    if (rgb.pixels[i] !== expected[i])
      return `RGB byte ${i} (pixel ${Math.floor(i / 3)}) is ${rgb.pixels[i]}, expected ${expected[i]}`;
  for (const [form, pixels] of [['RGBA', rgba.pixels], ['in-place RGBA', view.pixels]]) {
    if (pixels.length !== expected.length / 3 * 4)
      return `${pixels.length} ${form} bytes, expected ${expected.length / 3 * 4}`;
    for (let p = 0; p < expected.length / 3; ++p)
      for (let k = 0; k < 4; ++k) {
        const want = k === 3 ? 255 : expected[3 * p + k];
        if (pixels[4 * p + k] !== want)
          return `${form} byte ${4 * p + k} is ${pixels[4 * p + k]}, expected ${want}`;
      }
  }
  return '';
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
