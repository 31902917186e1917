// The page's WebAssembly decoder against this build's codec: every case that
// decoder_fixtures writes must come out of decoder.wasm with the same RGB bytes (and, in the
// RGBA form the page draws, the same bytes with opaque alpha), or with the same error code.
//
//   node decoder_test.js FIXTURE_PROGRAM DECODER_WASM DECODER_JS
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

async function main() {
  const [fixtureProgram, wasmPath, decoderJs] = process.argv.slice(2);
  if (!decoderJs) {
    console.error('usage: node decoder_test.js FIXTURE_PROGRAM DECODER_WASM DECODER_JS');
    process.exit(2);
  }
  const OculetDecoder = require(path.resolve(decoderJs));
  const wasm = fs.readFileSync(wasmPath);

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'oculet-decoder-'));
  try {
    childProcess.execFileSync(fixtureProgram, [dir], { stdio: ['ignore', 'ignore', 'inherit'] });
    const cases = JSON.parse(fs.readFileSync(path.join(dir, 'cases.json'), 'utf8'));
    let decoder = await OculetDecoder.load(wasm);
    const failures = [];
    for (const c of cases) {
      const frame = fs.readFileSync(path.join(dir, c.frame));
      const expected = c.rgb ? fs.readFileSync(path.join(dir, c.rgb)) : null;
      try {
        const rgb = decoder.decode(frame, c.width, c.height, false);
        const rgba = decoder.decode(frame, c.width, c.height, true);
        const problem = compare(c, expected, rgb, rgba);
        if (problem)
          failures.push(`${c.name} (${c.width}x${c.height}): ${problem}`);
      } catch (error) {
        failures.push(`${c.name} (${c.width}x${c.height}): the decoder failed: ${error.message}`);
        decoder = await OculetDecoder.load(wasm);  // a trapped instance is not to be trusted
      }
    }
    const good = cases.filter((c) => c.code === 0).length;
    console.log(`${cases.length} frames (${good} pictures, ${cases.length - good} errors), ` +
                `${failures.length} mismatches`);
    for (const f of failures)
      console.log('MISMATCH ' + f);
    if (cases.length === 0 || failures.length > 0)
      process.exitCode = 1;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function compare(c, expected, rgb, rgba) {
  if (rgb.code !== c.code)
    return `code ${rgb.code}, this build says ${c.code}`;
  if (rgba.code !== c.code)
    return `RGBA code ${rgba.code}, this build says ${c.code}`;
  if (c.code !== 0)
    return rgb.pixels === null ? '' : 'an error code with pixels';
  if (rgb.pixels.length !== expected.length)
    return `${rgb.pixels.length} RGB bytes, expected ${expected.length}`;
  for (let i = 0; i < expected.length; ++i)
    if (rgb.pixels[i] !== expected[i])
      return `RGB byte ${i} (pixel ${Math.floor(i / 3)}) is ${rgb.pixels[i]}, expected ${expected[i]}`;
  for (let p = 0; p < expected.length / 3; ++p)
    for (let k = 0; k < 4; ++k) {
      const want = k === 3 ? 255 : expected[3 * p + k];
      if (rgba.pixels[4 * p + k] !== want)
        return `RGBA byte ${4 * p + k} is ${rgba.pixels[4 * p + k]}, expected ${want}`;
    }
  return '';
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
