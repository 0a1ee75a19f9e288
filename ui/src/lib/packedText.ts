// A transcript's packed form: the text gzipped, then Base64 (what
// get_session_content answers when asked for the encoding "gzip-base64").
// It is a seventh or less of the text, so the bridge, the page's thread and
// the copy to a worker all move that much less; it is unpacked where the
// text is used, in the browser's own decompressor.

export const PACKED_ENCODING = 'gzip-base64';

/** Whether this host can unpack (the window can; a host without DecompressionStream asks for the text). */
export const canUnpack = (): boolean => typeof DecompressionStream === 'function' && typeof Response === 'function';

function base64Bytes(text: string): Uint8Array<ArrayBuffer> {
  const from = (Uint8Array as unknown as { fromBase64?: (s: string) => Uint8Array<ArrayBuffer> }).fromBase64;
  if (from) return from(text);
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// The unpacked bytes of one session go into this buffer, kept for the next:
// a fresh one per session (and the decompressor's pieces joined into yet
// another) cost an import more in page faults and unmapping than in
// unpacking. Only one unpack holds it at a time; one for a big transcript
// is not kept, as the worker lives as long as the window.
let scratch: Uint8Array<ArrayBuffer> | undefined;
const KEEP_SCRATCH_BYTES = 8 << 20;
const MIN_SCRATCH_BYTES = 1 << 20;
const decoder = new TextDecoder();

/** The length gzip's trailer gives (modulo 2^32): a hint, not trusted past what deflate can give. */
function sizeHint(packed: Uint8Array): number {
  const n = packed.length;
  if (n < 18) return 0;
  const size = (packed[n - 4] | (packed[n - 3] << 8) | (packed[n - 2] << 16) | (packed[n - 1] << 24)) >>> 0;
  return Math.min(size, 1032 * n);
}

function buffer(atLeast: number, held: Uint8Array<ArrayBuffer> | undefined): Uint8Array<ArrayBuffer> {
  if (held && held.length >= atLeast) return held;
  return new Uint8Array(Math.max(MIN_SCRATCH_BYTES, atLeast, held ? 2 * held.length : 0));
}

/** Gives a buffer back for the next unpack; of two, the larger stays. */
function keep(b: Uint8Array<ArrayBuffer>): void {
  if (b.length <= KEEP_SCRATCH_BYTES && (!scratch || scratch.length < b.length)) scratch = b;
}

/** The text of a packed answer; rejects on a malformed one. */
export async function unpackText(packed: string): Promise<string> {
  const bytes = base64Bytes(packed);
  const body = new Response(bytes).body;
  if (!body) throw new Error('Packed content could not be read');
  const reader = body.pipeThrough(new DecompressionStream('gzip')).getReader();
  let out = buffer(sizeHint(bytes), scratch);
  scratch = undefined;
  let n = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (n + value.length > out.length) {
        const grown = buffer(Math.max(n + value.length, 2 * out.length), undefined);
        grown.set(out.subarray(0, n));
        out = grown;
      }
      out.set(value, n);
      n += value.length;
    }
    return decoder.decode(out.subarray(0, n));
  } finally {
    keep(out);
  }
}
