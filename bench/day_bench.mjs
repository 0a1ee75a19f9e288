// A working day, shortened: korvel-headless and (given its binary) the window
// side by side on one load of all five assistants' sessions (Claude Code,
// Codex, Copilot, Gemini, OpenCode) over an OpenCode history of 20,000
// messages, uploading to a loopback server that fails 15 % of requests (503,
// 429, a reset, now and then a 400). The window moves between its pages
// (Sessions, Dashboard, Projects, Settings) inside the page, as a click does,
// and opens the day's long live transcript now and then.
// Prints per process (korvel-headless, korvel-desktop, its web process):
// anonymous memory (smaps_rollup) slopes per hour after warm-up, the floors
// (lowest sample of each 5 minutes) and their slope, and how long each
// stays more than 50 MiB over its floor after a transcript is closed; what
// the page asks once the writes end; CPU slopes, descriptors, threads and
// inotify watches at the start and the end, log growth, every session's row
// against its file, uploads sent twice; CPU at rest on the Sessions page
// with live sessions on screen against the same page once LIVE has ended:
// after the day's last write, and again once the day's work has settled,
// with a few sessions written once more and nothing else going on.
//
// Usage: node bench/day_bench.mjs --headless <korvel-headless> [--desktop <korvel-desktop>]
//          [--minutes 40] [--history 20000] [--transcript-every 5] [--page-every 30] [--big-mib 24] [--busy]
// (--transcript-every in minutes, --page-every in seconds.)
// The window part needs a display (xvfb-run) and WebKitWebDriver: the page
// is moved and read through it; the figures are taken from /proc.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { busyLoad, processesOf, startWindow, threadCpuSeconds, waitFor } from './window_driver.mjs';
import { PROVIDERS, enableAll, sessionWriter, writeOpenCodeHistory } from './day_writers.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
};
const MINUTES = Number(arg('--minutes', '40'));
const HISTORY = Number(arg('--history', '20000'));
const TRANSCRIPT_MS = Number(arg('--transcript-every', String(Math.min(5, MINUTES / 4)))) * 60_000;
const PAGE_MS = Number(arg('--page-every', '30')) * 1000;
const FLOOR_MS = 5 * 60_000;
const HEADLESS = arg('--headless');
const DESKTOP = arg('--desktop');
if (!HEADLESS || !fs.existsSync(HEADLESS) || (DESKTOP && !fs.existsSync(DESKTOP)) || !(MINUTES > 0)) {
  console.error('usage: day_bench.mjs --headless <korvel-headless> [--desktop <korvel-desktop>] [--minutes N] [--history N] [--transcript-every MIN] [--page-every S] [--big-mib N] [--busy]');
  process.exit(2);
}
const SCALE = MINUTES / 40;
const TOTAL_SESSIONS = Math.max(12, Math.round(75 * SCALE));
const BIG_BYTES = Math.round(Number(arg('--big-mib', String(Math.max(4, 24 * SCALE)))) * 1048576);
const SAMPLE_MS = 2000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

