// geotiff_read.mjs - reads the TIFF files a test wrote through geotiff.js, an independent reader,
// and compares every image with the rows the library read from the same file.
//
// node geotiff_read.mjs MODULE_DIR CASES.json
// MODULE_DIR holds node_modules/geotiff; CASES.json lists the files:
//   [{"file": "a.tif", "images": [{"width", "height", "samples", "bits", "planar",
//     "tolerance", "raw": "a.0.raw"}]}]
// "raw" holds the library's rows, plane after plane for planar images, 16-bit samples in
// little-endian order; "tolerance" is the largest difference allowed per sample (lossy codecs,
// whose decoders may round differently). Prints one line per file; exits 1 on any difference.
import { readFileSync } from 'fs';
import { createRequire } from 'module';
import { dirname, join } from 'path';
import { pathToFileURL } from 'url';

const [moduleDir, casesPath] = process.argv.slice(2);
const found = createRequire(join(moduleDir, 'package.json')).resolve('geotiff');
const { fromArrayBuffer } = await import(pathToFileURL(found).href);

function arrayBufferOf(path) {
  const b = readFileSync(path);
  return b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength);
}

async function check(entry, folder) {
  const tiff = await fromArrayBuffer(arrayBufferOf(join(folder, entry.file)));
  if (!tiff.bigTiff) return 'not read as a BigTIFF file';
  const count = await tiff.getImageCount();
  if (count !== entry.images.length) return `${count} images, expected ${entry.images.length}`;
  for (let i = 0; i < count; i++) {
    const want = entry.images[i];
    const image = await tiff.getImage(i);
    if (image.getWidth() !== want.width || image.getHeight() !== want.height ||
        image.getSamplesPerPixel() !== want.samples)
      return `image ${i} is ${image.getWidth()} x ${image.getHeight()} x ` +
             `${image.getSamplesPerPixel()}`;
    let values;
    if (want.planar) {
      const planes = await image.readRasters();
      values = [];
      for (const plane of planes) values.push(...plane);
    } else {
      values = await image.readRasters({ interleave: true });
    }
    const raw = readFileSync(join(folder, want.raw));
    const n = want.bits === 16 ? raw.length / 2 : raw.length;
    if (values.length !== n) return `image ${i}: ${values.length} samples, expected ${n}`;
    for (let k = 0; k < n; k++) {
      const expected = want.bits === 16 ? raw.readUInt16LE(2 * k) : raw[k];
      if (Math.abs(values[k] - expected) > want.tolerance)
        return `image ${i}: sample ${k} is ${values[k]}, expected ${expected}`;
    }
  }
  return null;
}

const cases = JSON.parse(readFileSync(casesPath, 'utf8'));
let failed = false;
for (const entry of cases) {
  let problem;
  try {
    problem = await check(entry, dirname(casesPath));
  } catch (e) {
    problem = `geotiff.js failed: ${e.message}`;
  }
  console.log(problem === null ? `ok ${entry.file}` : `FAIL ${entry.file}: ${problem}`);
  failed ||= problem !== null;
}
process.exit(failed ? 1 : 0);
