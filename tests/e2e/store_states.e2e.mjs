// The window in every state of the session database, each made for real in
// a home of its own with a window of its own: held by a second connection, a
// read-only folder, a read-only file, a garbage file on a read-only mount, a
// file of a newer version, a full disk. The window opens in each, says the
// store notice's words, keeps Settings and Logs, offers nothing that cannot
// work, and goes on by itself once the store opens.
//
// Usage: store_states.e2e.mjs <korvel-desktop> <korvel-headless>
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Driver, POST, THEMES, TOUR_DONE, axeFindings, expect, freePort, saveScreenTo, waitFor } from './harness.mjs';

const [binary, headless] = process.argv.slice(2);
if (!binary || !fs.existsSync(binary) || !headless || !fs.existsSync(headless)) {
  console.error('usage: store_states.e2e.mjs <korvel-desktop> <korvel-headless>');
  process.exit(2);
}
const artifacts = path.join(process.env.KORVEL_E2E_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-e2e-out-')), 'store-states');
fs.rmSync(artifacts, { recursive: true, force: true });
fs.mkdirSync(artifacts, { recursive: true });

const saveScreen = (name, crop) => saveScreenTo(artifacts, name, crop);


// --- mounts of the test's own, undone on every way out ----------------------
const mounts = [];
function mount(args, target) {
  const r = spawnSync('mount', [...args, target], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`mount ${args.join(' ')} ${target}: ${r.stderr.trim()}`);
  if (!mounts.includes(target)) mounts.push(target);
}
function unmountAll() {
  while (mounts.length) {
    const t = mounts.pop();
    // A window that did not close in time may still hold a file there.
    if (spawnSync('umount', [t]).status !== 0) spawnSync('umount', ['-l', t]);
  }
}
process.on('exit', unmountAll);
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(1));

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-e2e-stores-'));
// Whether this machine lets the test mount (a container may not).
const noMount = (() => {
  const probe = path.join(root, 'probe');
  fs.mkdirSync(probe);
  try {
    mount(['-t', 'tmpfs', '-o', 'size=64k', 'tmpfs'], probe);
    unmountAll();
    return null;
  } catch (e) {
    return e.message;
  }
})();

// --- a home whose store holds 30 sessions ----------------------------------
const SESSIONS = 30;
const storeDir = (home) => path.join(home, '.config', 'com.korvel.desktop');
const storeFile = (home) => path.join(storeDir(home), 'korvel.db');