console.log(`day: ${MINUTES} min of load (the first ${(Math.min(10, MINUTES / 4)).toFixed(1)} warm-up), ${TOTAL_SESSIONS} sessions of five providers (5-15 live at once), ` +
  `one Claude Code session growing to ${(BIG_BYTES / 1048576).toFixed(0)} MiB, its transcript opened every ${(TRANSCRIPT_MS / 60_000).toFixed(1)} min; ` +
  `an OpenCode history of ${HISTORY} messages; the page moved every ${PAGE_MS / 1000} s; ` +
  `load average at start ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
const busy = busyLoad();

// ------------------------------------------------------------------ the server
let seed = 20261217;
const random = () => {
  // xorshift: the same faults every run
  seed ^= seed << 13; seed ^= seed >>> 17; seed ^= seed << 5;
  return ((seed >>> 0) % 1_000_000) / 1_000_000;
};
const ledgers = new Map(); // api key -> { accepted: Map(sid -> {hash,size}), contentTwice, emptyReposts, requests, faults }
const ledger = (key) => {
  if (!ledgers.has(key)) ledgers.set(key, { accepted: new Map(), contentHashes: new Set(), contentTwice: 0, emptyReposts: 0, requests: 0, faults: 0 });
  return ledgers.get(key);
};
const server = http.createServer((req, res) => {
  const key = (req.headers.authorization || '').replace(/^Bearer /, '');
  const l = ledger(key);
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    l.requests++;
    const u = new URL(req.url, 'http://x');
    const r = random();
    if (r < 0.15) {
      l.faults++;
      if (r < 0.05) { res.writeHead(503); return res.end('busy'); }
      if (r < 0.09) { res.writeHead(429); return res.end('slow down'); }
      if (r < 0.14) return req.socket.destroy();
      res.writeHead(400); return res.end('refused');
    }
    if (u.pathname === '/api/agent-sessions/check-hash') {
      const sid = u.searchParams.get('sessionId');
      const known = l.accepted.get(sid);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ needsUpload: !known || known.hash !== u.searchParams.get('fileHash') }));
    }
    if (u.pathname === '/api/agent-sessions/upload-v2') {
      let b = {};
      try { b = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch { /* counted below as nothing */ }
      const known = l.accepted.get(b.sessionId);
      const sameHash = known && known.hash === b.fileHash;
      if (b.content) {
        const k = `${b.sessionId}:${b.fileHash}`;
        if (l.contentHashes.has(k)) l.contentTwice++;
        l.contentHashes.add(k);
      } else if (sameHash) {
        l.emptyReposts++;
      }
      l.accepted.set(b.sessionId, { hash: b.fileHash, size: b.fileSize });
    }
    res.writeHead(200);
    res.end();
  });
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const serverUrl = `http://127.0.0.1:${server.address().port}`;

// ------------------------------------------------------------------ homes
// The projects' folders are shared by the homes, so that every home gets the same bytes.
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-day-work-'));
function makeHomeFor(name, key) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), `korvel-day-${name}-`));
  fs.mkdirSync(path.join(home, '.korvel'), { recursive: true });
  fs.writeFileSync(path.join(home, '.korvel', 'config.json'), JSON.stringify({ apiKey: key, serverUrl, tenantId: 'day' }));
  enableAll(home);
  if (HISTORY > 0) writeOpenCodeHistory(home, work, HISTORY);
  return home;
}
const hosts = [];
const headlessHome = makeHomeFor('headless', 'day-headless');
const headless = spawn(HEADLESS, [], {
  env: { ...process.env, HOME: headlessHome, XDG_CONFIG_HOME: path.join(headlessHome, '.config'), NO_COLOR: '1' },
  stdio: ['pipe', 'ignore', fs.openSync(path.join(headlessHome, 'headless.stderr'), 'w')],
});
hosts.push({ name: 'korvel-headless', home: headlessHome, key: 'day-headless', pids: () => [headless.pid], proc: headless });

let win;
if (DESKTOP) {
  const home = makeHomeFor('window', 'day-window');
  win = await startWindow(DESKTOP, home);
  // startWindow removes the home at close; the figures are read before.
  await win.go('korvel://localhost/sessions');
  await countPageCommands(win);
  hosts.push({
    name: 'window', home, key: 'day-window',
    pids: () => [...processesOf('korvel-desktop', home), ...processesOf('WebKitWebProces', home)],
    parts: () => ({ main: processesOf('korvel-desktop', home), web: processesOf('WebKitWebProces', home) }),
  });
}

