import { describe, expect, it } from 'vitest';
import { uploadFailureText } from './errors';

describe('upload failures in a person\'s words', () => {
  it.each([
    [
      'Hash check failed with status 500 Internal Server Error: {"error":"internal","detail":"db down"}',
      'The server had an error while checking whether the session was already uploaded (500 Internal Server Error). It said: "db down".',
    ],
    [
      'Upload v2 failed with status 413 Payload Too Large: {"message":"too big"}',
      'The server refused the request while uploading the session (413 Payload Too Large). It said: "too big".',
    ],
    [
      'Session metadata upload failed (metrics-only mode) with status 502 Bad Gateway: <html>proxy</html>',
      'The server had an error while uploading the session details (502 Bad Gateway).',
    ],
    ['Session metrics upload failed with status 401 Unauthorized: ', 'The server refused the request while uploading the session metrics (401 Unauthorized).'],
    ['No API key configured', 'No API key configured'],
    [
      'Failed to parse hash check response: missing field `needsUpload`',
      "The server's answer while checking whether the session was already uploaded could not be read. The details are in the upload queue's log.",
    ],
    [
      'Failed to parse hash check response: `needsUpload` is a string, expected a boolean',
      "The server's answer while checking whether the session was already uploaded could not be read. The details are in the upload queue's log.",
    ],
  ])('%s', (raw, text) => {
    expect(uploadFailureText(raw)).toBe(text);
  });
});