function sqlite(db, script) {
  const r = spawnSync('sqlite3', [db], { input: script, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
  return r.stdout;
}

function makeHome(name) {
  const home = path.join(root, name);
  // A watched provider with nothing new to record: the store's count stays the seeded one.
  fs.mkdirSync(path.join(home, '.claude', 'projects', 'alpha'), { recursive: true });
  fs.mkdirSync(storeDir(home), { recursive: true });
  const env = { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
  // The native side makes the store (its migrations), then stops at once.
  const made = spawnSync(headless, [], { input: '', env: { ...process.env, ...env, NO_COLOR: '1' }, encoding: 'utf8', timeout: 60000 });
  if (made.status !== 0 || !fs.existsSync(storeFile(home))) throw new Error(`korvel-headless did not make the store: ${made.stderr}`);
  // Sessions as recorded, with their files (outside the watched projects, so nothing is imported again).
  const files = path.join(home, '.claude', 'e2e-fixtures');
  fs.mkdirSync(files, { recursive: true });
  const now = Date.now();
  let rows = 'BEGIN;\n';
  for (let i = 0; i < SESSIONS; i++) {
    const id = `5d3c2a10-0000-4000-8000-${String(i).padStart(12, '0')}`;
    const file = path.join(files, `${id}.jsonl`);
    fs.writeFileSync(file, `{"type":"user","sessionId":"${id}"}\n`);
    const end = now - (i + 1) * 3_600_000;
    rows += `INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, session_start_time, session_end_time, duration_ms, created_at, uploaded_at) VALUES ('row-${id}', 'claude-code', 'alpha', '${id}', '${id}.jsonl', '${file}', 1000, ${end - 600_000}, ${end}, 600000, ${end}, ${end});\n`;
  }
  sqlite(storeFile(home), `${rows}COMMIT;\nPRAGMA wal_checkpoint(TRUNCATE);\n`);
  return { home, env };
}

// --- one window per state ----------------------------------------------------
// The driver of the window open now, ended on any way out.
const drivers = new Set();
process.on('exit', () => {
  for (const p of drivers) p.kill('SIGKILL');
});
async function openWindow(env) {
  const port = await freePort();
  const proc = spawn(process.env.KORVEL_WEBDRIVER || 'WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, KORVEL_AUTOMATION: '1', NO_COLOR: '1', ...env },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  drivers.add(proc);
  proc.once('exit', () => drivers.delete(proc));
  const d = new Driver(`http://127.0.0.1:${port}`);
  try {
    await waitFor('WebKitWebDriver', async () => (await fetch(`http://127.0.0.1:${port}/status`)).ok, 20000);
    await d.start(path.resolve(binary));
  } catch (e) {
    proc.kill('SIGTERM');
    throw e;
  }
  return {
    d,
    async close() {
      await d.stop();
      proc.kill('SIGTERM');
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
    },
  };
}

function helpers(d) {
  const appReady = () => d.exec(`return !document.getElementById('loading-screen') && !!document.getElementById('app-root');`);
  const text = () => d.exec('return document.body.innerText;');
  const at = async (p) => {
    await d.go(`korvel://localhost${p}`);
    await waitFor(`app at ${p}`, appReady, 30000);
  };
  const testid = (id) => d.exec(`const e = document.querySelector('[data-testid="${id}"]'); return e ? e.innerText.trim() : null;`);
  const invoke = (cmd, args = {}) => d.execAsync(POST, [cmd, args]);
  const rect = () => d.exec('return { x: window.screenX, y: window.screenY, w: window.outerWidth, h: window.outerHeight };');
  const buttons = () => d.exec(`return [...document.querySelectorAll('main button')].map((b) => b.textContent.trim());`);
  const navTo = async (label) => {
    await d.exec(`const b = [...document.querySelectorAll('nav[aria-label=Main] button')].find((e) => e.textContent.trim() === arguments[0]);
      if (!b) throw new Error('no sidebar entry ' + arguments[0]); b.click();`, [label]);
  };
  return { appReady, text, at, testid, invoke, rect, buttons, navTo };
}

// Never on a page, in any state.
const NEVER = ['Database Error', 'Database not initialized', 'Failed to migrate database', 'Failed to open database', 'Failed to get projects'];
// Each state in its own words and with what the user can do; "this version"
// only where another version is the answer.
const shown = (what, why, todo) => `The ${what} cannot be shown${why}. ${todo.replaceAll('WHAT', what)}`;
const LINES = {
  held: {
    line: (what) => `The ${what} cannot be shown while another program has the session database open. Close that program: the ${what} show by themselves once it lets go.`,
    why: 'another program has the session database open',
  },
  'read-only-folder': {
    line: (what) => shown(what, ': the folder of the session database is read-only', 'Make the folder writable again: the WHAT show by themselves once it is.'),
    why: 'the folder of the session database is read-only',
  },
  'read-only-file': {
    line: (what) => shown(what, ': the session database file is read-only', 'Make the file writable again: the WHAT show by themselves once it is.'),
    why: 'the session database file is read-only',
  },
  'damaged-stuck': {
    line: (what) => shown(what, ': the session database is damaged and could not be moved aside',
      'Move the file named above out of its folder (or make the folder writable) and start Korvel Desktop again: it starts a new database and reads them again from their files.'),
    why: 'the session database is damaged',
  },
  newer: {
    line: (what) => `The ${what} are in the session database, but this version cannot show them: a newer version of Korvel Desktop wrote it.`,
    why: 'the session database was written by a newer version of Korvel Desktop',
  },
  'disk-full': {
    line: (what) => shown(what, ': the disk of the session database is full', 'Free some space on it: the WHAT show by themselves once there is room.'),
    why: 'the disk of the session database is full',
  },
};

// What the window must show while the store is closed, in both themes, with screenshots and axe.
async function closedWindow(name, d, kind, messagePart, cause) {
  const LINE = { sessions: LINES[name].line('sessions'), projects: LINES[name].line('projects'), why: LINES[name].why };
  const h = helpers(d);
  await waitFor('window opened', h.appReady, 60000);
  await d.setRect(1280, 800);
  await d.exec(`localStorage.setItem('korvel-onboarding-storage', arguments[0]);`, [TOUR_DONE]);
  // The notice as the native side tells it, asked through the page's own bridge.
  const asked = await h.invoke('get_store_notice');
  expect(asked.ok && asked.value && asked.value.kind === kind, `${name}: get_store_notice ${JSON.stringify(asked)}`);
  if (messagePart) expect(asked.value.message.includes(messagePart), `${name}: notice message "${asked.value.message}" lacks "${messagePart}"`);
  if (cause !== undefined) expect(asked.value.cause === cause, `${name}: notice cause ${JSON.stringify(asked.value.cause)}, wanted ${cause}: ${asked.value.message}`);
  const findings = [];
  for (const theme of THEMES) {
    const t = theme.replace('korvel-', '');
    await d.exec(`localStorage.setItem('theme', arguments[0]);`, [theme]);
    const noText = async (where) => {
      const body = await h.text();
      for (const n of NEVER) expect(!body.includes(n), `${name} ${t} ${where}: "${n}" shown:\n${body.slice(0, 600)}`);
    };

    await h.at('/');
    if (theme === THEMES[0]) {
      // A first start opens the tour; skipped, it stays closed in this home.
      const tour = await waitFor('the tour', () => d.exec(`return !!document.querySelector('[data-testid=tour]');`), 5000).catch(() => false);
      if (tour) {
        await d.exec(`[...document.querySelectorAll('[data-testid=tour] button')].find((b) => b.textContent.trim() === 'Skip Tour').click();`);
        await waitFor('the tour closed', async () => !(await d.exec(`return !!document.querySelector('[data-testid=tour]');`)), 5000);
      }
    }
    const notice = await waitFor(`${name}: the notice`, () => h.testid('store-notice'), 15000);
    expect(notice.includes(asked.value.message), `${name} ${t}: the frame's notice "${notice}" is not the native one "${asked.value.message}"`);
    await waitFor(`${name} ${t}: the Dashboard's line`, async () => (await h.testid('latest-sessions-hidden')) === LINE.sessions, 15000);
    const total = await h.testid('total-sessions');
    expect(!/\d/.test(total), `${name} ${t}: Total Sessions "${total}"`);
    expect(!(await h.text()).includes('No sessions yet'), `${name} ${t}: "No sessions yet"`);
    await noText('Dashboard');
    saveScreen(`${name}-dashboard-${t}.png`, await h.rect());
    findings.push(...(await axeFindings(d, `${name} ${t} Dashboard`)));

    await h.navTo('Sessions');
    await waitFor(`${name} ${t}: the Sessions line`, async () => (await h.testid('session-count')) === LINE.sessions, 15000);
    const offered = await h.buttons();
    for (const b of ['Rescan', 'Clear & Rescan']) expect(!offered.includes(b), `${name} ${t}: Sessions offers ${b}`);
    await noText('Sessions');
    saveScreen(`${name}-sessions-${t}.png`, await h.rect());
    findings.push(...(await axeFindings(d, `${name} ${t} Sessions`)));

    await h.navTo('Projects');
    await waitFor(`${name} ${t}: the Projects line`, async () => (await h.text()).includes(LINE.projects), 15000);
    await noText('Projects');
    findings.push(...(await axeFindings(d, `${name} ${t} Projects`)));

    await h.at('/provider/claude-code');
    await waitFor(`${name} ${t}: Not recording`, async () => (await h.testid('watcher-state')) === `Not recording: ${LINE.why}`, 20000);
    expect(!(await h.buttons()).includes('Import Past Sessions'), `${name} ${t}: Import offered`);
    await noText('provider page');
    saveScreen(`${name}-provider-${t}.png`, await h.rect());
    findings.push(...(await axeFindings(d, `${name} ${t} provider page`)));

    // The provider's logs, Settings and the Logs page are there.
    const heading = () => d.exec(`const h = document.querySelector('main h1'); return location.pathname + ' ' + (h ? h.textContent.trim() : '');`);
    await d.exec(`document.querySelector('[data-tour=provider-logs-button]').click();`);
    await waitFor(`${name} ${t}: the provider's logs`, async () => (await h.text()).includes('Claude Code Logs'), 15000);
    await h.navTo('Settings');
    await waitFor(`${name} ${t}: Settings`, async () => (await heading()) === '/settings Settings', 15000);
    await h.at('/logs');
    await waitFor(`${name} ${t}: Logs`, async () => (await heading()) === '/logs Logs', 15000);
    await noText('Logs');
  }
  await d.exec(`localStorage.setItem('theme', 'korvel-light');`);
  expect(findings.length === 0, `${findings.length} accessibility violations:\n  ${findings.join('\n  ')}`);
}

// Once the store is free: the pages go on by themselves, without a reload.
// `after`: the kind of the notice once the store opened (a damaged file set
// aside says so); none by default.
async function goesOn(name, d, after) {
  const h = helpers(d);
  await h.at('/sessions');
  await waitFor(`${name}: the store opened`, async () => {
    const notice = (await h.invoke('get_store_notice')).value;
    return after ? notice?.kind === after : notice === null;
  }, 60000);
  if (after) {
    // A new store in place of the one set aside: the page's SQL service
    // opens it, for writing too.
    await waitFor(`${name}: the page's SQL service on the new store`, async () => {
      const r = await h.invoke('plugin:sql|execute', { db: 'sqlite:korvel.db', query: 'UPDATE agent_sessions SET file_size = file_size', values: [] });
      return r.ok;
    }, 30000);
    return;
  }
  await waitFor(`${name}: the list, by itself`, async () => (await h.testid('session-count')) === `${SESSIONS} sessions found`, 30000);
  expect((await h.buttons()).includes('Rescan'), `${name}: no Rescan once the store opened`);
  expect(!(await h.testid('store-notice')), `${name}: the notice stayed`);
  await h.navTo('Dashboard');
  await waitFor(`${name}: the Dashboard's count`, async () => (await h.testid('total-sessions')) === String(SESSIONS), 15000);
  saveScreen(`${name}-opened-dashboard.png`, await h.rect());
  // The page's own SQL service opened (and migrated) the file too.
  const loaded = await h.invoke('plugin:sql|select', { db: 'sqlite:korvel.db', query: 'SELECT COUNT(*) AS n FROM agent_sessions', values: [] });
  expect(loaded.ok && loaded.value[0].n === SESSIONS, `${name}: the page's SQL service ${JSON.stringify(loaded)}`);
  // ... for writing, not a connection left read-only from the start.
  const wrote = await h.invoke('plugin:sql|execute', {
    db: 'sqlite:korvel.db',
    query: 'UPDATE agent_sessions SET file_size = file_size + 1 WHERE id = (SELECT MIN(id) FROM agent_sessions)',
    values: [],
  });
  expect(wrote.ok && wrote.value.rowsAffected === 1, `${name}: a write through the page's SQL service ${JSON.stringify(wrote)}`);
}

// --- the states ----------------------------------------------------------------
const STATES = [
  {
    name: 'held',
    kind: 'unavailable',
    cause: 'held',
    message: 'database is locked',
    async make(home) {
      // A second connection holds the file until it is told to let go.
      const holder = spawn('sqlite3', [storeFile(home)], { stdio: ['pipe', 'ignore', 'inherit'] });
      holder.stdin.write('PRAGMA locking_mode=EXCLUSIVE;\nBEGIN EXCLUSIVE;\nSELECT 1;\n');
      const exited = new Promise((r) => holder.once('exit', r));
      return {
        release: async () => {
          holder.stdin.end('COMMIT;\n');
          await exited;
        },
        undo: () => holder.kill('SIGKILL'),
      };
    },
  },
  {
    name: 'read-only-folder',
    kind: 'unavailable',
    cause: 'read-only-folder',
    message: '(the folder it is in is read-only)',
    mounts: true,
    async make(home) {
      const dir = storeDir(home);
      mount(['--bind', dir], dir);
      mount(['-o', 'remount,ro,bind'], dir);
      return { release: async () => mount(['-o', 'remount,rw,bind'], dir) };
    },
  },
  {
    name: 'read-only-file',
    kind: 'unavailable',
    cause: 'read-only-file',
    message: '(the file is read-only)',
    mounts: true,
    async make(home) {
      const file = storeFile(home);
      mount(['--bind', file], file);
      mount(['-o', 'remount,ro,bind'], file);
      return { release: async () => mount(['-o', 'remount,rw,bind'], file) };
    },
  },
  {
    name: 'damaged-stuck',
    kind: 'unusable',
    message: 'could not be moved aside',
    after: 'damaged',
    mounts: true,
    async make(home) {
      fs.writeFileSync(storeFile(home), Buffer.alloc(8192, 'garbage '));
      for (const c of ['-wal', '-shm']) fs.rmSync(storeFile(home) + c, { force: true });
      mount(['--bind', storeDir(home)], storeDir(home));
      mount(['-o', 'remount,ro,bind'], storeDir(home));
      // Writable again: the damaged file is set aside and a new store records.
      return { release: async () => mount(['-o', 'remount,rw,bind'], storeDir(home)) };
    },
  },
  {
    name: 'newer',
    kind: 'newer',
    async make(home) {
      sqlite(storeFile(home), "INSERT INTO korvel_migrations (version, description, success, checksum, execution_time) VALUES (9999, 'from a newer version', 1, x'00', 0);\n");
      return {};
    },
  },
  {
    name: 'disk-full',
    kind: 'unavailable',
    cause: 'disk-full',
    mounts: true,
    async make(home) {
      // The store's folder on a small file system of its own, filled up.
      const dir = storeDir(home);
      const kept = fs.readFileSync(storeFile(home));
      fs.rmSync(dir, { recursive: true });
      fs.mkdirSync(dir);
      mount(['-t', 'tmpfs', '-o', `size=${kept.length + 64 * 1024}`, 'tmpfs'], dir);
      fs.writeFileSync(storeFile(home), kept);
      const fill = path.join(dir, 'fill');
      const fd = fs.openSync(fill, 'w');
      try {
        for (;;) fs.writeSync(fd, Buffer.alloc(4096));
      } catch (e) {
        if (e.code !== 'ENOSPC') throw e;
      } finally {
        fs.closeSync(fd);
      }
      // On a failure: what the small file system held and had free.
      const describe = () => {
        const st = fs.statfsSync(dir);
        const files = fs.readdirSync(dir).map((f) => `${f} ${fs.statSync(path.join(dir, f)).size}`);
        return `${dir}: ${files.join(', ')}; ${st.bavail * st.bsize} bytes free`;
      };
      return { release: async () => fs.rmSync(fill), describe };
    },
  },
];

const only = process.env.KORVEL_E2E_STATES ? process.env.KORVEL_E2E_STATES.split(',') : null;
const results = [];
for (const state of STATES) {
  if (only && !only.includes(state.name)) continue;
  if (state.mounts && noMount) {
    console.log(`SKIP ${state.name}: mounting is not permitted here (${noMount})`);
    continue;
  }
  const t0 = Date.now();
  let made = null;
  let win = null;
  try {
    const { home, env } = makeHome(state.name);
    made = await state.make(home);
    win = await openWindow(env);
    await closedWindow(state.name, win.d, state.kind, state.message, state.cause);
    if (made.release) {
      await made.release();
      await goesOn(state.name, win.d, state.after);
    }
    results.push({ name: state.name, ok: true });
    console.log(`PASS ${state.name} (${Date.now() - t0} ms)`);
  } catch (e) {
    results.push({ name: state.name, ok: false });
    console.log(`FAIL ${state.name}: ${e.stack ?? e}`);
    if (made?.describe) console.log(`  ${made.describe()}`);
    saveScreen(`FAIL-${state.name}.png`);
  } finally {
    if (win) await win.close().catch(() => {});
    made?.undo?.();
    unmountAll();
  }
}
fs.rmSync(root, { recursive: true, force: true });
const failed = results.filter((r) => !r.ok);
console.log(`${results.length - failed.length} passed, ${failed.length} failed`);
console.log(`screenshots in ${artifacts}`);
process.exit(failed.length ? 1 : 0);
