// The sync state the window shows against what the upload server does, made
// for real: a local server that answers 500, then refuses connections, then
// takes the uploads. Every half second the Dashboard's sync line and the
// Upload Queue are read: never "Connected" or "complete" while the session
// waits for a retry, the server's trouble said in words with the next try,
// each waiting row with its last error and next try, and "Connected" once the
// upload goes through.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { artifactsDir, expect, freePort, makeRunner, pageHelpers, saveScreenTo, sqlVia, startDriver, TOUR_DONE, waitFor } from './harness.mjs';

const binary = process.argv[2];
if (!binary || !fs.existsSync(binary)) {
  console.error('usage: upload_states.e2e.mjs <korvel-desktop>');
  process.exit(2);
}
const artifacts = artifactsDir('upload-states');
const saveScreen = (name, crop) => saveScreenTo(artifacts, name, crop);
const { test, finish, fail } = makeRunner(artifacts);

// --- the upload server: its answers follow `mode` -----------------------------
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
let mode = '500';
const served = { errors: 0, firstError: 0, uploaded: 0 };
const server = http.createServer((req, res) => {
  req.resume();
  res.setHeader('Connection', 'close');
  res.setHeader('Content-Type', 'application/json');
  if (mode === '500') {
    served.errors++;
    served.firstError ||= Date.now();
    res.statusCode = 500;
    res.end(JSON.stringify({ error: 'internal', detail: 'the test server fails' }));
    return;
  }
  const u = new URL(req.url, base);
  if (u.pathname === '/api/agent-sessions/check-hash') {
    res.end(JSON.stringify({ needsUpload: true }));
    return;
  }
  if (u.pathname === '/api/agent-sessions/upload-v2') served.uploaded++;
  res.end('{}');
});
const listen = () => new Promise((r) => server.listen(port, '127.0.0.1', r));
const refuse = () =>
  new Promise((r) => {
    server.close(() => r());
    server.closeAllConnections();
  });
await listen();

// --- a private home: signed in, Claude Code on with full uploads, one session ---
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-e2e-upload-'));
const work = path.join(home, 'work', 'proj');
fs.mkdirSync(work, { recursive: true });
fs.mkdirSync(path.join(home, '.korvel', 'providers'), { recursive: true });
fs.writeFileSync(
  path.join(home, '.korvel', 'config.json'),
  JSON.stringify({ apiKey: 'e2e-upload-key', serverUrl: base, tenantId: 't-upload', username: 'ada', name: 'Ada Lovelace' }, null, 2),
);
fs.writeFileSync(
  path.join(home, '.korvel', 'providers', 'claude-code.json'),
  JSON.stringify({ enabled: true, homeDirectory: '~/.claude', projectSelection: 'ALL', selectedProjects: [], syncMode: 'Transcript and Metrics' }, null, 2),
);
const sid = '7a1c0e52-0000-4000-8000-0000000000a1';
const end = Date.now() - 3_600_000;
const line = (o) => JSON.stringify(o) + '\n';
const projectDir = path.join(home, '.claude', 'projects', '-work-proj');
fs.mkdirSync(projectDir, { recursive: true });
fs.writeFileSync(
  path.join(projectDir, `${sid}.jsonl`),
  line({ uuid: 'u1', type: 'user', sessionId: sid, cwd: work, timestamp: new Date(end - 600_000).toISOString(), message: { role: 'user', content: 'hello' } }) +
    line({ uuid: 'u2', type: 'assistant', sessionId: sid, cwd: work, timestamp: new Date(end).toISOString(), message: { role: 'assistant', content: 'hi' } }),
);