// What the page asks natively: each command (and each SQL text's start)
// counted in the page, so a rest figure can say what its cost is made of.
async function countPageCommands(w) {
  await waitFor('the page', () => w.exec('return !!window.webkit?.messageHandlers?.korvel;'));
  await w.exec(`
    window.__korvelCounts = {};
    const h = window.webkit.messageHandlers.korvel;
    const send = h.postMessage.bind(h);
    h.postMessage = (m) => {
      try {
        const { cmd, args } = JSON.parse(m);
        const k = args && typeof args.sql === 'string' ? cmd + ': ' + args.sql.replace(/\\s+/g, ' ').slice(0, 50) : cmd;
        window.__korvelCounts[k] = (window.__korvelCounts[k] || 0) + 1;
        // Registrations the page holds: a page that leaves without ending its own keeps them.
        if (cmd === 'plugin:event|listen') window.__korvelListening = (window.__korvelListening || 0) + 1;
        if (cmd === 'plugin:event|unlisten') window.__korvelListening = (window.__korvelListening || 0) - 1;
        if (cmd === 'get_session_content') window.__korvelReads = (window.__korvelReads || 0) + 1;
      } catch { /* not ours to count */ }
      return send(m);
    };
    // Frames the page's code asks for, by the line that asked.
    window.__korvelFrames = {};
    const frame = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => {
      const at = (new Error().stack || '').split('\\n')[1] || '?';
      window.__korvelFrames[at] = (window.__korvelFrames[at] || 0) + 1;
      return frame(cb);
    };`);
}

