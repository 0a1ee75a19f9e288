// The shipped logo images, decoded from their bytes: a resampling that drops
// rows or columns shows as a mesh of see-through lines on every page.
import fs from 'node:fs';
import path from 'node:path';
import { inflateSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';

const PUBLIC = path.resolve(__dirname, '../../public');

/** The alpha of an 8-bit RGBA, non-interlaced PNG (the kind shipped here). */
function pngAlpha(file: string): { width: number; height: number; alpha: (x: number, y: number) => number } {
  const data = fs.readFileSync(file);
  expect(data.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))).toBe(true);
  let width = 0;
  let height = 0;
  const idat: Buffer[] = [];
  for (let pos = 8; pos < data.length; ) {
    const n = data.readUInt32BE(pos);
    const kind = data.toString('latin1', pos + 4, pos + 8);
    const body = data.subarray(pos + 8, pos + 8 + n);
    if (kind === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      expect({ depth: body[8], colour: body[9], interlace: body[12] }).toEqual({ depth: 8, colour: 6, interlace: 0 });
    } else if (kind === 'IDAT') idat.push(body);
    pos += 12 + n;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const px = new Uint8Array(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    expect(filter).toBeLessThanOrEqual(4);
    for (let i = 0; i < stride; i++) {
      const v = raw[y * (stride + 1) + 1 + i];
      const a = i >= 4 ? px[y * stride + i - 4] : 0;
      const b = y > 0 ? px[(y - 1) * stride + i] : 0;
      const c = i >= 4 && y > 0 ? px[(y - 1) * stride + i - 4] : 0;
      let pred = 0;
      if (filter === 1) pred = a;
      else if (filter === 2) pred = b;
      else if (filter === 3) pred = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      px[y * stride + i] = (v + pred) & 255;
    }
  }
  return { width, height, alpha: (x, y) => px[y * stride + x * 4 + 3] };
}

/** Rows and columns inside the mark's bounding box with no visible pixel at all. */
function seeThroughLines(file: string) {
  const { width, height, alpha } = pngAlpha(file);
  const rowSeen = (y: number) => Array.from({ length: width }, (_, x) => alpha(x, y)).some((a) => a > 0);
  const colSeen = (x: number) => Array.from({ length: height }, (_, y) => alpha(x, y)).some((a) => a > 0);
  const rows = Array.from({ length: height }, (_, y) => y).filter(rowSeen);
  const cols = Array.from({ length: width }, (_, x) => x).filter(colSeen);
  expect(rows.length).toBeGreaterThan(0);
  const inside = (seen: number[]) => {
    const out: number[] = [];
    for (let i = seen[0]; i <= seen[seen.length - 1]; i++) if (!seen.includes(i)) out.push(i);
    return out;
  };
  return { width, rows: inside(rows), cols: inside(cols) };
}

describe('the shipped logos', () => {
  it.each([
    ['logo-44-optimized.png', 44],
    ['logo-32-optimized.png', 32],
    ['logo-128.png', 128],
  ])('%s is %i px with no see-through row or column inside the mark', (name, size) => {
    const found = seeThroughLines(path.join(PUBLIC, name));
    expect(found).toEqual({ width: size, rows: [], cols: [] });
  });
});
