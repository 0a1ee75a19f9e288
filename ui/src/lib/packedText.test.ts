import { gzipSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import { unpackText } from './packedText';

const pack = (text: string) => gzipSync(Buffer.from(text, 'utf8'), { level: 1 }).toString('base64');

describe('unpackText', () => {
  it('gives back the text the native side packed, past what one chunk holds', async () => {
    const text = Array.from({ length: 20000 }, (_, i) => JSON.stringify({ n: i, t: 'héllo ✓ 𝄞' })).join('\n') + '\n';
    const packed = pack(text);
    expect(packed.length).toBeLessThan(text.length / 4);
    await expect(unpackText(packed)).resolves.toBe(text);
    await expect(unpackText(gzipSync(Buffer.alloc(0)).toString('base64'))).resolves.toBe('');
  });

  // The buffer kept from one session to the next never lends a session another's bytes.
  it('gives each text its own bytes whatever came before it or beside it', async () => {
    const text = (n: number, c: string) => Array.from({ length: n }, (_, i) => `{"n":${i},"t":"${c}"}`).join('\n');
    const big = text(200_000, 'é'); // past the first buffer: it grows
    const small = text(3, 'x');
    const mid = text(40_000, '✓');
    const huge = `${'y'.repeat(9 << 20)}\n`; // past the buffer kept
    for (const t of [big, small, huge, mid, small]) expect((await unpackText(pack(t))) === t).toBe(true);
    // At once, as the page's own fallback may ask.
    await expect(Promise.all([big, small, mid].map((t) => unpackText(pack(t))))).resolves.toEqual([big, small, mid]);
    // A trailer that lies about the size changes nothing.
    const lying = gzipSync(Buffer.from(mid, 'utf8'));
    lying.writeUInt32LE(7, lying.length - 4);
    await expect(unpackText(lying.toString('base64'))).rejects.toThrow();
    await expect(unpackText(pack(mid))).resolves.toBe(mid);
  });

  it('rejects what is not a gzip stream', async () => {
    await expect(unpackText(Buffer.from('plain text, not packed').toString('base64'))).rejects.toThrow();
    const cut = gzipSync(Buffer.from('x'.repeat(100000)));
    await expect(unpackText(cut.subarray(0, cut.length - 8).toString('base64'))).rejects.toThrow();
  });
});
