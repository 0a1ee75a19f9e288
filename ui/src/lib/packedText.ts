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

/** The text of a packed answer; rejects on a malformed one. */
export async function unpackText(packed: string): Promise<string> {
  const body = new Response(base64Bytes(packed)).body;
  if (!body) throw new Error('Packed content could not be read');
  return new Response(body.pipeThrough(new DecompressionStream('gzip'))).text();
}
