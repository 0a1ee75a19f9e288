// The window's end leaves the session database whole and alone: closed, or
// ended by SIGTERM (a session's logout, systemd, kill), it checkpoints and
// closes every connection to the file (the native store's and the page's
// own), so no write-ahead log or index stays beside it, and what was
// written, through the page's connection too, is in the file.
//
// Usage: window_exit.e2e.mjs <korvel-desktop>
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Driver, POST, expect, freePort, waitFor } from './harness.mjs';

const [binary] = process.argv.slice(2);
if (!binary || !fs.existsSync(binary)) {
  console.error('usage: window_exit.e2e.mjs <korvel-desktop>');
  process.exit(2);
}
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-e2e-exit-'));
const drivers = new Set();
process.on('exit', () => {
  for (const p of drivers) p.kill('SIGKILL');
});

// The window's own process, found by its binary and its HOME.
function windowPid(home) {
  const exe = fs.realpathSync(binary);
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) !== exe) continue;
      if (fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) return Number(pid);
    } catch {}
  }
  return null;
}
const alive = (pid) => {
  try {
    // A zombie has ended: its files are closed.
    return !/^\S+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};

const WAYS = {
  // The page closing its window (the driver's Close Window).
  close: async (d) => {
    await d.req('DELETE', d.s('/window')).catch(() => {});
  },
  sigterm: async (_d, pid) => process.kill(pid, 'SIGTERM'),
};

const results = [];
for (const [way, end] of Object.entries(WAYS)) {
  const home = path.join(root, way);
  const store = path.join(home, '.config', 'com.korvel.desktop', 'korvel.db');
  fs.mkdirSync(path.join(home, '.claude', 'projects'), { recursive: true });
  const env = { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
  const port = await freePort();
  const proc = spawn(process.env.KORVEL_WEBDRIVER || 'WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, KORVEL_AUTOMATION: '1', NO_COLOR: '1', ...env },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  drivers.add(proc);
  try {
    const d = new Driver(`http://127.0.0.1:${port}`);
    await waitFor('WebKitWebDriver', async () => (await fetch(`http://127.0.0.1:${port}/status`)).ok, 20000);
    await d.start(path.resolve(binary));
    const invoke = (cmd, args = {}) => d.execAsync(POST, [cmd, args]);
    await waitFor(`${way}: the store open`, async () => (await invoke('get_store_notice')).ok && fs.existsSync(store), 30000);
    // A row through the page's own connection and one through the store's
    // (metrics: the page may not add sessions): both connections have
    // written to the log.
    const page = await invoke('plugin:sql|execute', {
      db: 'sqlite:korvel.db',
      query: "INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at) VALUES ('by-page', 'by-page', 'claude-code', 0, 0)",
      values: [],
    });
    expect(page.ok, `${way}: the page's write ${JSON.stringify(page)}`);
    const native = await invoke('execute_sql', {
      sql: "INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at) VALUES ('by-store', 'by-store', 'claude-code', 0, 0)",
      params: [],
    });
    expect(native.ok, `${way}: the store's write ${JSON.stringify(native)}`);
    expect(fs.statSync(`${store}-wal`).size > 0, `${way}: the rows are in the log while the window runs`);

    const pid = windowPid(home);
    expect(pid, `${way}: the window's process`);
    await end(d, pid);
    await waitFor(`${way}: the window ended`, async () => !alive(pid), 30000);
    for (const suffix of ['-wal', '-shm'])
      expect(!fs.existsSync(store + suffix), `${way}: ${path.basename(store)}${suffix} stayed after the window ended`);
    // What was written is in the file itself, as a reader without the log sees it.
    const kept = fs.readFileSync(store).toString('latin1');
    for (const id of ['by-page', 'by-store']) expect(kept.includes(id), `${way}: ${id} is not in the file`);
    results.push({ way, ok: true });
    console.log(`PASS ${way}`);
  } catch (e) {
    results.push({ way, ok: false });
    console.log(`FAIL ${way}: ${e.stack ?? e}`);
  } finally {
    proc.kill('SIGTERM');
    await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
    drivers.delete(proc);
  }
}
fs.rmSync(root, { recursive: true, force: true });
const failed = results.filter((r) => !r.ok);
console.log(`${results.length - failed.length} passed, ${failed.length} failed`);
process.exit(failed.length ? 1 : 0);