// ------------------------------------------------------------------ /proc
const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
const read = (p) => { try { return fs.readFileSync(p, 'utf8'); } catch { return ''; } };
// Anonymous memory, the figure: RSS hides it, as file-backed pages fall while it rises.
const anonKb = (pid) => Number((read(`/proc/${pid}/smaps_rollup`).match(/^Anonymous:\s+(\d+)/m) || [])[1] || 0);
const statusKb = (pid, field) => Number((read(`/proc/${pid}/status`).match(new RegExp(`^${field}:\\s+(\\d+)`, 'm')) || [])[1] || 0);
const cpuSeconds = (pid) => {
  const s = read(`/proc/${pid}/stat`);
  if (!s) return 0;
  const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / TICKS;
};
const fds = (pid) => { try { return fs.readdirSync(`/proc/${pid}/fd`); } catch { return []; } };
const watches = (pid) => {
  let n = 0;
  for (const fd of fds(pid)) {
    let link = '';
    try { link = fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { continue; }
    if (link === 'anon_inode:inotify') n += (read(`/proc/${pid}/fdinfo/${fd}`).match(/^inotify wd:/gm) || []).length;
  }
  return n;
};
const logBytes = (home) => {
  const dir = path.join(home, '.korvel', 'logs');
  let n = 0;
  try { for (const f of fs.readdirSync(dir)) n += fs.statSync(path.join(dir, f)).size; } catch { /* none yet */ }
  return n;
};
const sample = (h) => {
  const pids = h.pids();
  const one = (list) => list.reduce((a, p) => ({ rss: a.rss + statusKb(p, 'VmRSS'), anon: a.anon + anonKb(p), cpu: a.cpu + cpuSeconds(p) }), { rss: 0, anon: 0, cpu: 0 });
  const s = { t: Date.now(), ...one(pids), fds: 0, threads: 0, watches: 0, logs: logBytes(h.home) };
  for (const p of pids) {
    s.fds += fds(p).length;
    s.threads += statusKb(p, 'Threads');
    s.watches += watches(p);
  }
  if (h.parts) {
    const { main, web } = h.parts();
    s.main = one(main);
    s.web = one(web);
  }
  return s;
};

// ------------------------------------------------------------------ the load
const homes = hosts.map((h) => h.home);
const sessions = [];
const writer = sessionWriter(homes, work);
function newSession(i, big = false) {
  // The long one is Claude Code's; the others take the five providers in turn.
  const s = writer(big ? 'claude-code' : PROVIDERS[i % PROVIDERS.length], i);
  Object.assign(s, { big, ends: 0 });
  s.write(200, 'user');
  sessions.push(s);
  return s;
}
const t0 = Date.now();
const loadEnd = t0 + MINUTES * 60_000;
// A fresh page's code is compiled and its allocators' pools filled over its
// first ten minutes or so: a quarter of the run, at most ten minutes, is
// warm-up, so a 40-minute day has its slope over 30 minutes.
const WARM_MS = Math.min(10 * 60_000, (MINUTES * 60_000) / 4);
const warmEnd = t0 + WARM_MS;
const series = new Map(hosts.map((h) => [h.name, []]));
const sampler = setInterval(() => { for (const h of hosts) series.get(h.name).push(sample(h)); }, SAMPLE_MS);
for (const h of hosts) series.get(h.name).push(sample(h));

const big = newSession(0, true);
big.ends = loadEnd;

// The window's tour: a page every PAGE_MS, moved inside the page as a click
// does (a page load would start the page afresh and hide what it keeps), and
// the long transcript every TRANSCRIPT_MS, read whole, looked at for 20 s and
// closed for the next page.
const PAGES = ['/sessions', '/', '/projects', '/settings'];
const looks = []; // { opened, shown, closed, reads }
// The page's event registrations once its first round of pages has made
// them all (some are made late, after a page's first paint).
let listeningAtStart;
const listeningNow = () => win.exec('return window.__korvelListening || 0;').catch(() => NaN);
let touring = !!win;
const moveTo = (p) => win.exec(`history.pushState(null, '', arguments[0]);`, [p]);
const tour = (async () => {
  if (!win) return;
  let next = 0;
  let nextLook = t0 + TRANSCRIPT_MS;
  while (touring && Date.now() < loadEnd) {
    if (listeningAtStart === undefined && next >= PAGES.length) listeningAtStart = await listeningNow();
    if (Date.now() >= nextLook) {
      nextLook += TRANSCRIPT_MS;
      const look = { opened: Date.now() };
      const readsBefore = await win.exec('return window.__korvelReads || 0;').catch(() => NaN);
      await moveTo(`/sessions/${big.id}`).catch(() => {});
      await waitFor('the transcript shown', () => win.exec(`return document.querySelectorAll('[data-testid=message-card]').length >= 3 &&
        !document.querySelector('[data-testid=transcript-preview-note]');`), 120_000).then(() => { look.shown = Date.now(); }, () => {});
      await sleep(20_000);
      await moveTo(PAGES[next++ % PAGES.length]).catch(() => {});
      look.closed = Date.now();
      look.reads = (await win.exec('return window.__korvelReads || 0;').catch(() => NaN)) - readsBefore;
      looks.push(look);
    } else {
      await moveTo(PAGES[next++ % PAGES.length]).catch(() => {});
    }
    await sleep(Math.min(PAGE_MS, Math.max(0, nextLook - Date.now())));
  }
  await moveTo('/sessions').catch(() => {});
  await sleep(2000);
})();

let started = 1;
const live = new Set([big]);
let lastWrite = Date.now();
while (Date.now() < loadEnd) {
  const now = Date.now();
  const target = 5 + Math.floor(10 * (0.5 + 0.5 * Math.sin((now - t0) / 90_000)));
  if (live.size < target && started < TOTAL_SESSIONS) {
    const s = newSession(started++);
    s.ends = now + (30_000 + random() * 180_000) * Math.max(0.5, SCALE * 4);
    live.add(s);
  }
  for (const s of [...live]) {
    if (now >= s.ends && !s.big) { live.delete(s); continue; }
    if (s.big) {
      const due = Math.min(BIG_BYTES, BIG_BYTES * ((now - t0) / (loadEnd - t0)));
      while (s.bytes < due) s.write(64 * 1024, 'assistant');
    } else if (random() < 0.5) {
      s.write(300 + Math.floor(random() * 3000));
    }
  }
  lastWrite = Date.now();
  await sleep(1000);
}
touring = false;
await tour;
const listening = win ? (await listeningNow()) - listeningAtStart : undefined;
// What the page asks once the writes end: the metrics of the sessions that
// went quiet, read once each, not all at once.
const burst = {};
if (win) {
  await win.exec('window.__korvelCounts = {};').catch(() => {});
  const webAt = (t) => series.get('window').filter((p) => p.t >= t).map((p) => p.web.anon);
  await sleep(Math.max(0, lastWrite + 30_000 - Date.now()));
  const counts = await win.exec('return window.__korvelCounts;').catch(() => ({}));
  burst.commands = Object.entries(counts || {}).sort((x, y) => y[1] - x[1]).map(([k, n]) => `${n}x ${k}`).join('; ');
  const after = webAt(lastWrite);
  const before = series.get('window').filter((p) => p.t <= lastWrite).at(-1)?.web.anon ?? 0;
  burst.webRise = after.length ? Math.max(...after) - before : 0;
}
const loadSeconds = (Date.now() - t0) / 1000;
console.log(`load done: ${started} sessions in ${loadSeconds.toFixed(0)} s; load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);

// ------------------------------------------------------------------ rest
// Per thread name, CPU seconds so far of these processes.
const threadTimes = (pids) => {
  const m = new Map();
  for (const pid of pids) {
    let tids = [];
    try { tids = fs.readdirSync(`/proc/${pid}/task`); } catch { continue; }
    for (const tid of tids) {
      const name = read(`/proc/${pid}/task/${tid}/comm`).trim();
      m.set(`${pid}/${tid}`, { name, cpu: threadCpuSeconds(pid, tid) });
    }
  }
  return m;
};
const busiest = (before, after, ms) => {
  const byName = new Map();
  for (const [k, a] of after) byName.set(a.name, (byName.get(a.name) || 0) + a.cpu - (before.get(k)?.cpu ?? 0));
  return [...byName].filter(([, s]) => s > 0).sort((x, y) => y[1] - x[1]).slice(0, 5)
    .map(([n, s]) => `${n} ${((100 * s) / (ms / 1000)).toFixed(1)} %`).join(', ');
};
const restCpu = async (h, ms) => {
  const counting = h.parts && win;
  if (counting) await win.exec('window.__korvelCounts = {}; window.__korvelFrames = {};').catch(() => {});
  const ta = threadTimes(h.pids());
  const a = sample(h);
  await sleep(ms);
  const b = sample(h);
  const share = (x, y) => (100 * (y.cpu - x.cpu)) / (ms / 1000);
  const r = { all: share(a, b), main: a.main ? share(a.main, b.main) : undefined, web: a.web ? share(a.web, b.web) : undefined };
  r.threads = busiest(ta, threadTimes(h.pids()), ms);
  if (counting) {
    const counts = await win.exec('return window.__korvelCounts;').catch(() => ({}));
    r.commands = Object.entries(counts || {}).sort((x, y) => y[1] - x[1]).map(([k, n]) => `${n}x ${k}`).join('; ');
    const frames = await win.exec('return window.__korvelFrames;').catch(() => ({}));
    r.frames = Object.entries(frames || {}).sort((x, y) => y[1] - x[1]).slice(0, 3).map(([k, n]) => `${n}x ${k.trim().slice(-80)}`).join('; ');
    // Anything still moving keeps the page painting every frame.
    r.animations = await win.exec(`return document.getAnimations().filter((a) => a.playState === 'running')
      .map((a) => (a.animationName || a.transitionProperty || 'animation') + ' on ' + String(a.effect?.target?.className?.baseVal ?? a.effect?.target?.className ?? '?').slice(0, 60)).join('; ');`).catch((e) => String(e));
  }
  return r;
};
const restDetail = (r) => `\n    busiest threads: ${r.threads || 'none'}` + (r.commands !== undefined ? `\n    page commands: ${r.commands || 'none'}\n    running animations: ${r.animations || 'none'}\n    animation frames asked: ${r.frames || 'none'}` : '');
// Every session written in the last 120 s shows LIVE; 125 s after the last
// write none does. The same page, nothing written, twice: the first time
// 60 s after the last write, once what that write set off (its recording,
// metrics and upload) is done, so that only the page's own cost is left.
await sleep(Math.max(0, lastWrite + 60_000 - Date.now()));
const restLive = new Map();
for (const h of hosts) restLive.set(h.name, await restCpu(h, 20_000));
await sleep(Math.max(0, lastWrite + 125_000 - Date.now()));
const restQuiet = new Map();
for (const h of hosts) restQuiet.set(h.name, await restCpu(h, 20_000));
clearInterval(sampler);

// Uploads settle: longest back-off is two minutes.
const db = (h) => path.join(h.home, '.config', 'com.korvel.desktop', 'korvel.db');
const q = (h, sql) => {
  try {
    return execFileSync('sqlite3', ['-readonly', '-separator', '\t', db(h), sql], { encoding: 'utf8' }).trim().split('\n').filter(Boolean).map((l) => l.split('\t'));
  } catch {
    return [];
  }
};
const unsynced = (h) => q(h, 'SELECT COUNT(*) FROM agent_sessions WHERE synced_to_server = 0 AND sync_failed_reason IS NULL')[0]?.[0] === '0';
await waitFor('uploads settled', () => hosts.every(unsynced), 240_000).catch(() => {});

// The page alone: a few short sessions written once more, and measured once
// what those writes set off (recording, their metrics after the 10 s quiet
// period, the uploads and re-posts) has been done for 5 s, while they still
// show LIVE; then again once LIVE has ended.
const again = sessions.filter((s) => !s.big && s.bytes !== undefined).slice(-6);
const settledBy = async (deadline) => {
  let since = 0;
  for (;;) {
    const now = Date.now();
    const done = hosts.every((h) => unsynced(h) &&
      again.every((s) => q(h, `SELECT file_size FROM agent_sessions WHERE session_id = '${s.id}'`)[0]?.[0] === String(s.bytes)));
    if (!done) since = 0;
    else if (!since) since = now;
    if (since && now - since >= 5_000) return true;
    if (now >= deadline) return false;
    await sleep(500);
  }
};
const writtenAgain = Date.now();
for (const s of again) s.write(300, 'user');
const settled = await settledBy(writtenAgain + 95_000);
const settledAfter = (Date.now() - writtenAgain) / 1000;
const pageLive = new Map();
for (const h of hosts) pageLive.set(h.name, await restCpu(h, 20_000));
await sleep(Math.max(0, writtenAgain + 125_000 - Date.now()));
const pageQuiet = new Map();
for (const h of hosts) pageQuiet.set(h.name, await restCpu(h, 20_000));

// ------------------------------------------------------------------ figures
const slope = (pts, get) => {
  const xs = pts.map((p) => (p.t - t0) / 3_600_000), ys = pts.map(get);
  const n = xs.length;
  if (n < 3) return NaN;
  const mx = xs.reduce((a, b) => a + b) / n, my = ys.reduce((a, b) => a + b) / n;
  let num = 0, den = 0;
  for (let i = 0; i < n; i++) { num += (xs[i] - mx) * (ys[i] - my); den += (xs[i] - mx) ** 2; }
  return num / den;
};
const mib = (kb) => kb / 1024;
// Per process: its anonymous memory's slope after warm-up, its floors (the
// lowest sample of each 5 minutes) and their slope, and for each look at the
// long transcript, the peak while it was open and how long after it was
// closed the process stayed more than 50 MiB over its floor (the lowest
// sample of the 5 minutes before it was opened).
const memoryFigures = (label, pts, get) => {
  const during = pts.filter((p) => p.t <= loadEnd + SAMPLE_MS);
  const warm = during.filter((p) => p.t >= warmEnd);
  const floors = [];
  for (let from = t0; from < loadEnd; from += FLOOR_MS) {
    const inBin = during.filter((p) => p.t >= from && p.t < from + FLOOR_MS);
    if (inBin.length) floors.push({ t: inBin.reduce((x, y) => (get(y) < get(x) ? y : x)).t, kb: Math.min(...inBin.map(get)), warm: from >= warmEnd - 1 });
  }
  const warmFloors = floors.filter((f) => f.warm);
  const first = pts[0], atWarm = warm[0] ?? first, last = during.at(-1);
  console.log(`  ${label} anonymous ${mib(get(first)).toFixed(0)} -> ${mib(get(atWarm)).toFixed(0)} (after warm-up) -> ${mib(get(last)).toFixed(0)} MiB ` +
    `(peak ${mib(Math.max(...during.map(get))).toFixed(0)}); slope after warm-up ${slope(warm, (p) => mib(get(p))).toFixed(1)} MiB/h over ${((warm.at(-1)?.t - warm[0]?.t) / 60000 || 0).toFixed(0)} min; ` +
    `floors ${floors.map((f) => mib(f.kb).toFixed(0)).join(' ')} MiB, slope after warm-up ${warmFloors.length >= 2 ? slope(warmFloors.map((f) => ({ t: f.t, v: f.kb })), (p) => mib(p.v)).toFixed(1) + ' MiB/h' : 'n/a (fewer than 2 floors)'}` +
    `; at rest after the day ${mib(get(pts.at(-1))).toFixed(0)} MiB`);
  for (const [i, l] of looks.entries()) {
    const floor = Math.min(...pts.filter((p) => p.t >= l.opened - FLOOR_MS && p.t < l.opened).map(get));
    const open = pts.filter((p) => p.t >= l.opened && p.t <= l.closed).map(get);
    const next = looks[i + 1]?.opened ?? Infinity;
    const after = pts.filter((p) => p.t > l.closed && p.t < next);
    const back = after.find((p) => get(p) <= floor + 50 * 1024);
    const held = back ? `${((back.t - l.closed) / 1000).toFixed(0)} s` : `over ${((((after.at(-1)?.t) ?? l.closed) - l.closed) / 1000).toFixed(0)} s (not back)`;
    console.log(`    transcript look ${i + 1} at ${((l.opened - t0) / 60000).toFixed(1)} min (${l.shown ? `shown in ${((l.shown - l.opened) / 1000).toFixed(1)} s` : 'NOT shown in 120 s'}, ${l.reads} get_session_content while open): ` +
      `floor ${mib(floor).toFixed(0)}, peak open ${open.length ? mib(Math.max(...open)).toFixed(0) : '?'} MiB; more than 50 MiB over the floor for ${held} after closing`);
  }
};
for (const h of hosts) {
  const pts = series.get(h.name);
  const warm = pts.filter((p) => p.t >= warmEnd && p.t <= loadEnd + SAMPLE_MS);
  const first = pts[0], atWarm = warm[0] ?? first, last = pts[pts.length - 1];
  const cpuShare = (x, y, part) => (100 * ((part ? y[part].cpu : y.cpu) - (part ? x[part].cpu : x.cpu))) / ((y.t - x.t) / 1000);
  console.log(`\n${h.name}:`);
  if (h.parts) {
    memoryFigures('korvel-desktop', pts, (p) => p.main.anon);
    memoryFigures('web process', pts, (p) => p.web.anon);
    console.log(`  RSS: korvel-desktop ${mib(atWarm.main.rss).toFixed(0)} -> ${mib(last.main.rss).toFixed(0)} MiB, web process ${mib(atWarm.web.rss).toFixed(0)} -> ${mib(last.web.rss).toFixed(0)} MiB`);
    console.log(`  event registrations the page holds after the tour: ${listening} more than after its first round of pages`);
    console.log(`  once the writes ended, in 30 s: web process +${mib(burst.webRise).toFixed(0)} MiB at most; the page asked: ${burst.commands || 'nothing'}`);
  } else {
    memoryFigures(h.name, pts, (p) => p.anon);
    console.log(`  RSS ${mib(atWarm.rss).toFixed(0)} -> ${mib(last.rss).toFixed(0)} MiB`);
  }
  const loadPts = pts.filter((p) => p.t <= loadEnd + SAMPLE_MS);
  console.log(`  CPU under load ${cpuShare(loadPts[0], loadPts.at(-1)).toFixed(1)} % of a core` +
    (h.parts ? ` (korvel-desktop ${cpuShare(loadPts[0], loadPts.at(-1), 'main').toFixed(1)} %, web ${cpuShare(loadPts[0], loadPts.at(-1), 'web').toFixed(1)} %)` : ''));
  const rl = restLive.get(h.name), rq = restQuiet.get(h.name);
  const part = (r) => (r.main !== undefined ? ` (korvel-desktop ${r.main.toFixed(1)} %, web ${r.web.toFixed(1)} %)` : '');
  console.log(`  CPU 60 s after the day's last write, live sessions on screen ${rl.all.toFixed(1)} %${part(rl)}; once LIVE ended ${rq.all.toFixed(1)} %${part(rq)}; ` +
    `ratio ${(rl.all / Math.max(rq.all, 0.1)).toFixed(2)}${restDetail(rl)}${restDetail(rq)}`);
  const pl = pageLive.get(h.name), pq = pageQuiet.get(h.name);
  console.log(`  CPU at rest with ${again.length} live sessions on screen (${settled ? `their work done ${settledAfter.toFixed(0)} s after the write` : 'their work NOT done after 95 s'}) ` +
    `${pl.all.toFixed(1)} %${part(pl)}; once LIVE ended ${pq.all.toFixed(1)} %${part(pq)}; ratio ${(pl.all / Math.max(pq.all, 0.1)).toFixed(2)}` +
    `${restDetail(pl)}${restDetail(pq)}`);
  console.log(`  descriptors ${atWarm.fds} -> ${last.fds}, threads ${atWarm.threads} -> ${last.threads}, inotify watches ${atWarm.watches} -> ${last.watches} (start ${first.watches})`);
  console.log(`  logs ${(last.logs / 1048576).toFixed(1)} MiB, ${(((last.logs - first.logs) / 1048576) / ((last.t - first.t) / 3_600_000)).toFixed(1)} MiB/h`);
  const rows = new Map(q(h, 'SELECT session_id, file_size, session_end_time IS NOT NULL, synced_to_server, sync_failed_reason IS NOT NULL FROM agent_sessions').map((r) => [r[0], r]));
  let right = 0, failed = 0, synced = 0;
  for (const r of rows.values()) {
    if (r[4] === '1') failed++;
    if (r[3] === '1') synced++;
  }
  // Claude Code's and Codex's rows are their files: their size is checked.
  // The others are recorded from a copy under their own id: each provider's
  // rows with an end time are counted against its sessions written.
  const ended = new Map(q(h, `SELECT provider, COUNT(*) FROM agent_sessions WHERE session_end_time IS NOT NULL AND session_id NOT LIKE 'sesh%' GROUP BY provider`).map((r) => [r[0], Number(r[1])]));
  const wrong = new Map();
  for (const p of PROVIDERS) {
    const mine = sessions.filter((s) => s.provider === p);
    const ok = mine[0]?.bytes !== undefined
      ? mine.filter((s) => { const r = rows.get(s.id); return r && Number(r[1]) === s.bytes && r[2] === '1'; }).length
      : Math.min(mine.length, ended.get(p) ?? 0);
    right += ok;
    if (ok < mine.length) wrong.set(p, mine.length - ok);
  }
  const l = ledger(h.key);
  let serverRight = 0;
  for (const s of sessions) if (s.bytes !== undefined && l.accepted.get(s.id)?.size === s.bytes) serverRight++;
  const sized = sessions.filter((s) => s.bytes !== undefined).length;
  if (wrong.size) console.log(`  rows not right, by provider: ${[...wrong].map(([p, n]) => `${p} ${n}`).join(', ')}`);
  console.log(`  rows right (size and end time; by count where recorded from a copy) ${right}/${sessions.length}; synced ${synced}, failed ${failed}; ` +
    `server copies at their final size ${serverRight}/${sized} (Claude Code and Codex); ${rows.size} rows; ${l.requests} requests (${l.faults} faults); ` +
    `content sent twice ${l.contentTwice}, content-less re-posts ${l.emptyReposts}`);
}

// ------------------------------------------------------------------ exit
const exitTimes = [];
{
  const t = Date.now();
  headless.stdin.end();
  await new Promise((r) => headless.once('exit', r));
  exitTimes.push(`korvel-headless ${Date.now() - t} ms`);
}
const walOf = (h) => { try { return fs.statSync(db(h) + '-wal').size; } catch { return 0; } };
const walNotes = [`korvel-headless ${walOf(hosts[0])} bytes`];
if (win) {
  const main = processesOf('korvel-desktop', hosts[1].home);
  const t = Date.now();
  // The driver's session end closes the window (and removes its home).
  await win.close().catch(() => {});
  await waitFor('window closed', () => main.every((p) => !read(`/proc/${p}/stat`)), 20_000).catch(() => {});
  exitTimes.push(`window ${Date.now() - t} ms (through the driver)`);
}
console.log(`\nexits: ${exitTimes.join(', ')}; -wal left: ${walNotes.join(', ')}`);
console.log(`load average at the end ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
fs.rmSync(headlessHome, { recursive: true, force: true });
fs.rmSync(work, { recursive: true, force: true });
busy.stop();
server.close();
process.exit(0);
