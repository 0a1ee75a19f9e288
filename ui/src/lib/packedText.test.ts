import { gzipSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import { unpackText } from './packedText';

describe('unpackText', () => {
  it('gives back the text the native side packed, past what one chunk holds', async () => {
    const text = Array.from({ length: 20000 }, (_, i) => JSON.stringify({ n: i, t: 'héllo ✓ 𝄞' })).join('\n') + '\n';
    const packed = gzipSync(Buffer.from(text, 'utf8'), { level: 1 }).toString('base64');
    expect(packed.length).toBeLessThan(text.length / 4);
    await expect(unpackText(packed)).resolves.toBe(text);
    await expect(unpackText(gzipSync(Buffer.alloc(0)).toString('base64'))).resolves.toBe('');
  });

  it('rejects what is not a gzip stream', async () => {
    await expect(unpackText(Buffer.from('plain text, not packed').toString('base64'))).rejects.toThrow();
    const cut = gzipSync(Buffer.from('x'.repeat(100000)));
    await expect(unpackText(cut.subarray(0, cut.length - 8).toString('base64'))).rejects.toThrow();
  });
});
