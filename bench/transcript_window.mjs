// A 5,000-message Claude Code transcript (about 20 MB) on the session detail
// page of the real window: time from the start of the page load to the first
// messages on screen, and scrolling through it, driven through WebKitWebDriver.
// The floor, in the same rounds: a page load of a document with nothing to do.
// Usage: node bench/transcript_window.mjs [--busy] <korvel-desktop> (needs a
// display; bench/run starts one with xvfb-run). --busy runs four CPU-bound
// processes beside it.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { binaryArgument, busyLoad, fmt, makeHome, measureScroll, pageLoadFloor, pct, sampleAnon, startWindow, waitFor } from './window_driver.mjs';
import { seedStore } from '../tests/e2e/wait.mjs';

const binary = binaryArgument('transcript_window.mjs');
const RUNS = 8;
const here = path.dirname(fileURLToPath(import.meta.url));

const home = makeHome();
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

const busy = busyLoad();
const w = await startWindow(binary, home);
const { exec, execAsync, go } = w;

try {
  const end = Date.now() - 86_400_000;
  seedStore(
    home,
    `INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size,
       session_start_time, session_end_time, duration_ms, created_at, uploaded_at)
     VALUES ('bench-row', 'claude-code', 'bench', ?, ?, ?, ?, ?, ?, 3600000, 1, 1)`,
    [sessionId, path.basename(file), file, size, end - 3_600_000, end],
  );
  console.log(`transcript: ${(size / 1024 / 1024).toFixed(1)} MiB`);

  // Page load of the detail page to the first frame drawn with message cards
  // (from a long transcript's first lines), and to the first frame with the
  // whole transcript in. Mutations are watched: a polling loop would be held
  // up by the page's own work and report late.
  const first = [];
  const whole = [];
  const floor = [];
  // Anonymous memory of both processes: on the Dashboard before the first
  // open (their floor), at its highest while the transcript is opened again
  // and again, and on the Dashboard 30 s after it was last closed.
  await go('korvel://localhost/');
  await waitFor('app', () => exec(`return !!document.getElementById('app-root') && !document.getElementById('loading-screen');`));
  await new Promise((r) => setTimeout(r, 3000));
  const memory = sampleAnon(home);
  const before = memory.now();
  for (let i = 0; i < RUNS + 1; i++) {
    const blank = await pageLoadFloor(w);
    if (i > 0) floor.push(blank);
    await go('korvel://localhost/');
    await waitFor('app', () => exec(`return !!document.getElementById('app-root') && !document.getElementById('loading-screen');`));
    await go(`korvel://localhost/sessions/${sessionId}`);
    const t = await execAsync(`
      const [done] = arguments;
      const out = {};
      const cards = () => document.querySelectorAll('[data-testid=message-card]').length >= 3;
      const partial = () => !!document.querySelector('[data-testid=transcript-preview-note]');
      const frame = (key) => {
        out[key] = null;
        requestAnimationFrame(() => {
          out[key] = performance.now();
          if (out.whole) {
            seen.disconnect();
            done(out);
          }
        });
      };
      const check = () => {
        if (!cards()) return;
        if (!('first' in out)) frame('first');
        if (!partial() && !('whole' in out)) frame('whole');
      };
      const seen = new MutationObserver(check);
      seen.observe(document.body, { childList: true, subtree: true });
      check();`);
    if (i > 0) {
      // the first load warms the web view's caches
      first.push(t.first);
      whole.push(t.whole);
    }
  }
  const peak = memory.stop();
  await go('korvel://localhost/');
  await new Promise((r) => setTimeout(r, 30_000));
  const after = memory.now();
  const mem = (k) => `${before[k].toFixed(0)} -> peak ${peak[k].toFixed(0)} -> ${after[k].toFixed(0)} MiB 30 s after (${(after[k] - before[k]).toFixed(0)} over)`;
  console.log(`anonymous memory, korvel-desktop: ${mem('main')}; web process: ${mem('web')}`);
  console.log(`first screen (page load to messages drawn): ${fmt(first)}`);
  console.log(`whole transcript (page load to all messages in): ${fmt(whole)}`);
  console.log(`floor (page load to first frame of an image): ${fmt(floor)}`);
  console.log(
    `summary: whole transcript ${pct(whole, 90).toFixed(0)} ms p90 (goal 1000 ms; floor ${pct(floor, 90).toFixed(0)} ms p90), ` +
      `first screen ${pct(first, 90).toFixed(0)} ms p90`,
  );

  // Scrolling: 100 frames moving 600 px each.
  console.log(`scrolling: ${await measureScroll(w, '[data-testid=message-card]', 100)}`);
} finally {
  await w.close();
  busy.stop();
}
