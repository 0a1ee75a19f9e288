// A 5,000-message Claude Code transcript (about 20 MB) on the session detail
// page of the real window: time from the start of the page load to the first
// messages on screen, and scrolling through it, driven through WebKitWebDriver.
// Usage: node bench/transcript_window.mjs <korvel-desktop> (needs a display;
// bench/run starts one with xvfb-run).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const binary = process.argv[2];
if (!binary || !fs.existsSync(binary)) {
  console.error('usage: transcript_window.mjs <korvel-desktop>');
  process.exit(2);
}
const RUNS = 8;
const here = path.dirname(fileURLToPath(import.meta.url));

const freePort = () =>
  new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });

async function waitFor(what, fn, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ''}`);
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-bench-home-'));
// The transcript the node benchmark parses, written where Claude Code's transcripts may be read.
const sessionId = '5e55a000-0000-4000-8000-000000005000';
const file = path.join(home, '.claude', 'bench', `${sessionId}.jsonl`);
fs.mkdirSync(path.dirname(file), { recursive: true });
const made = spawnSync('node', [path.join(here, '../ui/bench/transcripts.mjs')], {
  cwd: path.join(here, '../ui'),
  env: { ...process.env, BENCH_WRITE: file, BENCH_RUNS: '1' },
  encoding: 'utf8',
});
if (made.status !== 0 || !fs.existsSync(file)) throw new Error(`transcript not written: ${made.stderr}`);
const size = fs.statSync(file).size;

const port = await freePort();
const driver = spawn(process.env.KORVEL_WEBDRIVER || 'WebKitWebDriver', [`--port=${port}`], {
  env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), KORVEL_AUTOMATION: '1', NO_COLOR: '1' },
  stdio: ['ignore', 'ignore', 'inherit'],
});
const base = `http://127.0.0.1:${port}`;
let sid;
async function req(method, p, body) {
  const r = await fetch(base + p, { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  const j = await r.json();
  if (!r.ok) throw new Error(`${method} ${p}: ${JSON.stringify(j.value)}`);
  return j.value;
}
const exec = (script, args = []) => req('POST', `/session/${sid}/execute/sync`, { script, args });
const execAsync = (script, args = []) => req('POST', `/session/${sid}/execute/async`, { script, args });
const go = (url) => req('POST', `/session/${sid}/url`, { url });
const sql = async (statement, params = []) => {
  const r = await execAsync(
    `const [cmd, args, done] = arguments;
     window.webkit.messageHandlers.korvel.postMessage(JSON.stringify({ cmd, args })).then((r) => done(JSON.parse(r)), (e) => done({ ok: false, error: String(e) }));`,
    ['execute_sql', { sql: statement, params }],
  );
  if (!r.ok) throw new Error(r.error);
  return r.value;
};
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))];
const fmt = (xs) => `median ${median(xs).toFixed(0)} ms, p90 ${pct(xs, 90).toFixed(0)} ms, max ${Math.max(...xs).toFixed(0)} ms (n=${xs.length})`;

try {
  await waitFor('WebKitWebDriver', async () => (await fetch(`${base}/status`)).ok, 20000);
  sid = (await req('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: path.resolve(binary), args: [] } } } })).sessionId;
  // Slow frames must show in the figures, not end the run.
  await req('POST', `/session/${sid}/timeouts`, { script: 300000 });
  await waitFor('app', () => exec(`return !document.getElementById('loading-screen') && !!document.getElementById('app-root');`));
  await exec(`localStorage.setItem('korvel-onboarding-storage', arguments[0]);`, [
    JSON.stringify({ state: { hasCompletedTour: true, isTourRunning: false, currentStepIndex: 0 }, version: 0 }),
  ]);
  const end = Date.now() - 86_400_000;
  await sql(
    `INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size,
       session_start_time, session_end_time, duration_ms, created_at, uploaded_at)
     VALUES ('bench-row', 'claude-code', 'bench', ?, ?, ?, ?, ?, ?, 3600000, 1, 1)`,
    [sessionId, path.basename(file), file, size, end - 3_600_000, end],
  );
  console.log(`transcript: ${(size / 1024 / 1024).toFixed(1)} MiB`);

  // Page load of the detail page to its first message cards drawn.
  const cold = [];
  for (let i = 0; i < RUNS + 1; i++) {
    await go('korvel://localhost/');
    await waitFor('app', () => exec(`return !!document.getElementById('app-root') && !document.getElementById('loading-screen');`));
    await go(`korvel://localhost/sessions/${sessionId}`);
    const ms = await execAsync(`
      const [done] = arguments;
      const check = () => {
        if (document.querySelectorAll('[data-testid=message-card]').length >= 3) requestAnimationFrame(() => done(performance.now()));
        else setTimeout(check, 0);
      };
      check();`);
    if (i > 0) cold.push(ms); // the first load warms the web view's caches
  }
  console.log(`first screen (page load to messages): ${fmt(cold)}`);

  // Scrolling: 100 frames moving 600 px each.
  const frames = await execAsync(`
    const [done] = arguments;
    const m = document.querySelector('main');
    const gaps = [];
    let last = performance.now();
    let n = 0;
    const step = (t) => {
      gaps.push(t - last);
      last = t;
      m.scrollTop += 600;
      if (++n < 100) requestAnimationFrame(step);
      else done({ gaps, rendered: document.querySelectorAll('[data-testid=message-card]').length, top: m.scrollTop });
    };
    requestAnimationFrame(step);`);
  const g = frames.gaps.slice(1);
  console.log(
    `scrolling: frame gap median ${median(g).toFixed(1)} ms, p95 ${pct(g, 95).toFixed(1)} ms, max ${Math.max(...g).toFixed(1)} ms; ` +
      `${frames.rendered} message cards in the page after scrolling ${Math.round(frames.top)} px`,
  );
} finally {
  if (sid) await req('DELETE', `/session/${sid}`).catch(() => {});
  driver.kill('SIGTERM');
  fs.rmSync(home, { recursive: true, force: true });
}
