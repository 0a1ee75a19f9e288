// What the window test and the window benchmarks share: waiting on a
// condition, a free loopback port for WebKitWebDriver, and rows the page's
// SQL may not write.
import { spawnSync } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';

/** Asks `fn` every `everyMs` until it gives a truthy value; fails after `timeoutMs` with the last error. */
export async function waitFor(what, fn, timeoutMs = 30000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, everyMs));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ''}`);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

const literal = (v) => (v === null || v === undefined ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replaceAll("'", "''")}'`);

/**
 * Runs one statement on the session store below `home` from a connection of
 * its own, as the recorder writes: the page may not add session rows. Each
 * `?` (none inside the statement's own literals) takes the next parameter.
 */
export function seedStore(home, statement, params = []) {
  let i = 0;
  const text = statement.replace(/\?/g, () => literal(params[i++]));
  const file = path.join(home, '.config', 'com.korvel.desktop', 'korvel.db');
  const r = spawnSync('sqlite3', ['-bail', '-cmd', '.timeout 20000', file], { input: `${text};\n`, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr || r.error}`);
}
