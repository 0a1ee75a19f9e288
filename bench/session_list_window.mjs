// The session list in the real window with 10,000 recorded sessions: the
// first screen, filter changes and scrolling, driven through WebKitWebDriver.
// Usage: node bench/session_list_window.mjs <korvel-desktop> (needs a display;
// bench/run starts one with xvfb-run).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const binary = process.argv[2];
if (!binary || !fs.existsSync(binary)) {
  console.error('usage: session_list_window.mjs <korvel-desktop>');
  process.exit(2);
}
const SESSIONS = 10_000;
const COLD_RUNS = 10;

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
  await waitFor('app', () => exec(`return !document.getElementById('loading-screen') && !!document.getElementById('app-root');`));
  await exec(`localStorage.setItem('korvel-onboarding-storage', arguments[0]);`, [
    JSON.stringify({ state: { hasCompletedTour: true, isTourRunning: false, currentStepIndex: 0 }, version: 0 }),
  ]);

  // 10,000 sessions over five providers and twenty projects, each with a metrics row.
  const now = Date.now();
  await sql(`WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19)
    INSERT INTO projects (id, name, cwd, type, created_at, updated_at) SELECT 'p' || i, 'project-' || i, '/work/p' || i, 'generic', 1, 1 FROM n`);
  const t0 = Date.now();
  await sql(`WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${SESSIONS - 1})
    INSERT INTO agent_sessions (id, provider, project_name, project_id, session_id, file_name, file_path, file_size,
      session_start_time, session_end_time, duration_ms, created_at, uploaded_at, processing_status, core_metrics_status,
      ai_model_summary, ai_model_quality_score, git_branch, first_commit_hash, latest_commit_hash, cwd)
    SELECT 'r' || i,
      CASE i % 5 WHEN 0 THEN 'claude-code' WHEN 1 THEN 'codex' WHEN 2 THEN 'github-copilot' WHEN 3 THEN 'gemini-code' ELSE 'opencode' END,
      'project-' || (i % 20), 'p' || (i % 20), 's-' || i, 's-' || i || '.jsonl', '/nowhere/s-' || i || '.jsonl', 1000 + i * 37,
      ? - i * 90000 - 1800000, ? - i * 90000, 1800000, 1, 1, CASE WHEN i % 3 = 0 THEN 'completed' ELSE 'pending' END, 'completed',
      CASE WHEN i % 3 = 0 THEN 'A summary of session ' || i || ' that says what the assistant did and how it went.' END,
      CASE WHEN i % 3 = 0 THEN 50 + i % 50 END, 'main', printf('%040x', i), printf('%040x', i + 1), '/work/p' || (i % 20)
    FROM n`, [now - 600_000, now - 600_000]);
  await sql(`INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at, response_latency_ms, task_completion_time_ms,
      read_write_ratio, input_clarity_score, task_success_rate, iteration_count, error_count, fatal_errors)
    SELECT 'm' || s.id, s.session_id, s.provider, 1, 1, 900, 60000, 2.5, 70, 90, 2, 1, 0 FROM agent_sessions s`);
  console.log(`seeded ${SESSIONS} sessions with metrics in ${Date.now() - t0} ms`);

  // First screen: the window loads /sessions afresh; time from the start of
  // the page load to the first rows on screen.
  const cold = [];
  for (let i = 0; i < COLD_RUNS + 1; i++) {
    await go('korvel://localhost/');
    await waitFor('app', () => exec(`return !!document.getElementById('app-root') && !document.getElementById('loading-screen');`));
    await exec(`localStorage.removeItem('sessions.providerFilter'); localStorage.removeItem('sessions.dateFilter'); localStorage.removeItem('sessions.activeFilter');`);
    await go('korvel://localhost/sessions');
    const ms = await execAsync(`
      const [done] = arguments;
      const check = () => {
        const page = document.querySelector('[data-testid=sessions-page]');
        if (page && page.dataset.state === 'ready' && document.querySelector('[data-testid=session-card]'))
          requestAnimationFrame(() => done(performance.now()));
        else setTimeout(check, 0);
      };
      check();`);
    if (i > 0) cold.push(ms); // the first load warms the web view's caches
  }
  const countText = await exec(`return document.querySelector('[data-testid=session-count]').textContent;`);
  if (countText !== `${SESSIONS} sessions found`) throw new Error(`unexpected count: ${countText}`);
  console.log(`first screen (page load to rows): ${fmt(cold)}`);

  // In-app: from the dashboard to the session list, the list's data read afresh.
  const nav = [];
  for (let i = 0; i < COLD_RUNS; i++) {
    await go('korvel://localhost/');
    await waitFor('dashboard', () => exec(`return !!document.querySelector('nav') && !document.getElementById('loading-screen');`));
    await new Promise((r) => setTimeout(r, 300));
    const ms = await execAsync(`
      const [done] = arguments;
      const btn = [...document.querySelectorAll('nav button')].find((b) => b.textContent.trim() === 'Sessions');
      const t0 = performance.now();
      btn.click();
      const check = () => {
        const page = document.querySelector('[data-testid=sessions-page]');
        if (page && page.dataset.state === 'ready' && document.querySelector('[data-testid=session-card]'))
          requestAnimationFrame(() => done(performance.now() - t0));
        else setTimeout(check, 0);
      };
      check();`);
    nav.push(ms);
  }
  console.log(`first screen (sidebar click to rows): ${fmt(nav)}`);

  // Filter changes: every provider under every date option, each a new query.
  const changes = [];
  for (const date of ['all', 'last24hrs', 'today', 'this-week', 'last-week', 'yesterday']) {
    for (const provider of ['claude-code', 'codex', 'github-copilot', 'gemini-code', 'opencode', 'all']) {
      for (const [label, value] of [['Date filter', date], ['Provider filter', provider]]) {
        const current = await exec(`return document.querySelector('select[aria-label="${label}"]').value;`);
        if (current === value) continue;
        const ms = await execAsync(
          `const [label, value, done] = arguments;
           const page = () => document.querySelector('[data-testid=sessions-page]');
           const before = page().dataset.filter;
           const sel = document.querySelector('select[aria-label="' + label + '"]');
           const setter = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
           const t0 = performance.now();
           setter.call(sel, value);
           sel.dispatchEvent(new Event('change', { bubbles: true }));
           const check = () => {
             const p = page();
             const shown = document.querySelector('[data-testid=session-card]') || document.body.innerText.includes('No sessions found');
             if (p && p.dataset.filter !== before && p.dataset.state === 'ready' && shown) requestAnimationFrame(() => done(performance.now() - t0));
             else setTimeout(check, 0);
           };
           check();`,
          [label, value],
        );
        changes.push(ms);
      }
    }
  }
  console.log(`filter change (select to rows): ${fmt(changes)}`);

  // Scrolling: 300 frames moving 600 px each, with rows read as the end nears.
  await exec(`document.querySelector('select[aria-label="Date filter"]').value = 'all';`);
  await go('korvel://localhost/sessions');
  await waitFor('rows', () => exec(`return !!document.querySelector('[data-testid=session-card]');`));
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
      if (++n < 300) requestAnimationFrame(step);
      else done({ gaps, rendered: document.querySelectorAll('[data-testid=session-card]').length, top: m.scrollTop });
    };
    requestAnimationFrame(step);`);
  const g = frames.gaps.slice(1);
  console.log(
    `scrolling: frame gap median ${median(g).toFixed(1)} ms, p95 ${pct(g, 95).toFixed(1)} ms, max ${Math.max(...g).toFixed(1)} ms; ` +
      `${frames.rendered} cards in the page after scrolling ${Math.round(frames.top)} px`,
  );
} finally {
  if (sid) await req('DELETE', `/session/${sid}`).catch(() => {});
  driver.kill('SIGTERM');
  fs.rmSync(home, { recursive: true, force: true });
}
