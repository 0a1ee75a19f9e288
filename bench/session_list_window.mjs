// The session list in the real window with 10,000 recorded sessions: the
// first screen, filter changes and scrolling, driven through WebKitWebDriver.
// Usage: node bench/session_list_window.mjs [--busy] <korvel-desktop> (needs a
// display; bench/run starts one with xvfb-run). --busy runs four CPU-bound
// processes beside it.
import { binaryArgument, busyLoad, fmt, makeHome, measureScroll, pageLoadFloor, pct, startWindow, waitFor } from './window_driver.mjs';
import { seedStore } from '../tests/e2e/wait.mjs';

const binary = binaryArgument('session_list_window.mjs');
const SESSIONS = 10_000;
const COLD_RUNS = 10;

const busy = busyLoad();
const home = makeHome();
const w = await startWindow(binary, home);
const { exec, execAsync, go, sql } = w;

try {

  // 10,000 sessions over five providers and twenty projects, each with a metrics row.
  const now = Date.now();
  await sql(`WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19)
    INSERT INTO projects (id, name, cwd, type, created_at, updated_at) SELECT 'p' || i, 'project-' || i, '/work/p' || i, 'generic', 1, 1 FROM n`);
  const t0 = Date.now();
  seedStore(home, `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${SESSIONS - 1})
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
  // the page load to the first rows on screen. The floor, in the same rounds:
  // the same measure for a document with nothing to do (one of the window's
  // images), the cost of any page load through the driver.
  const cold = [];
  const floor = [];
  // Loads whose rows came after the driver's first look: in those the figure
  // is the product's own time to its rows (and a frame), not the driver's delay.
  let lookedFirst = 0;
  const firstLooks = [];
  for (let i = 0; i < COLD_RUNS + 1; i++) {
    const blank = await pageLoadFloor(w);
    if (i > 0) floor.push(blank);
    await go('korvel://localhost/');
    await waitFor('app', () => exec(`return !!document.getElementById('app-root') && !document.getElementById('loading-screen');`));
    await exec(`localStorage.removeItem('sessions.providerFilter'); localStorage.removeItem('sessions.dateFilter'); localStorage.removeItem('sessions.activeFilter');`);
    await go('korvel://localhost/sessions');
    const r = await execAsync(`
      const [done] = arguments;
      const rows = () => {
        const page = document.querySelector('[data-testid=sessions-page]');
        return !!(page && page.dataset.state === 'ready' && document.querySelector('[data-testid=session-card]'));
      };
      const firstLook = { at: performance.now(), rows: rows() };
      const check = () => {
        if (rows()) requestAnimationFrame(() => done({ ms: performance.now(), firstLook }));
        else setTimeout(check, 0);
      };
      check();`);
    if (i === 0) continue; // the first load warms the web view's caches
    cold.push(r.ms);
    firstLooks.push(r.firstLook.at);
    if (!r.firstLook.rows) lookedFirst++;
  }
  const countText = await exec(`return document.querySelector('[data-testid=session-count]').textContent;`);
  if (countText !== `${SESSIONS} sessions found`) throw new Error(`unexpected count: ${countText}`);
  console.log(`first screen (page load to rows): ${fmt(cold)}`);
  console.log(`floor (page load to first frame of an image): ${fmt(floor)}`);
  console.log(
    `driver's first look into the page: ${fmt(firstLooks)}; before the rows in ${lookedFirst} of ${cold.length} loads ` +
      '(there the figure is the page\'s own time to its rows, and a frame)',
  );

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
  console.log(
    `summary: rows ${pct(cold, 90).toFixed(0)} ms p90 after a page load (goal 300 ms; floor ${pct(floor, 90).toFixed(0)} ms p90), ` +
      `filter ${pct(changes, 90).toFixed(0)} ms p90 (goal 100 ms)`,
  );

  // Scrolling: 300 frames moving 600 px each, with rows read as the end nears.
  await exec(`document.querySelector('select[aria-label="Date filter"]').value = 'all';`);
  await go('korvel://localhost/sessions');
  await waitFor('rows', () => exec(`return !!document.querySelector('[data-testid=session-card]');`));
  console.log(`scrolling: ${await measureScroll(w, '[data-testid=session-card]', 300)}`);
} finally {
  await w.close();
  busy.stop();
}