const win = await startDriver(binary, { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') });
const d = win.d;
const { pageText, at, windowRect } = pageHelpers(d);
const sql = (statement, params) => sqlVia(d, statement, params);
const syncLine = () => d.exec(`const s = document.querySelector('[data-testid=sync-state]'); return s ? s.innerText : null;`);
const queueState = () =>
  d.exec(`const q = (s) => [...document.querySelectorAll(s)].map((e) => e.innerText.trim());
    return { text: document.querySelector('main') ? document.querySelector('main').innerText : '',
             badges: q('[data-testid=queue-item] .badge:first-child'), errors: q('[data-testid=queue-item-error]'),
             nextTries: q('[data-testid=queue-item-next-try]'), server: q('[data-testid=queue-server-state]') };`);

// What the page may not say while the server fails, once its 3 s refresh
// has had time to see the first failure.
const violations = [];
const GRACE_MS = 4500;
function check(where, text) {
  if (mode === '200' || !served.firstError || Date.now() - served.firstError < GRACE_MS) return;
  if (/\bConnected\b/.test(text)) violations.push(`${where} said "Connected" (${mode}): ${text}`);
  if (text.includes('All uploads are complete')) violations.push(`${where} said "All uploads are complete" (${mode}): ${text}`);
}

// One reading of each page, checked.
const readQueue = async () => {
  const s = await queueState();
  check('the Upload Queue', s.text);
  return s;
};
const readDashboard = async () => {
  const s = (await syncLine()) ?? '';
  check('the Dashboard', s);
  return s;
};

/** Samples the shown page every half second until `done` says so. */
async function sample(what, read, done, timeoutMs) {
  return waitFor(
    what,
    async () => {
      const v = await read();
      return (await done(v)) ? v || true : false;
    },
    timeoutMs,
    500,
  );
}

/** The queue sampled, and what it showed when it never got there. */
const sampleQueue = (what, done, timeoutMs) =>
  sample(what, readQueue, done, timeoutMs).catch(async (e) => {
    throw new Error(`${e.message}; shown: ${JSON.stringify(await queueState())}`);
  });

try {
  await win.open();
  await waitFor('app origin', async () => (await d.url()).startsWith('korvel://localhost/'));
  await d.setRect(1280, 900);
  await d.exec(`localStorage.setItem('theme', 'korvel-light'); localStorage.setItem('korvel-onboarding-storage', arguments[0]);`, [TOUR_DONE]);

  await test('a server answering 500: the Dashboard and the queue say it answers with errors and when the next try comes', async () => {
    await at('/');
    await waitFor('the session recorded', async () => (await sql('SELECT COUNT(*) AS n FROM agent_sessions')).at(0)?.n === 1, 30000);
    const said = await sample(
      'the Dashboard on the failing server',
      readDashboard,
      (s) => s.startsWith('The server answers with errors; retrying (next try in '),
      60000,
    ).catch(async (e) => {
      throw new Error(`${e.message}; shown: ${JSON.stringify(await syncLine())}; the server answered ${served.errors} errors`);
    });
    expect(served.errors > 0, 'the server saw no request');
    expect(/Last error: The server had an error/.test(said), said);
    saveScreen('dashboard-server-errors-light.png', await windowRect());

    await at('/upload-queue');
    const q = await sampleQueue(
      'the queue row waiting for its retry',
      (s) => s.badges.some((b) => /^Retrying \(\d\/5\)$/.test(b)) && s.nextTries.some((t) => /^Next try (in \d+ (s|min)|: now)$/.test(t)),
      30000,
    );
    expect(q.errors.some((t) => t.startsWith('The server had an error')), JSON.stringify(q));
    expect(q.server.some((t) => t.startsWith('The server answers with errors; retrying')), JSON.stringify(q));
    saveScreen('queue-server-errors-light.png', await windowRect());
  });

  await test('a server that refuses connections: "Cannot reach the server", in the dark theme', async () => {
    await d.exec(`localStorage.setItem('theme', 'korvel-dark');`);
    await refuse();
    mode = 'refuse';
    await at('/upload-queue');
    await sampleQueue(
      'the queue on the unreachable server',
      (s) => s.server.some((t) => t.startsWith('Cannot reach the server; retrying')),
      150000,
    );
    saveScreen('queue-unreachable-dark.png', await windowRect());
    await at('/');
    const s = await sample('the Dashboard on the unreachable server', readDashboard, (t) => t.startsWith('Cannot reach the server; retrying'), 10000);
    expect(!/\bConnected\b/.test(s), s);
    saveScreen('dashboard-unreachable-dark.png', await windowRect());
  });

  await test('the server takes uploads again: the session goes by itself and the Dashboard says "Connected"', async () => {
    await d.exec(`localStorage.setItem('theme', 'korvel-light');`);
    await listen();
    mode = '200';
    await at('/');
    await waitFor('the session uploaded', async () => served.uploaded > 0, 300000, 500);
    await waitFor('the session synced', async () => (await sql('SELECT synced_to_server AS s FROM agent_sessions')).at(0)?.s === 1, 10000);
    await sample('"Connected"', async () => (await syncLine()) ?? '', (t) => t.startsWith('Connected'), 10000);
    await at('/upload-queue');
    await sample('the queue empty and complete', queueState, (s) => s.text.includes('All uploads are complete'), 10000);
    saveScreen('queue-complete-light.png', await windowRect());
    expect(violations.length === 0, violations.slice(0, 3).join('\n'));
    const t = await pageText();
    expect(!t.includes('Cannot reach the server') && !t.includes('answers with errors'), t);
  });
} catch (e) {
  fail('the window', e);
} finally {
  await win.quit().catch(() => {});
  server.closeAllConnections?.();
  server.close();
  fs.rmSync(home, { recursive: true, force: true });
}
finish();
