// End-to-end tests of korvel-desktop: a real window, driven through
// WebKitWebDriver over plain HTTP.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { ANSWERS, FakeAi } from './fakeAi.mjs';
import {
  Driver, POST, THEMES, TOUR_DONE, axeFindings as axeOf, expect, expectNoFindings, freePort, grabScreen,
  inEachTheme, makeRunner, pageHelpers, saveScreenTo, short, waitFor,
} from './harness.mjs';
import { seedStore } from './wait.mjs';

const binary = process.argv[2];
if (!binary || !fs.existsSync(binary)) {
  console.error('usage: desktop.e2e.mjs <korvel-desktop>');
  process.exit(2);
}
const driverBin = process.env.KORVEL_WEBDRIVER || 'WebKitWebDriver';
const artifacts = process.env.KORVEL_E2E_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-e2e-out-'));
fs.mkdirSync(artifacts, { recursive: true });
// The other window tests keep theirs in folders of their own below, or
// (the provider waits', which may be running beside this one) by a prefix.
for (const f of fs.readdirSync(artifacts))
  if (f.endsWith('.png') && !f.startsWith('provider-waits-')) fs.rmSync(path.join(artifacts, f), { force: true });

const saveScreen = (name, crop) => saveScreenTo(artifacts, name, crop);

const axeFindings = (where) => axeOf(d, where);
async function sql(statement, params = []) {
  const r = await d.execAsync(POST, ['execute_sql', { sql: statement, params }]);
  if (!r.ok) throw new Error(`execute_sql: ${r.error}`);
  return r.value;
}
// The tour as drawn: its popover once placed (null before), its buttons, its
// target and the spotlight over it, and where the focus is.
const TOUR_NOW = `
  const tour = document.querySelector('[data-testid=tour]');
  const pop = tour && tour.querySelector('[role=dialog]');
  if (!pop || getComputedStyle(pop.parentElement).visibility === 'hidden') return null;
  const r = (e) => { const b = e.getBoundingClientRect(); return [Math.round(b.left), Math.round(b.top), Math.round(b.right), Math.round(b.bottom)]; };
  const name = tour.dataset.target;
  const target = name ? document.querySelector('[data-tour="' + name + '"]') : null;
  const spot = tour.querySelector('[data-testid=tour-spotlight]');
  const main = document.querySelector('main');
  return { w: innerWidth, h: innerHeight, title: (pop.querySelector('h3') || pop).textContent.trim(), pop: r(pop),
    buttons: [...pop.querySelectorAll('button')].map((b) => [b.textContent.trim(), ...r(b)]),
    target: target && r(target), spot: spot && r(spot), inMain: !!(target && main.contains(target)), main: r(main),
    focused: pop.contains(document.activeElement) ? document.activeElement.textContent.trim() : null };`;
// What is wrong with a drawn step: anything off the window, a spotlight off
// its target, a target out of view, a popover over the target it explains.
function tourFaults(s) {
  const faults = [['popover', ...s.pop], ...s.buttons].filter(([, l, t, r, b]) => l < 0 || t < 0 || r > s.w || b > s.h)
    .map((x) => `outside the window: ${JSON.stringify(x)}`);
  if (s.target) {
    const [l, t, r, b] = s.target;
    const want = [l - 4, t - 4, r + 4, b + 4];
    if (!s.spot || s.spot.some((v, i) => Math.abs(v - want[i]) > 1)) faults.push(`spotlight ${JSON.stringify(s.spot)} off its target ${JSON.stringify(s.target)}`);
    const [, top, , bottom] = s.inMain ? s.main : [0, 0, s.w, s.h];
    if (t < top || (b > bottom && b - t <= bottom - top)) faults.push(`target ${JSON.stringify(s.target)} not in view (${top}..${bottom})`);
    const [pl, pt, pr, pb] = s.pop;
    const covers = pl < r && pr > l && pt < b && pb > t;
    if (covers && b - t < (bottom - top) / 2) faults.push(`popover ${JSON.stringify(s.pop)} covers its target`);
  }
  return faults;
}
const tourShown = () => waitFor('placed popover', () => d.exec(TOUR_NOW), 10000);
// A page still filling in may move the target for a moment: the spotlight follows.
const tourOnTarget = (what) =>
  waitFor(what, async () => {
    const s = await d.exec(TOUR_NOW);
    if (!s) throw new Error('no popover');
    const f = tourFaults(s);
    if (f.length) throw new Error(`step "${s.title}" in the ${s.w}x${s.h} window: ${f.join('; ')}`);
    return s;
  }, 5000);

// --- environment: private home, a recording xdg-open -----------------------
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-e2e-home-'));
const binDir = path.join(home, 'bin');
const opened = path.join(home, 'opened.txt');
fs.mkdirSync(binDir);
fs.writeFileSync(path.join(binDir, 'xdg-open'), `#!/bin/sh\necho "$1" >> "${opened}"\n`, { mode: 0o755 });

// Sessions of two providers, each in a project directory of its own.
const work = path.join(home, 'work');
const claudeProject = path.join(home, '.claude', 'projects', 'alpha');
fs.mkdirSync(claudeProject, { recursive: true });
for (const p of ['alpha', 'beta']) fs.mkdirSync(path.join(work, p), { recursive: true });
const claudeLines = (id, cwd, t0, t1) =>
  [
    { type: 'user', sessionId: id, cwd, timestamp: t0, message: { role: 'user', content: 'hello' } },
    { type: 'assistant', sessionId: id, cwd, timestamp: t1, message: { role: 'assistant', content: 'hi' } },
  ]
    .map((l) => JSON.stringify(l))
    .join('\n') + '\n';
const claudeIds = ['5d3c2a10-0000-4000-8000-000000000001', '5d3c2a10-0000-4000-8000-000000000002'];
fs.writeFileSync(
  path.join(claudeProject, `${claudeIds[0]}.jsonl`),
  claudeLines(claudeIds[0], path.join(work, 'alpha'), '2025-03-09T10:00:00.000Z', '2025-03-09T10:45:00.000Z'),
);
fs.writeFileSync(
  path.join(claudeProject, `${claudeIds[1]}.jsonl`),
  claudeLines(claudeIds[1], path.join(work, 'alpha'), '2025-03-10T09:00:00.000Z', '2025-03-10T10:00:00.000Z'),
);
const codexDir = path.join(home, '.codex', 'sessions', '2025', '03', '09');
fs.mkdirSync(codexDir, { recursive: true });
fs.writeFileSync(
  path.join(codexDir, 'rollout-2025-03-09T11-00-00-0199a1b2.jsonl'),
  [
    { timestamp: '2025-03-09T11:00:00.000Z', type: 'session_meta', payload: { id: '0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b', timestamp: '2025-03-09T11:00:00.000Z', cwd: path.join(work, 'beta'), originator: 'codex_cli_rs' } },
    { timestamp: '2025-03-09T11:20:00.000Z', type: 'response_item', payload: { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'fix it' }] } },
  ]
    .map((l) => JSON.stringify(l))
    .join('\n') + '\n',
);
// A session in a git repository of two commits with a context file, and a
// session whose transcript holds hostile markup; both recorded straight into
// the database by the tests below.
const gammaDir = path.join(work, 'gamma');
fs.mkdirSync(path.join(gammaDir, 'src'), { recursive: true });
const git = (...a) => spawnSync('git', ['-c', 'user.name=e2e', '-c', 'user.email=e2e@example.com', ...a], { cwd: gammaDir }).stdout.toString().trim();
git('init', '-q');
fs.writeFileSync(path.join(gammaDir, 'CLAUDE.md'), '# Gamma rules\n\n- Keep tests green\n- Small commits\n');
fs.writeFileSync(path.join(gammaDir, 'src', 'a.ts'), 'export const a = 1;\nexport const b = 2;\n');
git('add', '.');
git('commit', '-q', '-m', 'one');
const gammaFirst = git('rev-parse', 'HEAD');
fs.writeFileSync(path.join(gammaDir, 'src', 'a.ts'), 'export const a = 1;\nexport const b = 3;\nexport const c = 4;\n');
fs.writeFileSync(path.join(gammaDir, 'src', 'new.ts'), 'export const fresh = true;\n');
git('add', '.');
git('commit', '-q', '-m', 'two');
const gammaLatest = git('rev-parse', 'HEAD');
const gammaId = '7a1b2c3d-0000-4000-8000-0000000000aa';
const hostileId = '7a1b2c3d-0000-4000-8000-0000000000bb';
const sessionEnd = Date.now() - 3 * 86_400_000;
// Inside the Claude Code home (where transcripts may be read) but outside its projects (not imported).
const gammaFile = path.join(home, '.claude', 'e2e-fixtures', `${gammaId}.jsonl`);
fs.mkdirSync(path.dirname(gammaFile), { recursive: true });
const at0 = new Date(sessionEnd - 1_800_000).toISOString();
const at1 = new Date(sessionEnd - 1_200_000).toISOString();
const at2 = new Date(sessionEnd).toISOString();
fs.writeFileSync(
  gammaFile,
  [
    { uuid: 'g1', type: 'user', sessionId: gammaId, cwd: gammaDir, timestamp: at0, message: { role: 'user', content: 'Please change b and add a fresh module.' } },
    { uuid: 'g2', type: 'assistant', sessionId: gammaId, cwd: gammaDir, timestamp: at1,
      message: { role: 'assistant', content: [{ type: 'tool_use', id: 'tool-1', name: 'Read', input: { file_path: path.join(gammaDir, 'CLAUDE.md') } }] } },
    { uuid: 'g3', type: 'user', sessionId: gammaId, cwd: gammaDir, timestamp: at1,
      message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'tool-1', content: 'Read CLAUDE.md: keep tests green' }] } },
    { uuid: 'g4', type: 'assistant', sessionId: gammaId, cwd: gammaDir, timestamp: at2, message: { role: 'assistant', content: 'Done: **b** is 3 and `src/new.ts` exists.' } },
  ].map((l) => JSON.stringify(l)).join('\n') + '\n',
);
const hostileCorpus = JSON.parse(fs.readFileSync(new URL('../../ui/src/features/transcripts/model/fixtures/hostile.json', import.meta.url), 'utf8'));
const hostileFile = path.join(home, '.claude', 'e2e-fixtures', `${hostileId}.jsonl`);
fs.writeFileSync(
  hostileFile,
  [
    { uuid: 'h0', type: 'user', sessionId: hostileId, cwd: gammaDir, timestamp: at0, message: { role: 'user', content: 'Show me the samples.' } },
    // A tool result of one long unbroken token: it must stay inside its card.
    { uuid: 'hl1', type: 'assistant', sessionId: hostileId, cwd: gammaDir, timestamp: at0,
      message: { role: 'assistant', content: [{ type: 'tool_use', id: 'tool-long', name: 'Bash', input: { command: 'cat token' } }] } },
    { uuid: 'hl2', type: 'user', sessionId: hostileId, cwd: gammaDir, timestamp: at0,
      message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'tool-long', content: `token-${'x'.repeat(400)}` }] } },
    ...hostileCorpus.map((text, i) => ({ uuid: `h${i + 1}`, type: 'assistant', sessionId: hostileId, cwd: gammaDir, timestamp: at1,
      message: { role: 'assistant', content: `**Hostile sample ${i + 1}**\n\n${text}` } })),
  ].map((l) => JSON.stringify(l)).join('\n') + '\n',
);
const phaseAnalysis = {
  phases: [
    { phaseType: 'analysis_planning', startStep: 1, endStep: 1, stepCount: 1, durationMs: 60_000, summary: 'The user asks for two changes.' },
    { phaseType: 'execution', startStep: 2, endStep: 4, stepCount: 3, durationMs: 125_000, summary: 'The assistant reads the rules and edits the code.' },
  ],
  totalPhases: 2, totalSteps: 4, sessionDurationMs: 1_800_000, pattern: 'spec -> execute',
};

// A repository of one commit with today's uncommitted work (+17 -1), and two
// sessions read from history in it: one that ended a day ago, one running;
// and one the watcher followed, which ended a day ago.
const deltaDir = path.join(work, 'delta');
fs.mkdirSync(deltaDir, { recursive: true });
const inDelta = (...a) => spawnSync('git', ['-c', 'user.name=e2e', '-c', 'user.email=e2e@example.com', ...a], { cwd: deltaDir }).stdout.toString().trim();
inDelta('init', '-q');
fs.writeFileSync(path.join(deltaDir, 'notes.txt'), 'one\ntwo\nthree\n');
inDelta('add', '.');
inDelta('commit', '-q', '-m', 'only');
const deltaHead = inDelta('rev-parse', 'HEAD');
fs.writeFileSync(path.join(deltaDir, 'notes.txt'), `one\n${Array.from({ length: 17 }, (_, i) => `today ${i}`).join('\n')}\nthree\n`);
const deltaEndedId = '7a1b2c3d-0000-4000-8000-0000000000d1';
const deltaRunningId = '7a1b2c3d-0000-4000-8000-0000000000d2';
const deltaWatchedId = '7a1b2c3d-0000-4000-8000-0000000000d3';
const deltaFiles = Object.fromEntries([deltaEndedId, deltaRunningId, deltaWatchedId].map((id) => {
  const f = path.join(home, '.claude', 'e2e-fixtures', `${id}.jsonl`);
  fs.writeFileSync(f, claudeLines(id, deltaDir, at0, at1));
  return [id, f];
}));
// Shown for an ended session whose commits are equal.
const NOT_LOOKED_AT = 'No commits were made during this session. Uncommitted work is shown only while a session is live.';

// The account server of the sign-in: its page sends the browser straight
// back to the callback with a key; the session check knows that key.
const accountKey = 'acct-e2e-key-5f1c';
const accountServer = http.createServer((req, res) => {
  const u = new URL(req.url, 'http://127.0.0.1');
  if (u.pathname === '/auth/desktop') {
    res.statusCode = 302;
    res.setHeader('Location', `${u.searchParams.get('redirect_uri')}?key=${accountKey}&tenant_id=t-e2e&tenant_name=E2E`);
    res.end();
  } else if (u.pathname === '/auth/session' && req.headers.authorization === `Bearer ${accountKey}`) {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ user: { username: 'grace', name: 'Grace Hopper' } }));
  } else {
    res.statusCode = 401;
    res.end('no');
  }
});
await new Promise((r) => accountServer.listen(0, '127.0.0.1', r));
const accountBase = `http://127.0.0.1:${accountServer.address().port}`;
const callbackPorts = [await freePort(), await freePort()];

const providerFile = (id) => path.join(home, '.korvel', 'providers', `${id}.json`);
const readJson = (f) => (fs.existsSync(f) ? JSON.parse(fs.readFileSync(f, 'utf8')) : null);

// --- a loopback HTTPS update feed with a CA and minisign key of its own ----
const feedDir = path.join(home, 'feed');
fs.mkdirSync(feedDir);
const tool = (cmd, args) => {
  const r = spawnSync(cmd, args, { cwd: feedDir, stdio: ['ignore', 'ignore', 'pipe'] });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
};
const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
tool('openssl', ['req', '-x509', ...ec, '-days', '2', '-subj', '/CN=Korvel Test CA', '-keyout', 'ca.key', '-out', 'ca.pem',
  '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
tool('openssl', ['req', ...ec, '-subj', '/CN=127.0.0.1', '-keyout', 'server.key', '-out', 'server.csr']);
fs.writeFileSync(path.join(feedDir, 'server.ext'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
tool('openssl', ['x509', '-req', '-days', '2', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
  '-extfile', 'server.ext', '-out', 'server.pem']);
tool('minisign', ['-G', '-W', '-p', 'release.pub', '-s', 'release.key']);
const updatePackage = crypto.randomBytes(256 * 1024);
fs.writeFileSync(path.join(feedDir, 'pkg.deb'), updatePackage);
// Signed as the release of the version the feed states: the trusted comment names its file.
tool('minisign', ['-S', '-s', 'release.key', '-m', 'pkg.deb', '-t', 'timestamp:1764547200\tfile:korvel-desktop_0.2.0_amd64.deb']);
const tampered = Buffer.from(updatePackage);
tampered[1000] ^= 1;
const feed = { package: tampered, manifestHits: 0 };
const feedServer = https.createServer(
  { key: fs.readFileSync(path.join(feedDir, 'server.key')), cert: fs.readFileSync(path.join(feedDir, 'server.pem')) },
  (req, res) => {
    if (req.url === '/desktop/linux-x86_64/latest.json') {
      feed.manifestHits++;
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({
        version: '0.2.0',
        notes: 'Test release',
        pub_date: '2026-12-01T00:00:00Z',
        platforms: { 'linux-x86_64': {
          url: `https://127.0.0.1:${feedServer.address().port}/pkg.deb`,
          signature: fs.readFileSync(path.join(feedDir, 'pkg.deb.minisig')).toString('base64') } },
      }));
    } else if (req.url === '/fetch-probe') {
      res.setHeader('X-Probe', req.headers['x-probe'] || '');
      res.end('probe body');
    } else if (req.url === '/pkg.deb') {
      res.setHeader('Content-Type', 'application/octet-stream');
      res.end(feed.package);
    } else {
      res.statusCode = 404;
      res.end();
    }
  },
);
await new Promise((r) => feedServer.listen(0, '127.0.0.1', r));
// The installer and the "installed program" the restart starts: both record.
const installedCopy = path.join(home, 'installed.deb');
const restartMarker = path.join(home, 'restarted.txt');
fs.writeFileSync(path.join(binDir, 'record-install'), `#!/bin/sh\ncp "$1" "${installedCopy}"\n`, { mode: 0o755 });
fs.writeFileSync(path.join(binDir, 'installed-korvel'), `#!/bin/sh\necho started >> "${restartMarker}"\n`, { mode: 0o755 });

// The AI services, faked on loopback; the page may connect there only under automation.
const fakeAi = new FakeAi();
await fakeAi.start();

const port = await freePort();
const driverProc = spawn(driverBin, [`--port=${port}`], {
  env: {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    PATH: `${binDir}:${process.env.PATH}`,
    KORVEL_AUTOMATION: '1',
    KORVEL_TEST_AI_ORIGIN: fakeAi.origin,
    KORVEL_AUTH_CALLBACK_PORTS: callbackPorts.join(','),
    NO_COLOR: '1',
    KORVEL_TEST_UPDATER_ENDPOINT: `https://127.0.0.1:${feedServer.address().port}/desktop/{{target}}-{{arch}}/latest.json`,
    KORVEL_TEST_UPDATER_PUBKEY: fs.readFileSync(path.join(feedDir, 'release.pub'), 'utf8'),
    KORVEL_TEST_UPDATER_CA_FILE: path.join(feedDir, 'ca.pem'),
    KORVEL_TEST_UPDATER_INSTALLER: path.join(binDir, 'record-install'),
    KORVEL_TEST_UPDATER_PROGRAM: path.join(binDir, 'installed-korvel'),
  },
  stdio: ['ignore', 'inherit', 'inherit'],
});
const d = new Driver(`http://127.0.0.1:${port}`);
const { results, test } = makeRunner(artifacts);
const { appReady, pageText, textShown, at, settle, windowRect } = pageHelpers(d);

// A pixel of the content area's padding, just below the header, right of the sidebar.
function contentPixel() {
  const scr = grabScreen();
  return d
    .exec(`const m = document.querySelector('main').getBoundingClientRect();
           return { x: Math.round(m.left + 8), y: Math.round(m.top + 8), sx: window.screenX, sy: window.screenY,
                    ow: window.outerWidth, oh: window.outerHeight };`)
    // Without a window manager the window may not know where it is: it was centred.
    .then((r) => {
      const sx = r.sx || Math.round((scr.w - r.ow) / 2);
      const sy = r.sy || Math.round((scr.h - r.oh) / 2);
      return scr.at(sx + r.x, sy + r.y);
    });
}

let started = false;
try {
  await waitFor('WebKitWebDriver', async () => (await fetch(`http://127.0.0.1:${port}/status`)).ok, 20000);
  await d.start(path.resolve(binary));
  started = true;

  await test('page loads from the embedded assets and the gate opens', async () => {
    await waitFor('app origin', async () => (await d.url()).startsWith('korvel://localhost/'));
    const info = await d.exec(`return {
      title: document.title,
      css: [...document.styleSheets].some((s) => s.href && s.href.includes('/assets/')),
      logo: document.querySelector('img') ? document.querySelector('img').naturalWidth : 0 };`);
    expect(info.title === 'Korvel', `title ${info.title}`);
    await waitFor('loading screen removed and app shown', appReady);
    const logo = await d.exec(`return document.querySelector('#app-root header img').naturalWidth;`);
    expect(logo === 44, `logo width ${logo}`);
    expect(info.css, 'style sheet not loaded from /assets/');
    const db = path.join(home, '.config', 'com.korvel.desktop', 'korvel.db');
    expect(fs.existsSync(db), `database file missing at ${db}`);
  });

  // Escape ends the tour at any step: the one a first start opens and one
  // started from the header; focus goes back to what had it.
  await test('a first start runs the tour; Escape ends it at steps 1 and 2 in both themes, focus back where it was; Skip completes it', async () => {
    const tourThere = () => d.exec(`return !!document.querySelector('[data-testid=tour]');`);
    const staysGone = async (what) => {
      await waitFor(`${what}: tour closed`, async () => !(await tourThere()), 5000);
      // The starter used to bring a closed tour back 1 s later.
      await new Promise((r) => setTimeout(r, 2500));
      expect(!(await tourThere()), `${what}: the tour came back`);
    };
    const focused = () => d.exec(`const e = document.activeElement;
      return e === document.querySelector('main') ? 'main' : (e && (e.getAttribute('aria-label') || e.textContent.trim())) || null;`);
    for (const theme of THEMES) {
      if (theme !== THEMES[0]) {
        // A fresh start in the other theme: the tour never completed, not running.
        await d.exec(`localStorage.setItem('theme', arguments[0]); localStorage.removeItem('korvel-onboarding-storage');`, [theme]);
        await at('/');
      }
      await textShown('Welcome to Korvel!');
      saveScreen(`tour-first-start-${short(theme)}.png`, await windowRect());
      // Step 1 of the tour that opened by itself: nothing had the focus before it.
      await d.keys('\uE00C');
      await staysGone(`${short(theme)} step 1`);
      expect((await focused()) === 'main', `focus after the tour: ${await focused()}`);
      // Resumed from the header's button (pressed from the keyboard), step 2, Escape.
      await d.exec(`document.querySelector('button[aria-label="Take a tour"]').focus();`);
      await d.keys('\uE007');
      await textShown('Next (Step 1 of 15)');
      await d.clickText('[data-testid=tour] button', 'Next (Step 1 of 15)');
      await textShown('Active Providers');
      await waitFor('focus in the popover', async () => (await focused()) === 'Next (Step 2 of 15)');
      saveScreen(`tour-step-2-${short(theme)}.png`, await windowRect());
      await d.keys('\uE00C');
      await staysGone(`${short(theme)} step 2`);
      expect((await focused()) === 'Take a tour', `focus after the tour: ${await focused()}`);
      const stored = await d.exec(`return JSON.parse(localStorage.getItem('korvel-onboarding-storage'));`);
      expect(stored.state.hasCompletedTour === false && stored.state.currentStepIndex === 1, JSON.stringify(stored));
    }
    // Not completed, so the next start offers it again where it stopped; Skip completes it.
    await d.exec(`localStorage.setItem('theme', 'korvel-light');`);
    await at('/');
    // The dashboard has an "Active Providers" card too: wait for the tour itself.
    await waitFor('the tour offered again', tourThere, 5000);
    await textShown('Active Providers');
    await d.clickText('button', 'Skip Tour');
    await waitFor('tour gone', async () => !(await tourThere()), 5000);
    const stored = await d.exec(`return JSON.parse(localStorage.getItem('korvel-onboarding-storage'));`);
    expect(stored.state.hasCompletedTour === true && stored.version === 0, JSON.stringify(stored));
    await at('/');
    await new Promise((r) => setTimeout(r, 1500));
    expect(!(await tourThere()), 'a completed tour started again');
    // The window really paints: the content area shows the light gradient, not a blank view.
    await waitFor('painted window', async () => {
      const [r, g, b] = await contentPixel();
      if (r > 180 && g > 200 && b > 200 && !(r === 255 && g === 255 && b === 255)) return true;
      throw new Error(`content pixel ${r},${g},${b}`);
    });
    saveScreen('window.png');
  });

  for (const [w, h] of [[1024, 768], [1920, 1080]])
  await test(`at ${w}x${h} every tour step sits on its target, scrolled into view, with its buttons inside the window`, async () => {
    await d.setRect(w, h);
    await waitFor(`${w} wide`, async () => (await d.exec('return window.innerWidth;')) <= w);
    await d.click(await d.find('button[aria-label="Take a tour"]'));
    const seen = [];
    for (let n = 0; n < 20; n++) {
      // The popover is placed once measured; until then it is hidden.
      await tourShown();
      const s = await tourOnTarget(`step ${n + 1} on its target`);
      seen.push(s.title);
      const primary = s.buttons.find(([t]) => t === 'Finish' || t.startsWith('Next'));
      if (primary[0] === 'Finish') {
        await d.clickText('[data-testid=tour] button', 'Finish');
        break;
      }
      await d.clickText('[data-testid=tour] button', primary[0]);
      await waitFor('next step', async () => !(await d.exec(`return [...document.querySelectorAll('[data-testid=tour] button')]
        .some((b) => b.textContent.trim() === arguments[0]);`, [primary[0]])), 10000);
    }
    expect(seen.length === 15, `steps seen: ${JSON.stringify(seen)}`);
    await waitFor('tour gone', async () => !(await d.exec(`return !!document.querySelector('[data-testid=tour]');`)), 5000);
    await d.setRect(1280, 800);
  });

  // A new user's window: the setup panel above the field opens late and
  // pushes it down, off a 768 px window.
  await test('at 1024x768 the Home Directory step sits on the field in both themes, follows it down, keeps Tab in its popover and hands focus back', async () => {
    await d.setRect(1024, 768);
    for (const theme of THEMES) {
      await d.exec(`localStorage.setItem('theme', arguments[0]);
        localStorage.setItem('korvel-onboarding-storage', arguments[1]);`,
        [theme, JSON.stringify({ state: { hasCompletedTour: false, isTourRunning: true, currentStepIndex: 3 }, version: 0 })]);
      await at('/provider/claude-code');
      await waitFor('1024 wide', async () => (await d.exec('return window.innerWidth;')) <= 1024);
      let s = await tourShown();
      expect(s.title === 'Home Directory', `step shown: ${s.title}`);
      await tourOnTarget(`${short(theme)} on arrival`);
      saveScreen(`tour-home-directory-${short(theme)}-1024x768.png`, await windowRect());

      // Open the setup instructions above the field (the page behind the tour takes no clicks).
      const opened = await d.exec(`const b = [...document.querySelectorAll('main button[aria-expanded]')]
        .find((e) => e.textContent.includes('Setup Instructions'));
        if (!b) return false; if (b.getAttribute('aria-expanded') !== 'true') b.click(); return true;`);
      expect(opened, 'no setup instructions panel');
      await waitFor('panel open', () => d.exec(`return !!document.querySelector('main .setup-markdown');`));
      s = await tourOnTarget(`${short(theme)} with the panel open`);
      expect(s.target[1] > 300, `the open panel did not push the field down: ${JSON.stringify(s.target)}`);
      saveScreen(`tour-home-directory-panel-open-${short(theme)}-1024x768.png`, await windowRect());

      // Tab goes round the popover's buttons, never to the page behind.
      await waitFor('focus in the popover', async () => (await d.exec(TOUR_NOW)).focused !== null);
      const stops = [];
      for (let i = 0; i < 4; i++) {
        await d.keys('\uE004');
        stops.push((await d.exec(TOUR_NOW)).focused);
      }
      expect(JSON.stringify(stops) === JSON.stringify(['Skip Tour', 'Back', 'Next (Step 4 of 15)', 'Skip Tour']), `Tab stops: ${JSON.stringify(stops)}`);
      expect(await d.exec(`return document.getElementById('app-root').hasAttribute('inert');`), 'the page behind the tour is reachable');

      await d.clickText('[data-testid=tour] button', 'Skip Tour');
      await waitFor('tour gone', async () => !(await d.exec(`return !!document.querySelector('[data-testid=tour]');`)), 5000);
      const after = () => d.exec(`return { inert: document.getElementById('app-root').hasAttribute('inert'),
        main: document.activeElement === document.querySelector('main') };`);
      await waitFor('focus back on the page', async () => { const a = await after(); return !a.inert && a.main; }, 3000)
        .catch(async () => { throw new Error(`after the tour: ${JSON.stringify(await after())}`); });
    }
    await d.exec(`localStorage.setItem('theme', 'korvel-light');`);
    await d.setRect(1280, 800);
  });

  await d.exec(`localStorage.setItem('korvel-onboarding-storage', arguments[0]);`, [TOUR_DONE]).catch(() => {});
  if (await d.exec(`return !!document.querySelector('[data-testid=tour]');`).catch(() => false)) await at('/');

  await test('command round trip through the bridge', async () => {
    const r = await d.execAsync(POST, ['load_provider_config_command', { providerId: 'claude-code' }]);
    expect(r.ok === true, JSON.stringify(r));
    expect(r.value.enabled === false && r.value.projectSelection === 'ALL', JSON.stringify(r.value));
    const bad = await d.execAsync(POST, ['load_provider_config_command', {}]);
    expect(bad.ok === false && typeof bad.error === 'string' && bad.error.length > 0, JSON.stringify(bad));
    const unknown = await d.execAsync(POST, ['no_such_command', {}]);
    expect(unknown.ok === false && unknown.error === 'Command no_such_command not found', JSON.stringify(unknown));
    const sql = await d.execAsync(POST, ['plugin:sql|load', { db: 'sqlite:korvel.db' }]);
    expect(sql.ok && sql.value === 'sqlite:korvel.db', JSON.stringify(sql));
    const version = await d.execAsync(POST, ['plugin:app|version', {}]);
    expect(version.ok && version.value === '0.1.34', JSON.stringify(version));
  });

  await test('service commands outside the grants are refused', async () => {
    for (const cmd of ['plugin:shell|execute', 'plugin:process|exit', 'plugin:window|close', 'plugin:webview|create_webview']) {
      const r = await d.execAsync(POST, [cmd, {}]);
      expect(!r.ok && r.error === `Command ${cmd} not allowed by ACL`, `${cmd}: ${JSON.stringify(r)}`);
    }
    const granted = await d.execAsync(POST, ['plugin:sql|execute', {}]);
    expect(!granted.ok && granted.error.startsWith('invalid args for command execute'), JSON.stringify(granted));
    expect(await appReady(), 'window left the app');
  });

  await test('the http and sql services answer', async () => {
    const feedOrigin = `https://127.0.0.1:${feedServer.address().port}`;
    const outside = await d.execAsync(POST, ['plugin:http|fetch', { url: 'https://example.com/' }]);
    expect(!outside.ok && outside.error === 'url not allowed on the configured scope: https://example.com/',
      JSON.stringify(outside));
    const made = await d.execAsync(POST, ['plugin:http|fetch',
      { url: `${feedOrigin}/fetch-probe`, method: 'GET', headers: [['X-Probe', 'p1']], body: null }]);
    expect(made.ok && Number.isInteger(made.value.rid) && made.value.rid > 0, JSON.stringify(made));
    const { rid } = made.value;
    const head = await d.execAsync(POST, ['plugin:http|fetch_send', { rid }]);
    expect(head.ok && head.value.status === 200 && head.value.statusText === 'OK' && head.value.rid === rid &&
      head.value.url === `${feedOrigin}/fetch-probe` &&
      head.value.headers.some(([n, v]) => n.toLowerCase() === 'x-probe' && v === 'p1'), JSON.stringify(head));
    const body = await d.execAsync(POST, ['plugin:http|fetch_read_body', { rid }]);
    expect(body.ok && atob(body.value) === 'probe body', JSON.stringify(body));
    const other = await d.execAsync(POST, ['plugin:http|fetch', { url: `${feedOrigin}/fetch-probe` }]);
    const cancelled = await d.execAsync(POST, ['plugin:http|fetch_cancel', { rid: other.value.rid }]);
    expect(cancelled.ok, JSON.stringify(cancelled));
    const gone = await d.execAsync(POST, ['plugin:http|fetch_send', { rid: other.value.rid }]);
    expect(!gone.ok && gone.error.includes('not found'), JSON.stringify(gone));

    const db = 'sqlite:korvel.db';
    const rows = await d.execAsync(POST, ['plugin:sql|select',
      { db, query: 'SELECT count(*) AS n, ? AS probe FROM agent_sessions', values: ['x'] }]);
    expect(rows.ok && rows.value.length === 1 && rows.value[0].probe === 'x' && Number.isInteger(rows.value[0].n),
      JSON.stringify(rows));
    const wrote = await d.execAsync(POST, ['plugin:sql|execute',
      { db, query: 'UPDATE agent_sessions SET queued_at = queued_at WHERE 0', values: [] }]);
    expect(wrote.ok && wrote.value.rowsAffected === 0 && 'lastInsertId' in wrote.value, JSON.stringify(wrote));
    const rowsFromExecute = await d.execAsync(POST, ['plugin:sql|execute', { db, query: 'SELECT 1', values: [] }]);
    expect(!rowsFromExecute.ok && rowsFromExecute.error === 'Execute returned results - did you mean to call query?',
      JSON.stringify(rowsFromExecute));
    const closed = await d.execAsync(POST, ['plugin:sql|close', { db }]);
    expect(closed.ok && closed.value === true, JSON.stringify(closed));
    const again = await d.execAsync(POST, ['plugin:sql|select', { db, query: 'SELECT 1 AS one', values: [] }]);
    expect(again.ok && again.value[0].one === 1, JSON.stringify(again));
    const elsewhere = await d.execAsync(POST, ['plugin:sql|select', { db: 'sqlite:other.db', query: 'SELECT 1' }]);
    expect(!elsewhere.ok && elsewhere.error.includes('sqlite:other.db'), JSON.stringify(elsewhere));
    expect(await appReady(), 'window left the app');
  });

  await test('touching the account configuration reaches the page as config-changed', async () => {
    await d.exec(`
      window.__seen = [];
      const orig = window.__korvelDeliver;
      window.__korvelDeliver = (e, p) => { window.__seen.push([e, p]); if (orig) orig(e, p); };`);
    fs.mkdirSync(path.join(home, '.korvel'), { recursive: true });
    fs.writeFileSync(path.join(home, '.korvel', 'config.json'), JSON.stringify({ apiKey: null }, null, 2));
    const seen = await waitFor('config-changed', () =>
      d.exec(`return window.__seen.find(([e]) => e === 'config-changed') || null;`));
    expect(seen[1] === null, `payload ${JSON.stringify(seen[1])}`);
  });

  await test('a link opening in a new window goes to the system browser', async () => {
    await d.exec(`
      const a = document.createElement('a');
      a.id = 'ext'; a.href = 'https://example.com/docs'; a.target = '_blank'; a.textContent = 'Docs';
      document.querySelector('main').appendChild(a);`);
    await d.click(await d.find('#ext'));
    const text = await waitFor('xdg-open call', () => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8'));
    expect(text.trim() === 'https://example.com/docs', `opened ${text}`);
    expect((await d.url()).startsWith('korvel://localhost/'), 'window navigated away');
    const refused = await d.execAsync(POST, ['plugin:shell|open', { path: '/etc' }]);
    expect(!refused.ok, 'a bare path was opened');
  });

  await test('the page policy runs only the app\'s own scripts and connects only where allowed', async () => {
    await d.exec(`
      window.__csp = { seen: [], ran: 0 };
      document.addEventListener('securitypolicyviolation', (e) => window.__csp.seen.push(e.effectiveDirective || e.violatedDirective));
      const s = document.createElement('script');
      s.textContent = 'window.__csp.ran = 1';
      document.head.appendChild(s);
      const div = document.createElement('div');
      div.innerHTML = '<img src="data:," onerror="window.__csp.ran = 2">';
      document.body.appendChild(div);
      fetch('http://127.0.0.1:9/').catch(() => {});`);
    const seen = await waitFor('policy violations reported', async () => {
      const v = await d.exec('return window.__csp.seen;');
      return v.some((x) => x.startsWith('script-src')) && v.includes('connect-src') ? v : null;
    }, 10000);
    expect((await d.exec('return window.__csp.ran;')) === 0, `an injected script ran; violations ${JSON.stringify(seen)}`);
    expect(await appReady(), 'the app stopped working under its policy');
  });

  await test('the metrics engine\'s worker starts from the app origin; a worker from elsewhere is refused', async () => {
    const assets = path.join(path.dirname(path.resolve(binary)), 'ui-dist', 'assets');
    const script = fs.readdirSync(assets).find((f) => f === 'engine-worker.js');
    expect(!!script, `no engine worker in ${assets}`);
    const r = await d.execAsync(`const [url, done] = arguments;
      const seen = [];
      document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective || e.violatedDirective));
      const out = {};
      const w = new Worker(url, { type: 'module' });
      w.onmessage = (e) => { out.reply = e.data; w.terminate(); };
      w.onerror = () => { out.reply = 'failed'; };
      w.postMessage({ id: 3, provider: 'nope', text: '', context: {} });
      try {
        new Worker(URL.createObjectURL(new Blob(['postMessage(1)'], { type: 'text/javascript' })));
      } catch (e) {
        out.blob = String(e);
      }
      const end = Date.now() + 8000;
      (function check() {
        if ((out.reply && (out.blob || seen.includes('worker-src'))) || Date.now() > end) done({ ...out, seen });
        else setTimeout(check, 50);
      })();`, [`/assets/${script}`]);
    expect(r.reply && r.reply.id === 3 && r.reply.ok === false && /No processor found/.test(r.reply.error), JSON.stringify(r));
    expect(!!r.blob || r.seen.includes('worker-src'), `a blob worker was not refused: ${JSON.stringify(r)}`);
  });

  await test('the main frame never leaves the app origin', async () => {
    await d.exec(`window.__marker = 42; location.href = 'https://example.com/';`);
    // The refused navigation leaves the same document in place.
    await waitFor('refusal settles', async () => (await d.exec('return window.__marker;')) === 42);
    await d.exec(`window.open('https://example.com/other');`);
    expect((await d.exec('return window.__marker;')) === 42, 'document replaced');
    expect((await d.url()).startsWith('korvel://localhost/'), 'left the origin');
  });

  await test('a deep link reload shows the app in the stored theme', async () => {
    await d.exec(`localStorage.setItem('theme', 'korvel-dark');`);
    await d.go('korvel://localhost/sessions/abc-123');
    await waitFor('app after reload', appReady);
    // No such session: the detail page says so after the cache's retries.
    await waitFor('session screen', () => d.exec(`return !!document.querySelector('[data-testid=session-error]');`));
    const state = await d.exec(`return {
      path: location.pathname,
      error: document.querySelector('[data-testid=session-error]').textContent,
      highlighted: document.querySelectorAll('nav [aria-current=page]').length,
      theme: document.documentElement.getAttribute('data-theme'),
      loadingText: document.documentElement.style.getPropertyValue('--loading-text').trim(),
      bg: getComputedStyle(document.documentElement).backgroundColor };`);
    // The page shell's inline start script ran: the page policy allows it by its hash.
    expect(state.loadingText === '#e2e8f0', `start script did not run: ${JSON.stringify(state)}`);
    expect(state.path === '/sessions/abc-123' && state.error === 'Session not found' && state.highlighted === 0, JSON.stringify(state));
    expect(state.theme === 'korvel-dark', JSON.stringify(state));
    expect(state.bg === 'rgb(30, 41, 59)', `dark base colour expected, got ${state.bg}`);
    await waitFor('dark window painted', async () => {
      const [r, g, b] = await contentPixel();
      if (r < 40 && g < 40 && b < 60) return true;
      throw new Error(`content pixel ${r},${g},${b}`);
    });
    saveScreen('window-dark.png');
    await d.exec(`localStorage.setItem('theme', 'korvel-light');`);
  });

  await test('the sidebar navigates and highlights exactly the current entry', async () => {
    await at('/');
    await d.setRect(1280, 800);
    for (const [label, path, marker] of [
      ['Sessions', '/sessions', 'sessions found'],
      ['Projects', '/projects', 'found'],
      ['Upload Queue', '/upload-queue', 'Manage pending and failed session uploads'],
      ['Settings', '/settings', 'Manage your account and application settings'],
      ['OpenAI Codex', '/provider/codex', 'OpenAI Codex integration'],
      ['Dashboard', '/', 'Welcome to Korvel Desktop Manager'],
    ]) {
      await d.clickText('nav button', label);
      // The page before may still be drawn for a moment (and "found" is on two pages): wait for the new one.
      const current = () => d.exec(`return { path: location.pathname,
        active: [...document.querySelectorAll('nav [aria-current=page]')].map((e) => e.textContent.trim()) };`);
      const settled = (s) => s.path === path && s.active.length === 1 && s.active[0] === label;
      await waitFor(`${label} current`, async () => settled(await current())).catch(async () => {
        throw new Error(`${label}: ${JSON.stringify(await current())}`);
      });
      await textShown(marker);
      const s = await current();
      expect(settled(s), `${label}: ${JSON.stringify(s)}`);
    }
    // Providers whose home directory is missing are dimmed; those present are not.
    const dimmed = await d.exec(`return [...document.querySelectorAll('nav button')]
      .filter((b) => b.hasAttribute('data-missing')).map((b) => b.textContent.trim());`);
    expect(!dimmed.includes('Claude Code') && !dimmed.includes('OpenAI Codex') && dimmed.includes('Gemini Code'),
      JSON.stringify(dimmed));
    // No route: the frame with an empty content area.
    await at('/no-such-screen');
    expect((await d.exec(`return document.querySelector('main').innerText.trim();`)) === '', 'content for an unknown path');
    // A provider outside the catalogue lands on the overview.
    await at('/provider/vim');
    await textShown('Overview of all your coding agents and their status');
    expect((await d.exec('return location.pathname;')) === '/overview', 'not replaced by /overview');
  });

  await test('the provider page enables, edits the directory and the selection, and imports history', async () => {
    await at('/provider/claude-code');
    await textShown('Claude Code Setup Instructions');
    await d.click(await d.find('[data-tour=enable-toggle] input'));
    await waitFor('saved enabled', () => readJson(providerFile('claude-code'))?.enabled === true);
    expect(readJson(providerFile('claude-code')).homeDirectory === '~/.claude', JSON.stringify(readJson(providerFile('claude-code'))));
    await textShown('Watching files');

    // The directory field keeps its text while typing and saves after a pause.
    await d.retype('input[aria-label="Home directory"]', '~/nowhere');
    await textShown('Provider Not Installed');
    await waitFor('saved directory', () => readJson(providerFile('claude-code'))?.homeDirectory === '~/nowhere');
    await d.retype('input[aria-label="Home directory"]', '~/.claude');
    await waitFor('saved directory back', () => readJson(providerFile('claude-code'))?.homeDirectory === '~/.claude');
    await waitFor('notice gone', async () => !(await pageText()).includes('Provider Not Installed'));

    await d.clickText('label', 'Selected only');
    await waitFor('project list', () => d.exec(`return !!document.querySelector('[data-testid=project-list] input[type=checkbox]');`));
    await d.click(await d.find('[data-testid=project-list] input[type=checkbox]'));
    await waitFor('saved selection', () => {
      const c = readJson(providerFile('claude-code'));
      return c?.projectSelection === 'SELECTED' && c.selectedProjects.length === 1 && c.selectedProjects[0] === 'alpha';
    });
    await d.clickText('label', 'All projects');
    await waitFor('saved ALL', () => readJson(providerFile('claude-code'))?.projectSelection === 'ALL');

    await d.clickText('button', 'Import Past Sessions');
    await textShown('Imported 2 sessions');
    await at('/');
    await waitFor('two sessions on the dashboard', () => d.exec(`return document.querySelector('[data-testid=total-sessions]').textContent === '2';`));
    const cards = await d.exec(`return document.querySelectorAll('[data-testid=session-card]').length;`);
    expect(cards === 2, `cards ${cards}`);

    // A second provider: enabling Codex and importing adds its session.
    await at('/provider/codex');
    await d.click(await d.find('[data-tour=enable-toggle] input'));
    await waitFor('codex enabled', () => readJson(providerFile('codex'))?.enabled === true);
    await d.clickText('button', 'Import Past Sessions');
    await textShown('Imported 1 session');
    await at('/projects');
    await textShown('2 projects found');
  });

  await test('recorded sessions: fixtures in the database', async () => {
    const insert = `INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size,
        session_start_time, session_end_time, duration_ms, created_at, uploaded_at, cwd, git_branch, first_commit_hash,
        latest_commit_hash, ai_model_phase_analysis, synced_to_server)
      VALUES (?, 'claude-code', 'gamma', ?, ?, ?, ?, ?, ?, 1800000, ?, ?, ?, 'main', ?, ?, ?, 0)`;
    for (const [id, file, phases] of [
      [gammaId, gammaFile, JSON.stringify(phaseAnalysis)],
      [hostileId, hostileFile, '{not json'],
    ])
      seedStore(home, insert, [`row-${id}`, id, path.basename(file), file, fs.statSync(file).size, sessionEnd - 1_800_000, sessionEnd,
        sessionEnd, sessionEnd, gammaDir, gammaFirst, gammaLatest, phases]);
    // Seventy sessions of another provider that ended minutes ago (not live: more than 120 s).
    seedStore(home, `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 69)
      INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size,
        session_start_time, session_end_time, duration_ms, created_at, uploaded_at)
      SELECT 'bulk-' || i, 'opencode', 'bulk', 'bulk-session-' || i, 'f', '/nowhere/' || i, 100,
        ? - i * 1000 - 60000, ? - i * 1000, 60000, 1, 1 FROM n`, [Date.now() - 600_000, Date.now() - 600_000]);
    const n = await sql('SELECT COUNT(*) AS n FROM agent_sessions');
    expect(n[0].n === 75, JSON.stringify(n));
  });

  await test('the session list counts, filters, pages and keeps its filters', async () => {
    await d.exec(`localStorage.removeItem('sessions.providerFilter'); localStorage.removeItem('sessions.dateFilter');`);
    await at('/sessions');
    await textShown('75 sessions found');
    await d.click(await d.find('select[aria-label="Provider filter"] option[value="opencode"]'));
    await textShown('70 sessions found');
    // Only the rows on screen are in the page, and the next page comes as the end nears.
    const cards = await d.exec(`return document.querySelectorAll('[data-testid=session-card]').length;`);
    expect(cards > 0 && cards < 50, `rendered cards ${cards}`);
    await waitFor('all loaded', async () => {
      await d.exec(`const m = document.querySelector('main'); m.scrollTop = m.scrollHeight;`);
      return (await pageText()).includes('All 70 sessions loaded');
    });
    expect(
      (await d.exec(`return document.querySelectorAll('[data-testid=session-card]').length;`)) < 70,
      'every row was rendered',
    );
    // The filters survive a reload.
    await at('/sessions');
    await textShown('70 sessions found');
    await d.click(await d.find('select[aria-label="Provider filter"] option[value="all"]'));
    await textShown('75 sessions found');
    // Today by the page's midnight: the bulk sessions ended ten minutes ago,
    // which is yesterday for a run just after midnight.
    const midnight = await d.exec(`const t = new Date(); t.setHours(0, 0, 0, 0); return t.getTime();`);
    const [{ n: endedToday }] = await sql(`SELECT COUNT(*) AS n FROM agent_sessions WHERE session_end_time >= ?
      OR (session_end_time IS NULL AND session_start_time >= ?)`, [midnight, midnight]);
    const todayText = endedToday > 0 ? `${endedToday} ${endedToday === 1 ? 'session' : 'sessions'} found` : 'No sessions match the filters';
    await d.click(await d.find('select[aria-label="Date filter"] option[value="today"]'));
    await textShown(todayText);
    await d.click(await d.find('select[aria-label="Date filter"] option[value="range"]'));
    const range = await d.exec(`return [...document.querySelectorAll('input[type=date]')].map((i) => i.value);`);
    const d0 = new Date(midnight);
    const localToday = `${d0.getFullYear()}-${String(d0.getMonth() + 1).padStart(2, '0')}-${String(d0.getDate()).padStart(2, '0')}`;
    expect(range.length === 2 && range[0] === localToday && range[1] === localToday, JSON.stringify(range));
    await textShown(todayText);
    await d.click(await d.find('select[aria-label="Date filter"] option[value="all"]'));
    await textShown('75 sessions found');
    // The project filter follows the address.
    const [alpha] = await sql(`SELECT id FROM projects WHERE cwd = ?`, [path.join(work, 'alpha')]);
    await at(`/sessions?project=${alpha.id}`);
    await textShown('2 sessions found');
    expect((await d.exec(`return document.querySelector('select[aria-label="Project filter"]').value;`)) === alpha.id, 'project not selected');
    await d.click(await d.find('select[aria-label="Project filter"] option[value="all"]'));
    await textShown('75 sessions found');
    expect((await d.exec('return location.search;')) === '', 'project parameter kept');
  });

  await test('a new page opens at its top in both themes, whatever the page before was scrolled to', async () => {
    await d.setRect(1280, 800);
    for (const theme of THEMES) {
      await d.exec(`localStorage.setItem('theme', arguments[0]);`, [theme]);
      for (const [label, path, marker] of [
        ['Settings', '/settings', 'Manage your account and application settings'],
        ['Claude Code', '/provider/claude-code', 'Home Directory'],
      ]) {
        await at('/sessions');
        await textShown('75 sessions found');
        // Scrolled well down a long list, as a reader leaves it.
        await waitFor('scrolled down', () => d.exec(`const m = document.querySelector('main'); m.scrollTop = 1337; return m.scrollTop >= 1000;`));
        // Where the new page first draws: noted on the first frame that shows it.
        await d.exec(`window.__firstTop = null;
          const m = document.querySelector('main');
          const note = () => { if (m.innerText.includes(arguments[0])) window.__firstTop = m.scrollTop; else requestAnimationFrame(note); };
          requestAnimationFrame(note);`, [marker]);
        await d.clickText('nav button', label);
        await textShown(marker);
        await settle();
        const top = await d.exec(`return { first: window.__firstTop, now: document.querySelector('main').scrollTop };`);
        expect(top.first === 0 && top.now === 0, `${label} opened scrolled: ${JSON.stringify(top)}`);
        if (path === '/settings') saveScreen(`page-top-settings-${short(theme)}.png`, await windowRect());
      }
    }
    await d.exec(`localStorage.setItem('theme', 'korvel-light');`);
  });

  await test('at 1024x768 the session filters fit one line in both themes; the disabled Active Only switch says why', async () => {
    await d.setRect(1024, 768);
    await waitFor('1024 wide', async () => (await d.exec('return window.innerWidth;')) <= 1024);
    // The opencode sessions ended minutes ago: none is live.
    await d.exec(`localStorage.setItem('sessions.providerFilter', 'opencode'); localStorage.removeItem('sessions.dateFilter');`);
    try {
      for (const theme of THEMES) {
        await d.exec(`localStorage.setItem('theme', arguments[0]);`, [theme]);
        await at('/sessions');
        await textShown('70 sessions found');
        const row = await d.exec(`const bar = document.querySelector('[data-testid=session-filters]');
          const boxes = [...bar.children].map((c) => c.getBoundingClientRect());
          // One line: every control shares a band with every other.
          const oneLine = boxes.every((a) => boxes.every((b) => a.top < b.bottom && b.top < a.bottom));
          const sw = document.querySelector('input[aria-label="Active Only"]');
          return { oneLine, n: boxes.length, tops: boxes.map((b) => Math.round(b.top)), width: Math.round(bar.getBoundingClientRect().width), disabled: sw.disabled,
            tip: sw.closest('[data-tip]') && sw.closest('[data-tip]').getAttribute('data-tip'),
            described: sw.getAttribute('aria-describedby') && document.getElementById(sw.getAttribute('aria-describedby')).textContent };`);
        expect(row.n === 4 && row.oneLine, `filters on more than one line: ${JSON.stringify(row)}`);
        expect(row.disabled && row.tip === 'No live sessions' && row.described === 'No live sessions', JSON.stringify(row));
        await d.hover(await d.find('input[aria-label="Active Only"]'));
        await waitFor('tooltip shown', () => d.exec(`const t = document.querySelector('[data-testid=session-filters] .tooltip');
          return getComputedStyle(t, '::before').opacity === '1';`), 3000).catch(() => {});
        saveScreen(`sessions-filters-${short(theme)}-1024x768.png`, await windowRect());
      }
    } finally {
      await d.exec(`localStorage.removeItem('sessions.providerFilter'); localStorage.setItem('theme', 'korvel-light');`);
      await d.setRect(1280, 800);
    }
  });

  await test('selected sessions are processed in bulk with the real metrics pipeline', async () => {
    await at('/sessions');
    await textShown('75 sessions found');
    await d.click(await d.find('select[aria-label="Provider filter"] option[value="claude-code"]'));
    await textShown('4 sessions found');
    await d.clickText('button', 'Select');
    // The hostile session's transcript is processed; the imported one lacks the lines the processor needs.
    for (const id of [hostileId, claudeIds[0]]) await d.click(await d.find(`[data-session-id="${id}"] input[type=checkbox]`));
    await textShown('2 selected');
    await d.clickText('button', 'Process Selected (2)');
    await textShown('Process 2 session(s) with full processing? This may take a few minutes.');
    await d.clickText('.modal button', 'Process');
    // No AI key yet: only the metrics, and the notice says so.
    await textShown('Core metrics calculated for 1 session; no AI summaries were made: no AI key is set.');
    const toast = await pageText();
    expect(toast.includes('✗ 1 failed') && !toast.includes('Bulk full processing complete!'), toast.slice(toast.indexOf('Core metrics'), toast.indexOf('Core metrics') + 120));
    const rows = await sql(`SELECT session_id FROM session_metrics WHERE session_id IN (?, ?)`, [hostileId, claudeIds[0]]);
    expect(rows.length === 1 && rows[0].session_id === hostileId, JSON.stringify(rows));
    expect(!(await pageText()).includes('2 selected'), 'selection mode left on');
  });

  await test('from the keyboard, Tab reaches a session row and Enter opens it', async () => {
    await at('/sessions');
    await textShown('sessions found');
    await waitFor('rows', () => d.exec(`return document.querySelectorAll('[data-testid=session-card]').length > 0;`));
    // From the last control before the rows, Tab moves on until a row has the focus.
    await d.exec(`[...document.querySelectorAll('[data-testid=sessions-page] button')].find((b) => b.textContent.trim() === 'Select').focus();`);
    let row = null;
    for (let i = 0; i < 12 && !row; i++) {
      await d.keys('\uE004');
      row = await d.exec(`const e = document.activeElement; return e && e.dataset.testid === 'session-card' ? e.dataset.sessionId : null;`);
    }
    expect(row, 'Tab never reached a session row');
    await d.keys('\uE007');
    await waitFor('detail route', async () => (await d.exec('return location.pathname;')) === `/sessions/${row}`);
    await textShown('Session Detail');
  });

  await test('a session opens on its transcript and every tab works', async () => {
    await at('/sessions');
    await textShown('4 sessions found');
    await d.click(await d.find(`[data-session-id="${gammaId}"] [data-testid=session-project]`));
    await textShown('Session Detail');
    await waitFor('transcript', () => d.exec(`return document.querySelectorAll('[data-testid=message-card]').length >= 2;`));
    expect((await d.exec('return location.pathname;')) === `/sessions/${gammaId}`, 'not on the detail route');
    const info = await d.exec(`return document.querySelector('[data-testid=session-info]').innerText;`);
    expect(info.includes('gamma') && info.includes('30m 0s') && info.includes('main') && info.includes(gammaFirst.slice(0, 7)), info);

    await d.click(await d.find('[data-tab=phase-timeline]'));
    await textShown('Session Flow');
    await textShown('Analysis Planning');
    await textShown('2m 5s');

    await d.click(await d.find('[data-tab=metrics]'));
    await textShown('No Metrics Available');
    await d.clickText('button', 'Process Session');
    await textShown('Metrics calculated! AI processing skipped (no API key configured).');
    await textShown('Session Metrics');
    await textShown('Code Changes');

    await d.click(await d.find('[data-tab=context]'));
    await textShown('1 file found');
    await textShown('2 Tool Calls');
    await d.clickText('button', 'Expand All');
    await textShown('Keep tests green');
    await d.clickText('button', 'Preview');
    await waitFor('preview heading', () => d.exec(`return [...document.querySelectorAll('[data-testid=context-file] h1')].some((h) => h.textContent === 'Gamma rules');`));

    await d.click(await d.find('[data-tab=changes]'));
    await textShown('2 files changed');
    await d.clickText('button', 'Expand All');
    await waitFor('split diff', () => d.exec(`return document.querySelectorAll('[data-testid=diff-viewer][data-mode=split]').length === 2;`));
    await textShown('export const c = 4;');
    await d.clickText('button', 'Unified');
    await waitFor('unified diff', () => d.exec(`return document.querySelectorAll('[data-testid=diff-viewer][data-mode=unified]').length === 2;`));

    // Rating through the picker, stored natively.
    await d.click(await d.find('[data-testid=session-info] [data-testid=rating-control] button'));
    await d.click(await d.find('[data-testid=rating-picker] button[aria-label="Thumbs Up"]'));
    await textShown('Rating saved!');
    await waitFor('rating shown', async () => (await d.exec(`return document.querySelector('[data-testid=session-info] [data-testid=rating-control]').innerText;`)).includes('Thumbs Up'));
    const [rating] = await sql('SELECT rating FROM session_assessments WHERE session_id = ?', [gammaId]);
    expect(rating?.rating === 'thumbs_up', JSON.stringify(rating));

    // Signed out, the upload icon leads home and changes nothing.
    const before = await sql('SELECT synced_to_server, sync_failed_reason FROM agent_sessions WHERE session_id = ?', [gammaId]);
    await d.click(await d.find('[data-testid=sync-icon]'));
    await waitFor('home', async () => (await d.exec('return location.pathname;')) === '/');
    const after = await sql('SELECT synced_to_server, sync_failed_reason FROM agent_sessions WHERE session_id = ?', [gammaId]);
    expect(JSON.stringify(before) === JSON.stringify(after), `${JSON.stringify(before)} -> ${JSON.stringify(after)}`);
  });

  await test('a hostile transcript renders inert on the detail page', async () => {
    await d.exec('delete window.__pwned;');
    await at(`/sessions/${hostileId}`);
    await textShown('Session Detail');
    // Its stored phase analysis is not JSON: the page shows without a Timeline tab.
    await waitFor('hostile cards', () => d.exec(`return document.querySelectorAll('[data-testid=message-card] .markdown-rendered').length >= 5;`));
    await new Promise((r) => setTimeout(r, 500));
    await waitFor('long token card', () => d.exec(`return [...document.querySelectorAll('[data-testid=message-card]')].some((c) => c.innerText.includes('token-xxxx'));`));
    const spilling = await d.exec(`return [...document.querySelectorAll('[data-testid=message-card]')]
      .filter((c) => c.scrollWidth > c.clientWidth + 1).map((c) => c.innerText.slice(0, 40) + ' ' + c.scrollWidth + '>' + c.clientWidth);`);
    expect(spilling.length === 0, `text spills out of its card: ${JSON.stringify(spilling)}`);
    // The list renders what is on screen: look at every stretch of it.
    const seen = new Set();
    const found = { on: [], js: [], styleOrId: [], tags: [], overlay: 0 };
    await d.exec(`document.querySelector('main').scrollTop = 0;`);
    for (let step = 0; step < 400; step++) {
      const r = await d.exec(`
        const cards = [...document.querySelectorAll('[data-testid=message-card]')];
        const els = cards.flatMap((c) => [c, ...c.querySelectorAll('*')]);
        const m = document.querySelector('main');
        return {
          texts: cards.map((c) => (c.innerText.match(/Hostile sample (\\d+)/) || [])[1]).filter(Boolean),
          on: els.flatMap((e) => [...e.attributes].filter((a) => a.name.toLowerCase().startsWith('on')).map((a) => e.tagName + ' ' + a.name)),
          js: els.filter((e) => /^\\s*(javascript|vbscript|data:text)/i.test(e.getAttribute('href') || e.getAttribute('xlink:href') || e.getAttribute('src') || '')).map((e) => e.outerHTML.slice(0, 80)),
          styleOrId: els.filter((e) => e.hasAttribute('style') || e.hasAttribute('id')).map((e) => e.outerHTML.slice(0, 80)),
          tags: els.filter((e) => ['SCRIPT', 'STYLE', 'IFRAME', 'LINK', 'FOREIGNOBJECT', 'OBJECT', 'EMBED', 'FORM'].includes(e.tagName.toUpperCase())).map((e) => e.tagName),
          overlay: els.filter((e) => /\\b(fixed|modal-open|inset-0)\\b/.test(e.getAttribute('class') || '')).length,
          end: m.scrollTop + m.clientHeight >= m.scrollHeight - 2,
        };`);
      r.texts.forEach((t) => seen.add(t));
      for (const k of ['on', 'js', 'styleOrId', 'tags']) found[k].push(...r[k]);
      found.overlay += r.overlay;
      if (r.end && seen.size >= hostileCorpus.length) break;
      await d.exec(`const m = document.querySelector('main'); m.scrollTop += m.clientHeight * 0.8;`);
      await new Promise((res) => setTimeout(res, 60));
    }
    const pwned = await d.exec('return window.__pwned === undefined ? null : window.__pwned;');
    expect(pwned === null, `a payload ran: ${pwned}`);
    expect(seen.size === hostileCorpus.length, `samples seen ${seen.size} of ${hostileCorpus.length}`);
    for (const k of ['on', 'js', 'styleOrId', 'tags']) expect(found[k].length === 0, `${k}: ${JSON.stringify(found[k].slice(0, 5))}`);
    expect(found.overlay === 0, `overlay classes: ${found.overlay}`);
    const timeline = await d.exec(`return !!document.querySelector('[data-tab=phase-timeline]');`);
    expect(!timeline, 'a Timeline tab for a phase analysis that is not JSON');
    for (const theme of ['korvel-light', 'korvel-dark']) {
      await d.exec(`localStorage.setItem('theme', arguments[0]);`, [theme]);
      await at(`/sessions/${hostileId}`);
      await waitFor('hostile cards', () => d.exec(`return document.querySelectorAll('[data-testid=message-card]').length >= 5;`));
      saveScreen(`detail-hostile-${theme.replace('korvel-', '')}.png`, await windowRect());
    }
    expect((await d.exec('return window.__pwned === undefined;')) === true, 'a payload ran after reload');
    await d.exec(`localStorage.setItem('theme', 'korvel-light');`);
  });

  await test('the session screens in both themes are captured and pass the accessibility rules', async () => {
    await d.setRect(1280, 800);
    const found = [];
    for (const theme of ['korvel-light', 'korvel-dark']) {
      const t = theme.replace('korvel-', '');
      await d.exec(`localStorage.setItem('theme', arguments[0]);`, [theme]);
      await at('/sessions');
      await textShown('sessions found');
      await settle();
      saveScreen(`detail-list-${t}.png`, await windowRect());
      found.push(...(await axeFindings(`${t} session list`)));
      await at(`/sessions/${gammaId}`);
      await waitFor('transcript', () => d.exec(`return document.querySelectorAll('[data-testid=message-card]').length >= 2;`));
      saveScreen(`detail-transcript-${t}.png`, await windowRect());
      found.push(...(await axeFindings(`${t} detail transcript`)));
      for (const [tab, marker] of [['Timeline', 'Session Flow'], ['Metrics', 'Session Metrics'], ['Context', '1 file found'], ['Changes', 'files changed']]) {
        await d.click(await d.find(`[data-tab=${tab === 'Timeline' ? 'phase-timeline' : tab.toLowerCase()}]`));
        await textShown(marker);
        if (tab === 'Context' || tab === 'Changes') await d.clickText('button', 'Expand All');
        await settle();
        saveScreen(`detail-${tab.toLowerCase()}-${t}.png`, await windowRect());
        found.push(...(await axeFindings(`${t} detail ${tab}`)));
      }
    }
    await d.exec(`localStorage.setItem('theme', 'korvel-light');`);
    const written = fs.readdirSync(artifacts).filter((f) => f.startsWith('detail-') && !f.startsWith('detail-hostile'));
    expect(written.length === 12, `screenshots: ${written.join(', ')}`);
    expectNoFindings(found);
  });

  await test('an ended session, read from history or followed live: its Changes badge and tab agree, in both themes', async () => {
    await d.setRect(1280, 800);
    const insert = `INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size,
        session_start_time, session_end_time, duration_ms, created_at, uploaded_at, cwd, git_branch, first_commit_hash,
        latest_commit_hash, synced_to_server, recorded_from_history)
      VALUES (?, 'claude-code', 'delta', ?, ?, ?, ?, ?, ?, 600000, ?, ?, ?, 'main', ?, ?, 0, ?)`;
    const dayAgo = Date.now() - 86_400_000;
    for (const [id, end, history] of [[deltaEndedId, dayAgo, 1], [deltaRunningId, null, 1], [deltaWatchedId, dayAgo, 0]])
      seedStore(home, insert, [`row-${id}`, id, path.basename(deltaFiles[id]), deltaFiles[id], fs.statSync(deltaFiles[id]).size,
        dayAgo - 600_000, end, dayAgo, dayAgo, deltaDir, deltaHead, deltaHead, history]);
    const badge = () => d.exec(`return [...document.querySelectorAll('[data-tab=changes] .badge')].map((b) => b.textContent);`);
    const found = [];
    try {
      for (const theme of ['korvel-light', 'korvel-dark']) {
        const t = theme.replace('korvel-', '');
        await d.exec(`localStorage.setItem('theme', arguments[0]);`, [theme]);
        // Running: both take in the working tree, +17 -1.
        await at(`/sessions/${deltaRunningId}`);
        await waitFor('running badge', async () => JSON.stringify(await badge()) === '["17","1"]');
        await d.click(await d.find('[data-tab=changes]'));
        await textShown('17 additions');
        await textShown('1 deletions');
        // Ended a day ago: neither does; the tab says why it shows nothing.
        await at(`/sessions/${deltaEndedId}`);
        await textShown('Session Detail');
        await settle();
        // The same question the tab asks, answered natively: nothing.
        const asked = await d.execAsync(POST, ['get_session_git_diff', { cwd: deltaDir, firstCommitHash: deltaHead,
          latestCommitHash: deltaHead, isActive: false, sessionStartTime: dayAgo - 600_000, sessionEndTime: dayAgo, sessionId: deltaEndedId }]);
        expect(asked.ok && asked.value.length === 0, JSON.stringify(asked));
        for (let i = 0; i < 10; i++) {
          const b = await badge();
          expect(b.length === 0, `the ended session's badge shows ${JSON.stringify(b)}`);
          await new Promise((r) => setTimeout(r, 200));
        }
        saveScreen(`changes-history-badge-${t}.png`, await windowRect());
        await d.click(await d.find('[data-tab=changes]'));
        await textShown('No changes to display');
        await textShown(NOT_LOOKED_AT);
        expect(!(await pageText()).includes('no uncommitted changes found'), 'the tab claims the working tree was looked at');
        await settle();
        saveScreen(`changes-history-tab-${t}.png`, await windowRect());
        found.push(...(await axeFindings(`${t} changes of an ended session from history`)));
        // Followed live and ended a day ago: today's working tree is not its work either.
        await at(`/sessions/${deltaWatchedId}`);
        await textShown('Session Detail');
        await settle();
        for (let i = 0; i < 10; i++) {
          const b = await badge();
          expect(b.length === 0, `the ended watched session's badge shows ${JSON.stringify(b)}`);
          await new Promise((r) => setTimeout(r, 200));
        }
        await d.click(await d.find('[data-tab=changes]'));
        await textShown(NOT_LOOKED_AT);
        await settle();
        const tab = await pageText();
        expect(!tab.includes('17 additions') && !tab.includes('Live Session'), 'the ended watched session shows the working tree');
        saveScreen(`changes-watched-ended-tab-${t}.png`, await windowRect());
      }
    } finally {
      await d.exec(`localStorage.setItem('theme', 'korvel-light');`);
      await sql('DELETE FROM agent_sessions WHERE session_id IN (?, ?, ?)', [deltaEndedId, deltaRunningId, deltaWatchedId]);
    }
    expectNoFindings(found);
  });

  await test('the logs page shows a provider log and the panel counts its lines', async () => {
    await at('/logs');
    await textShown('View provider logs and system events');
    await d.click(await d.find('select[aria-label="Log source"] option[value="claude-code"]'));
    await waitFor('scan lines', async () => (await pageText()).includes('Starting historical session scan for claude-code'));
    await textShown('most recent log entries');
    const lines = await d.exec(`return document.querySelectorAll('[data-testid=log-line]').length;`);
    expect(lines > 2, `lines ${lines}`);
    // The provider page's own log view, full width, with a way back.
    await at('/provider/claude-code?showLogs=true');
    await textShown('Claude Code Logs');
    await d.clickText('button', 'Back');
    await textShown('Home Directory');
  });

  await test('a sign-in whose browser does not open says so, offers its address and keeps waiting, in both themes', async () => {
    await d.setRect(1280, 800);
    const opener = path.join(binDir, 'xdg-open');
    const recording = fs.readFileSync(opener, 'utf8');
    // A stand-in opener that records its address and fails, as one without a browser does.
    fs.writeFileSync(opener, `#!/bin/sh\necho "$1" >> "${opened}"\nexit 3\n`, { mode: 0o755 });
    const appLog = path.join(home, '.korvel', 'logs', 'app.log');
    const loginForm = `[...document.querySelectorAll('form')].find((f) => f.textContent.includes('Sign In to Continue'))`;
    const found = [];
    let nonce = null;
    try {
      for (const theme of ['korvel-light', 'korvel-dark']) {
        const t = theme.replace('korvel-', '');
        await d.exec(`localStorage.setItem('theme', arguments[0]);`, [theme]);
        await at('/settings');
        await textShown('Sign In to Continue');
        // The server address sits behind the form's settings button.
        await d.exec(`${loginForm}.querySelector('button[type=button]').click();`);
        await waitFor('address field', () => d.exec(`return !!${loginForm}.querySelector('input[type=url]');`));
        await d.retype('form input[type=url]', accountBase);
        const before = fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean).length : 0;
        await d.clickText('button', 'Sign In');
        await waitFor('failure line', () => d.exec(`return !!document.querySelector('[data-testid=login-unopened]');`), 20000);
        const shown = await d.exec(`const l = document.querySelector('[data-testid=login-unopened]');
          const a = l.querySelector('a');
          return { text: l.innerText, href: a.getAttribute('href'), target: a.getAttribute('target'),
                   waiting: !!document.querySelector('[data-testid=login-waiting]') };`);
        // A person's words, with the address; the opener's own words stay in the log.
        expect(shown.text.startsWith('Could not open a web browser. Open this address to sign in:') &&
          shown.text.includes(shown.href), shown.text);
        expect(!shown.text.includes('xdg-open') && !shown.text.includes('status 3'), shown.text);
        expect(shown.target === '_blank' && shown.href.startsWith(`${accountBase}/auth/desktop?redirect_uri=http%3A%2F%2Flocalhost%3A`), JSON.stringify(shown));
        expect(shown.waiting, 'the sign-in stopped waiting');
        const lines = fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean);
        expect(lines.length === before + 1 && lines.at(-1) === shown.href, `opener got ${lines.at(-1)}, the page offers ${shown.href}`);
        nonce = decodeURIComponent(shown.href).split('/').at(-1);
        await d.clickText('[data-testid=login-unopened] button', 'Copy address');
        await waitFor('copied', () => d.exec(`return document.querySelector('[data-testid=login-unopened] button').textContent === 'Copied';`));
        await settle();
        saveScreen(`signin-browser-failed-${t}.png`, await windowRect());
        found.push(...(await axeFindings(`${t} sign-in without a browser`)));
        if (t === 'light') {
          // The link goes to the system's handler (the stand-in again) ...
          await d.click(await d.find('[data-testid=login-unopened] a'));
          await waitFor('link opened', () => fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean).length === before + 2);
          expect(fs.readFileSync(opened, 'utf8').trim().split('\n').at(-1) === shown.href, 'the link opened another address');
          // ... and the address opened by hand finishes the sign-in.
          const page = await fetch(shown.href, { redirect: 'manual' });
          const back = await fetch(page.headers.get('location'));
          expect(back.status === 200 && (await back.text()).includes('Authentication successful!'), `callback ${back.status}`);
          await textShown('Grace Hopper');
          await d.clickText('button', 'Logout');
          await textShown('Log out?');
          await d.clickText('[role=dialog] button', 'Logout');
          await textShown('Sign In to Continue');
        } else {
          await d.clickText('[data-testid=login-waiting] button', 'Cancel');
          await waitFor('cancelled', () => d.exec(`return (document.querySelector('[data-testid=login-failure]') || {}).textContent === 'Sign-in cancelled';`));
          expect(!(await d.exec(`return !!document.querySelector('[data-testid=login-unopened]');`)), 'the address stays after Cancel');
          saveScreen(`signin-cancelled-${t}.png`, await windowRect());
          found.push(...(await axeFindings(`${t} sign-in cancelled`)));
        }
      }
      // Each failure is a warning of the application log, without the key or the address's nonce.
      const log = await waitFor('warnings logged', () => {
        const text = fs.existsSync(appLog) ? fs.readFileSync(appLog, 'utf8') : '';
        return text.includes('Sign-in failed: Sign-in cancelled') ? text : null;
      });
      expect(log.split('\n').filter((l) => l.includes(' WARN korvel_desktop::commands: Failed to open browser: xdg-open exited with status 3')).length === 2,
        'browser failures not logged');
      expect(!log.includes(accountKey), 'the account key is in the log');
      expect(nonce && nonce.length === 64 && !log.includes(nonce), 'the callback nonce is in the log');
    } finally {
      fs.writeFileSync(opener, recording, { mode: 0o755 });
      await d.exec(`localStorage.setItem('theme', 'korvel-light');`);
    }
    expectNoFindings(found);
  });

  await test('the upload queue asks for a sign-in, then shows the queue without raw errors', async () => {
    await at('/upload-queue');
    await textShown('Uploading to the Korvel server is only possible if you are logged in.');
    fs.writeFileSync(
      path.join(home, '.korvel', 'config.json'),
      JSON.stringify({ apiKey: 'e2e-key', serverUrl: 'http://127.0.0.1:9', username: 'ada', name: 'Ada Lovelace' }, null, 2),
    );
    // config-changed brings the signed-in view without a reload.
    await textShown('Queue Items');
    await textShown('Ada Lovelace');
    const t = await pageText();
    expect(t.includes('No items in queue') || t.includes('not available in this version yet'), t);
    expect(!t.includes('Command get_upload_queue'), 'raw command error shown');
  });

  await test('an AI key is saved to a private key file, never to browser storage', async () => {
    await at('/settings');
    const field = await d.find('input[aria-label="Claude API Key"]');
    await d.type(field, '  sk-ant-e2e-key ');
    await d.click(await d.byText('[data-tour=ai-processing] button', 'Save'));
    await textShown('✓ Claude API key configured');
    const file = path.join(home, '.korvel', 'ai-keys.json');
    expect((fs.statSync(file).mode & 0o777) === 0o600, `mode ${(fs.statSync(file).mode & 0o777).toString(8)}`);
    expect(readJson(file).claude === 'sk-ant-e2e-key', 'key not trimmed or not written');
    const storage = await d.exec(`return JSON.stringify(Object.assign({}, localStorage));`);
    expect(!storage.includes('sk-ant-e2e'), 'key in browser storage');
    // After a reload the key comes back from the file.
    await at('/settings');
    await textShown('✓ Claude API key configured');
    // Enter in a key field saves it as the button does; Clear takes it out again.
    await d.type(await d.find('input[aria-label="Gemini API Key"]'), 'AIza-e2e-key\uE007');
    await textShown('✓ Gemini API key configured');
    await waitFor('gemini key written', () => readJson(file)?.gemini === 'AIza-e2e-key');
    await d.exec(`[...document.querySelector('input[aria-label="Gemini API Key"]').closest('form').querySelectorAll('button')]
      .find((b) => b.textContent.trim() === 'Clear').setAttribute('data-e2e-clear', '1');`);
    await d.click(await d.find('[data-e2e-clear]'));
    await waitFor('gemini key cleared', () => readJson(file)?.gemini === null && readJson(file)?.claude === 'sk-ant-e2e-key');
  });

  await test('a session is analysed with the user\'s key against the fake AI service and shows its results', async () => {
    // The key saved above; the Anthropic service's address and model set on the settings page.
    await at('/settings');
    const [address, model] = await d.findAll('[data-testid=ai-service-claude] input');
    await d.type(address, 'http://example.com/v1');
    // Under automation the window also reaches the fake service, and the sentence says so.
    await textShown(`Korvel connects only to https://api.anthropic.com or ${fakeAi.origin} for this service, with no user name or password: enter an address there, such as https://api.anthropic.com/v1.`);
    expect(await d.exec(`return document.querySelector('[data-testid=ai-service-claude] button[type=submit]').disabled;`), 'an http address to another machine can be saved');
    await d.retype('[data-testid=ai-service-claude] input', `${fakeAi.origin}/v1`);
    await d.type(model, 'claude-e2e-model');
    await d.click(await d.find('[data-testid=ai-service-claude] button[type=submit]'));
    await waitFor('services stored', async () => {
      const r = await d.exec(`return JSON.parse(localStorage.getItem('korvel-config-storage') || '{}');`);
      const c = r?.state?.systemConfig?.aiServices?.claude;
      return c?.baseUrl === `${fakeAi.origin}/v1` && c?.model === 'claude-e2e-model';
    });
    await at(`/sessions/${gammaId}`);
    await textShown('Session Detail');
    const from = fakeAi.requests.length;
    await d.click(await d.find('button[title="Process session with AI"]'));
    await textShown('Processing complete! Metrics calculated and AI summary generated.');
    await textShown(ANSWERS.summary);
    await textShown('AI Processed ✓');
    const mine = fakeAi.requests.slice(from);
    expect(mine.some((r) => JSON.stringify(r.body ?? '').includes('Please change b and add a fresh module.')), 'transcript not sent');
    const tasks = new Set(mine.map((r) => r.task));
    expect(['summary', 'intent', 'quality', 'phases'].every((t) => tasks.has(t)), `tasks ${[...tasks]}`);
    for (const r of mine) {
      expect(r.path === '/v1/messages', r.path);
      expect(r.headers['x-api-key'] === 'sk-ant-e2e-key', 'key header');
      expect(r.headers['anthropic-dangerous-direct-browser-access'] === 'true', 'browser-access header');
      expect(r.body.model === 'claude-e2e-model', r.body.model);
    }
    const [row] = await sql(
      'SELECT ai_model_summary, ai_model_quality_score, ai_model_phase_analysis, processing_status FROM agent_sessions WHERE session_id = ?',
      [gammaId],
    );
    expect(row.ai_model_summary === ANSWERS.summary, JSON.stringify(row));
    expect(row.ai_model_quality_score === 87, JSON.stringify(row));
    expect(JSON.parse(row.ai_model_phase_analysis).phases[0].summary === 'Fixed the parser', row.ai_model_phase_analysis);
    // The key never reaches the page's storage or its console-visible state.
    const storage = await d.exec(`return JSON.stringify(Object.assign({}, localStorage));`);
    expect(!storage.includes('sk-ant-e2e'), 'key in browser storage');
    for (const theme of ['korvel-light', 'korvel-dark']) {
      await d.exec(`localStorage.setItem('theme', arguments[0]);`, [theme]);
      await at(`/sessions/${gammaId}`);
      await textShown(ANSWERS.summary);
      saveScreen(`session-ai-${theme.replace('korvel-', '')}.png`, await windowRect());
    }
  });

  await test('every screen in both themes is captured and passes the accessibility rules', async () => {
    const found = [];
    const screens = [
      ['dashboard', '/', 'Latest Sessions'],
      ['overview', '/overview', 'Overview of all your coding agents'],
      ['provider', '/provider/claude-code', 'Home Directory'],
      ['provider-logs', '/provider/claude-code?showLogs=true', 'Claude Code Logs'],
      ['sessions', '/sessions', 'sessions found'],
      ['session-detail', `/sessions/${gammaId}`, 'Session Detail'],
      ['projects', '/projects', 'projects found'],
      ['settings', '/settings', 'Metrics Processing'],
      ['upload-queue', '/upload-queue', 'Queue Items'],
      ['logs', '/logs', 'View provider logs and system events'],
    ];
    const sizes = [
      [1280, 800],
      [1024, 768],
      [1920, 1080],
    ];
    const unnamed = [];
    const idle = [];
    for (const [w, h] of sizes)
    for (const theme of ['korvel-light', 'korvel-dark']) {
      await d.setRect(w, h);
      await d.exec(`localStorage.setItem('theme', arguments[0]);`, [theme]);
      for (const [name, p, marker] of screens) {
        await at(p);
        await textShown(marker);
        await waitFor('themed', async () => (await d.exec(`return document.documentElement.getAttribute('data-theme');`)) === theme);
        // Spinners settle before the picture.
        await waitFor('settled', async () => !(await d.exec(`return !!document.querySelector('main .loading-lg');`)), 10000).catch(() => {});
        const r = await d.exec('return { x: window.screenX, y: window.screenY, w: window.outerWidth, h: window.outerHeight };');
        saveScreen(`screen-${name}-${theme.replace('korvel-', '')}-${w}x${h}.png`, r);
        if (w === sizes[0][0]) found.push(...(await axeFindings(`${theme.replace('korvel-', '')} ${p}`)));
        // A tab stop is a control, a widget role, or a region that scrolls; anything else does nothing.
        if (w === sizes[0][0])
          idle.push(...(await d.exec(`const roles = ['button', 'link', 'tab', 'checkbox', 'switch', 'menuitem', 'option', 'radio', 'slider', 'textbox', 'combobox', 'listbox', 'searchbox', 'spinbutton'];
            return [...document.querySelectorAll('#app-root a[href], #app-root button, #app-root input, #app-root select, #app-root textarea, #app-root summary, #app-root [tabindex]')]
              .filter((e) => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0 && !e.closest('[inert]'))
              .filter((e) => !['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'SUMMARY'].includes(e.tagName) && !roles.includes(e.getAttribute('role') || '')
                && !/(auto|scroll)/.test(getComputedStyle(e).overflowX + getComputedStyle(e).overflowY))
              .map((e) => arguments[0] + ': ' + e.outerHTML.slice(0, 120));`, [`${short(theme)} ${p}`])));
        // A button or link showing only an icon at this width has a name and a tooltip.
        if (theme === THEMES[0])
          unnamed.push(...(await d.exec(`return [...document.querySelectorAll('#app-root button, #app-root a[href]')]
            .filter((e) => e.getClientRects().length > 0 && e.innerText.trim() === '' && !e.querySelector('img[alt]:not([alt=""])'))
            .filter((e) => !(e.getAttribute('aria-label') || '').trim() || !(e.title || e.closest('[data-tip]')))
            .map((e) => arguments[0] + ': ' + e.outerHTML.slice(0, 120));`, [`${p} ${w}x${h}`])));
      }
    }
    expect(unnamed.length === 0, `icon buttons without a name or a tooltip:\n  ${unnamed.join('\n  ')}`);
    expect(idle.length === 0, `tab stops without an action:\n  ${idle.join('\n  ')}`);
    const written = fs.readdirSync(artifacts).filter((f) => f.startsWith('screen-'));
    expect(written.length === screens.length * 2 * sizes.length, `screenshots: ${written.join(', ')}`);
    expectNoFindings(found);
  });

  // The header's logo as the page draws it, at the header's size on a 1x and a
  // 2x screen: a resampling that drops rows or columns of the mark shows as
  // see-through lines across it.
  await test('the header logo is drawn without see-through lines at 1x and 2x in both themes', async () => {
    await d.setRect(1280, 800);
    for (const theme of THEMES) {
      await d.exec(`localStorage.setItem('theme', arguments[0]);`, [theme]);
      await at('/');
      await textShown('Latest Sessions');
      const drawn = await d.execAsync(`const done = arguments[arguments.length - 1];
        const img = document.querySelector('#app-root header img');
        const css = Math.round(img.getBoundingClientRect().width);
        // The image each screen scale picks from the header's srcset.
        const pick = (scale) => img.getAttribute('srcset').split(',').map((c) => c.trim().split(/ +/))
          .find(([, x]) => x === scale + 'x')[0];
        const draw = (src, scale) => new Promise((ok, fail) => {
          const i = new Image();
          i.onload = () => {
            const n = css * scale;
            const c = document.createElement('canvas');
            c.width = c.height = n;
            const g = c.getContext('2d');
            g.imageSmoothingQuality = 'high';
            g.drawImage(i, 0, 0, n, n);
            const a = g.getImageData(0, 0, n, n).data;
            // Inside the mark, clear of its rounded corners, every pixel is opaque.
            const m = Math.ceil(n / 8);
            const thin = [];
            for (let y = m; y < n - m; y++)
              for (let x = m; x < n - m; x++) if (a[(y * n + x) * 4 + 3] < 250) thin.push([x, y, a[(y * n + x) * 4 + 3]]);
            ok({ src, scale, size: n, natural: i.naturalWidth, thin: thin.length, first: thin.slice(0, 4) });
          };
          i.onerror = () => fail(new Error('no image ' + src));
          i.src = src;
        });
        Promise.all([draw(pick(1), 1), draw(pick(2), 2)]).then(done, (e) => done({ error: String(e) }));`);
      expect(Array.isArray(drawn), JSON.stringify(drawn));
      for (const r of drawn) expect(r.thin === 0 && r.natural >= r.size, `${short(theme)} ${r.scale}x: ${JSON.stringify(r)}`);
      saveScreen(`header-logo-${short(theme)}.png`, await windowRect());
    }
    await d.exec(`localStorage.setItem('theme', 'korvel-light');`);
  });

  // From the keyboard: no stop that does nothing, the session page takes the
  // focus at its heading, and an action keeps it on the control that started it.
  await test('from the keyboard, in both themes: an opened session starts at its heading, an AI run keeps its button focused', async () => {
    await d.setRect(1280, 800);
    await d.exec(`localStorage.setItem('sessions.providerFilter', 'claude-code');`);
    for (const theme of THEMES) {
      await d.exec(`localStorage.setItem('theme', arguments[0]);`, [theme]);
      // Enter on a row: the session page, its heading focused.
      await at('/sessions');
      await textShown('sessions found');
      await waitFor('row', () => d.exec(`return !!document.querySelector('[data-session-id="${gammaId}"]');`));
      await d.exec(`document.querySelector('[data-session-id="${gammaId}"]').focus();`);
      await d.keys('\uE007');
      await waitFor('detail route', async () => (await d.exec('return location.pathname;')) === `/sessions/${gammaId}`);
      await waitFor('heading focused', () => d.exec(`return document.activeElement === document.querySelector('[data-testid=detail-heading]');`), 5000)
        .catch(async () => { throw new Error(`focus on ${await d.exec('return document.activeElement && document.activeElement.outerHTML.slice(0, 120);')}`); });
      saveScreen(`keyboard-detail-heading-${short(theme)}.png`, await windowRect());
      // Enter on a row's AI button: the run starts, ends, and the button still has the focus.
      await at('/sessions');
      await textShown('sessions found');
      await waitFor('row', () => d.exec(`return !!document.querySelector('[data-session-id="${gammaId}"] [data-testid=ai-badge]');`));
      await d.exec(`window.__busySeen = false; const badge = () => document.querySelector('[data-session-id="${gammaId}"] [data-testid=ai-badge]');
        badge().focus();
        new MutationObserver(() => { if (badge() && badge().getAttribute('aria-disabled') === 'true') window.__busySeen = true; })
          .observe(document.querySelector('main'), { subtree: true, attributes: true, childList: true });`);
      await d.keys('\uE007');
      await waitFor('run started', () => d.exec('return window.__busySeen;'), 10000);
      await waitFor('run ended', () => d.exec(`return document.querySelector('[data-session-id="${gammaId}"] [data-testid=ai-badge]').getAttribute('aria-disabled') !== 'true';`), 30000);
      const onBadge = await d.exec(`return document.activeElement === document.querySelector('[data-session-id="${gammaId}"] [data-testid=ai-badge]');`);
      expect(onBadge, `${short(theme)}: focus after the AI run on ${await d.exec('return document.activeElement && document.activeElement.outerHTML.slice(0, 120);')}`);
      saveScreen(`keyboard-ai-button-${short(theme)}.png`, await windowRect());
    }
    await d.exec(`localStorage.setItem('theme', 'korvel-light'); localStorage.removeItem('sessions.providerFilter');`);
  });

  // Live is a session file being written now: not an import of past files,
  // not a rating. An ended session without commits shows its first commit alone.
  await test('an import and a rating leave an ended session unlive, a file being written makes one live; their commits, in both themes', async () => {
    await d.setRect(1280, 800);
    const epsDir = path.join(work, 'epsilon');
    fs.mkdirSync(epsDir, { recursive: true });
    const long = { ...process.env, GIT_AUTHOR_DATE: '2025-01-01T00:00:00Z', GIT_COMMITTER_DATE: '2025-01-01T00:00:00Z' };
    const inEps = (...a) => spawnSync('git', ['-c', 'user.name=e2e', '-c', 'user.email=e2e@example.com', ...a], { cwd: epsDir, env: long }).stdout.toString().trim();
    inEps('init', '-q');
    fs.writeFileSync(path.join(epsDir, 'README'), 'epsilon\n');
    inEps('add', '.');
    inEps('commit', '-q', '-m', 'old');
    const head = inEps('rev-parse', 'HEAD');
    fs.writeFileSync(path.join(epsDir, 'README'), 'epsilon, edited today\n');
    const endedId = '7a1b2c3d-0000-4000-8000-0000000000e1';
    const liveId = '7a1b2c3d-0000-4000-8000-0000000000e2';
    const endedFile = path.join(claudeProject, `${endedId}.jsonl`);
    const liveFile = path.join(claudeProject, `${liveId}.jsonl`);
    const twoDaysAgo = Date.now() - 2 * 86_400_000;
    const card = (id) => `[data-testid=session-card][data-session-id="${id}"]`;
    const liveCards = () => d.exec(`return [...document.querySelectorAll('[data-testid=session-card]')]
      .filter((c) => [...c.querySelectorAll('.badge')].some((b) => b.textContent.trim() === 'LIVE')).map((c) => c.dataset.sessionId);`);
    const rangeOf = (css) => d.exec(`const r = document.querySelector(arguments[0]); return r && { text: r.textContent.trim(), title: r.getAttribute('title'), tag: r.tagName };`, [css]);
    const notLive = async (what) => {
      // Long enough for the events to arrive and the list to draw again.
      for (let i = 0; i < 8; i++) {
        const live = await liveCards();
        expect(![endedId, ...claudeIds].some((id) => live.includes(id)), `${what}: LIVE on ${JSON.stringify(live)}`);
        await new Promise((r) => setTimeout(r, 250));
      }
    };
    const seen = (event, id) => d.exec(`return (window.__seen || []).filter(([e, p]) => e === arguments[0] && p === arguments[1]).length;`, [event, id]);
    const recordEvents = () => d.exec(`window.__seen = []; const orig = window.__korvelDeliver;
      window.__korvelDeliver = (e, p) => { window.__seen.push([e, p]); if (orig) orig(e, p); };`);
    // No watcher sees the ended session's file being written: it is history to import.
    const stopped = await d.execAsync(POST, ['stop_claude_watcher', {}]);
    expect(stopped.ok, JSON.stringify(stopped));
    fs.writeFileSync(endedFile, claudeLines(endedId, epsDir, new Date(twoDaysAgo - 600_000).toISOString(), new Date(twoDaysAgo).toISOString()));
    const found = [];
    try {
      for (const theme of THEMES) {
        const t = short(theme);
        // Claude Code's sessions only: few enough that every row is drawn.
        await d.exec(`localStorage.setItem('theme', arguments[0]); localStorage.setItem('sessions.providerFilter', 'claude-code'); localStorage.removeItem('sessions.activeFilter');`, [theme]);
        await at('/sessions');
        await textShown('sessions found');
        await recordEvents();
        // Imported while the list is open.
        const scan = await d.execAsync(POST, ['scan_historical_sessions', { providerId: 'claude-code' }]);
        expect(scan.ok && scan.value.some((s) => (s.session_id ?? s.sessionId) === endedId), JSON.stringify(scan).slice(0, 300));
        await waitFor('import announced', async () => (await seen('session-updated', endedId)) > 0);
        await waitFor('imported row', () => d.exec(`return !!document.querySelector(arguments[0]);`, [card(endedId)]));
        await notLive(`${t} after the import`);
        expect((await seen('session-activity', endedId)) === 0, 'an import was announced as activity');
        let range = await rangeOf(`${card(endedId)} [data-testid=commit-range]`);
        expect(range && range.text === head.slice(0, 7) && range.title === 'No commits during this session', JSON.stringify(range));
        // Rated from its row.
        const before = await seen('session-updated', endedId);
        await d.click(await d.find(`${card(endedId)} [data-testid=rating-control] button`));
        await d.click(await d.find(`[data-testid=rating-picker] button[aria-label="${t === 'light' ? 'Thumbs Up' : 'Thumbs Down'}"]`));
        await textShown('Rating saved!');
        await waitFor('rating announced', async () => (await seen('session-updated', endedId)) > before);
        await notLive(`${t} after the rating`);
        saveScreen(`live-ended-list-${t}.png`, await windowRect());
        found.push(...(await axeFindings(`${t} list with an ended session without commits`)));
        // Its page: no badge, the first commit alone, nothing unstaged offered.
        await at(`/sessions/${endedId}`);
        await textShown('Session Detail');
        await settle();
        range = await rangeOf('[data-testid=session-info] [data-testid=commit-range]');
        expect(range && range.text === head.slice(0, 7) && range.title === 'No commits during this session' && range.tag === 'SPAN', JSON.stringify(range));
        const header = await d.exec(`return { live: [...document.querySelectorAll('[data-testid=session-detail] .badge')].some((b) => b.textContent.trim() === 'LIVE'),
          offer: !!document.querySelector('[title^="View unstaged changes"]'), text: document.querySelector('[data-testid=session-info]').innerText };`);
        expect(!header.live && !header.offer && !header.text.includes('UNSTAGED'), JSON.stringify(header));
        saveScreen(`live-ended-detail-${t}.png`, await windowRect());

        // A session file written now, in the same repository: live, with its uncommitted work on offer.
        await at('/sessions');
        await textShown('sessions found');
        await recordEvents();
        const started = await d.execAsync(POST, ['start_claude_watcher', { projects: ['alpha'] }]);
        expect(started.ok, JSON.stringify(started));
        const now = Date.now();
        fs.appendFileSync(liveFile, claudeLines(liveId, epsDir, new Date(now - 60_000).toISOString(), new Date(now).toISOString()));
        await waitFor('live row', async () => (await liveCards()).includes(liveId), 20000);
        expect((await seen('session-activity', liveId)) > 0, 'no activity announced for the file being written');
        range = await rangeOf(`${card(liveId)} [data-testid=commit-range]`);
        expect(range && range.text === `${head.slice(0, 7)} → UNSTAGED` && range.title === `Unstaged changes from ${head}`, JSON.stringify(range));
        expect(!(await liveCards()).includes(endedId), 'the ended session went live with the other');
        saveScreen(`live-list-${t}.png`, await windowRect());
        await d.click(await d.find('input[aria-label="Active Only"]'));
        await waitFor('active card', () => d.exec(`return !!document.querySelector('[data-testid=active-session-card]');`));
        range = await rangeOf('[data-testid=active-session-card] [data-testid=commit-range]');
        expect(range && range.text === `${head.slice(0, 7)} → UNSTAGED`, JSON.stringify(range));
        saveScreen(`live-active-card-${t}.png`, await windowRect());
        found.push(...(await axeFindings(`${t} active card of a live session`)));
        await d.click(await d.find('input[aria-label="Active Only"]'));
        await at(`/sessions/${liveId}`);
        await textShown('Session Detail');
        range = await rangeOf('[data-testid=session-info] [data-testid=commit-range]');
        expect(range && range.text === `${head.slice(0, 7)} → UNSTAGED` && range.title === `View unstaged changes from ${head}`, JSON.stringify(range));
        saveScreen(`live-detail-${t}.png`, await windowRect());
        // Its offer opens the Changes tab on the uncommitted work (+1 -1).
        await d.click(await d.find('[data-testid=session-info] [data-testid=commit-range]'));
        await textShown('Live Session - Showing All Changes');
        await textShown('1 additions');
        await textShown('README');
        saveScreen(`live-changes-${t}.png`, await windowRect());
        found.push(...(await axeFindings(`${t} changes of a live session`)));
      }
    } finally {
      await d.exec(`localStorage.setItem('theme', 'korvel-light'); localStorage.removeItem('sessions.activeFilter'); localStorage.removeItem('sessions.providerFilter');`);
      await sql('DELETE FROM agent_sessions WHERE session_id IN (?, ?)', [endedId, liveId]);
    }
    expectNoFindings(found);
  });

  // Focus, dialogs and notices
  // Keys as a person presses them: each item one key, or a chord held together (Shift+Tab).
  const press = (...seq) => d.req('POST', d.s('/actions'), {
    actions: [{ type: 'key', id: 'kb', actions: seq.flatMap((k) => {
      const ks = Array.isArray(k) ? k : [k];
      return [...ks.map((v) => ({ type: 'keyDown', value: v })), ...[...ks].reverse().map((v) => ({ type: 'keyUp', value: v }))];
    }) }],
  });
  const [TAB, ENTER, ESC, SHIFT] = ['\uE004', '\uE007', '\uE00C', '\uE008'];
  const focusedText = () => d.exec(`const e = document.activeElement;
    return e ? (e.getAttribute('aria-label') || e.textContent.trim()).slice(0, 80) + ' <' + e.tagName + (e.closest('[role=dialog]') ? ' in dialog' : '') + '>' : null;`);
  const focusOn = (what, want) => waitFor(what, async () => (await focusedText()) === want, 5000)
    .catch(async () => { throw new Error(`${what}: focus on ${await focusedText()}, wanted ${want}`); });
  const markFocus = (css, text) => d.exec(`const e = [...document.querySelectorAll(arguments[0])].find((x) => x.textContent.trim() === arguments[1]);
    if (!e) return false; e.setAttribute('data-e2e-opener', '1'); e.focus(); return document.activeElement === e;`, [css, text]);
  const onOpener = () => d.exec(`return document.activeElement === document.querySelector('[data-e2e-opener]');`);
  const deliver = (event, payload) => d.exec('window.__korvelDeliver(arguments[0], arguments[1]);', [event, payload]);
  const withThemes = (fn) => inEachTheme(d, fn);

  await test('an irreversible confirmation opens on Cancel, keeps Tab inside, and Escape or Cancel hands the focus back, in both themes', async () => {
    await d.setRect(1280, 800);
    const before = (await sql('SELECT COUNT(*) AS n FROM agent_sessions'))[0].n;
    await withThemes(async (t) => {
      await at('/sessions');
      await textShown('sessions found');
      expect(await markFocus('button', 'Clear & Rescan'), 'Clear & Rescan not focusable');
      await press(ENTER);
      await textShown('Clear and Rescan All Sessions?');
      await focusOn(`${t}: opened`, 'Cancel <BUTTON in dialog>');
      saveScreen(`dialog-clear-rescan-${t}.png`, await windowRect());
      // Round both ends, both ways: the page behind is never reached.
      await press(TAB);
      await focusOn(`${t}: Tab`, 'Clear & Rescan <BUTTON in dialog>');
      await press(TAB);
      await focusOn(`${t}: Tab again`, 'Cancel <BUTTON in dialog>');
      await press([SHIFT, TAB]);
      await focusOn(`${t}: Shift+Tab`, 'Clear & Rescan <BUTTON in dialog>');
      await press([SHIFT, TAB]);
      await focusOn(`${t}: Shift+Tab again`, 'Cancel <BUTTON in dialog>');
      await press(ESC);
      await waitFor(`${t}: closed by Escape`, async () => !(await d.exec(`return !!document.querySelector('[role=dialog][aria-modal=true]');`)));
      await waitFor(`${t}: focus back after Escape`, onOpener, 5000);
      // A double Enter cancels; Cancel gives the focus back too.
      await press(ENTER);
      await textShown('Clear and Rescan All Sessions?');
      await focusOn(`${t}: opened again`, 'Cancel <BUTTON in dialog>');
      await press(ENTER);
      await waitFor(`${t}: closed by Cancel`, async () => !(await d.exec(`return !!document.querySelector('[role=dialog][aria-modal=true]');`)));
      await waitFor(`${t}: focus back after Cancel`, onOpener, 5000);
    });
    const after = (await sql('SELECT COUNT(*) AS n FROM agent_sessions'))[0].n;
    expect(after === before, `sessions ${before} -> ${after}: a double Enter cleared them`);
  });

  await test('the paused banner and the store notice push the page down, never over the sidebar or the title, and say what to do, in both themes', async () => {
    const found = [];
    const folder = path.join(home, '.korvel');
    const layout = `const r = (e) => e && e.getBoundingClientRect();
      const banner = r(document.querySelector('[data-testid=recording-paused]'));
      const notice = r(document.querySelector('[data-testid=store-notice]'));
      const dash = [...document.querySelectorAll('nav[aria-label=Main] button')].find((b) => b.textContent.trim() === 'Dashboard');
      const h1 = document.querySelector('main h1');
      const hit = (e) => { const b = r(e); const at = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2); return !!at && e.contains(at); };
      return { banner: banner && [banner.top, banner.bottom], notice: notice && [notice.top, notice.bottom, notice.left],
        nav: r(dash.closest('nav')).left + r(dash.closest('nav')).width, dash: [r(dash).top, r(dash).bottom], h1: [r(h1).top, r(h1).bottom],
        dashHit: hit(dash), h1Hit: hit(h1), text: banner ? document.querySelector('[data-testid=recording-paused]').innerText : '' };`;
    for (const [w, h] of [[1366, 768], [1920, 1080]]) {
      await d.setRect(w, h);
      await withThemes(async (t) => {
        await at('/');
        await textShown('Latest Sessions');
        await deliver('recording-status', { paused: true, message: 'Recording paused: the disk is full', reason: 'disk-full', folder });
        await waitFor('banner', () => d.exec(`return !!document.querySelector('[data-testid=recording-paused]');`));
        let l = await d.exec(layout);
        expect(l.banner[1] <= l.dash[0] && l.banner[1] <= l.h1[0] && l.dashHit && l.h1Hit, `${t} ${w}x${h} banner: ${JSON.stringify(l)}`);
        expect(l.text.includes(`the disk holding ${folder} is full`) && l.text.includes('Free some space'), `${t} banner text: ${l.text}`);
        saveScreen(`banner-paused-${t}-${w}x${h}.png`, await windowRect());
        found.push(...(await axeFindings(`${t} paused banner`)));
        // A click on Dashboard reaches it.
        await at('/settings');
        await deliver('recording-status', { paused: true, message: 'Recording paused: the database is locked', reason: 'database-busy', folder });
        await textShown('another program holds the session database');
        await d.clickText('nav[aria-label=Main] button', 'Dashboard');
        await waitFor(`${t}: Dashboard clicked through`, async () => (await d.exec('return location.pathname;')) === '/');
        // The store notice too, with the banner above it.
        await deliver('store-notice', { kind: 'newer', message: 'The session database was written by a newer version of Korvel Desktop.', file: path.join(folder, 'korvel.db'), keptFile: null });
        await waitFor('notice', () => d.exec(`return !!document.querySelector('[data-testid=store-notice]');`));
        l = await d.exec(layout);
        expect(l.notice[1] <= l.h1[0] && l.notice[2] >= l.nav && l.banner[1] <= l.notice[0] && l.dashHit && l.h1Hit, `${t} ${w}x${h} notice: ${JSON.stringify(l)}`);
        saveScreen(`banner-and-notice-${t}-${w}x${h}.png`, await windowRect());
        await deliver('recording-status', { paused: false, message: null, reason: null, folder: null });
        await waitFor('banner gone', async () => !(await d.exec(`return !!document.querySelector('[data-testid=recording-paused]');`)));
      });
    }
    await d.setRect(1280, 800);
    expectNoFindings(found);
  });

  await test('with the store off, the provider page says Not recording and offers no import, in both themes', async () => {
    await d.setRect(1280, 800);
    const why = 'the session database was written by a newer version of Korvel Desktop';
    await withThemes(async (t) => {
      await at('/provider/claude-code');
      await textShown('Home Directory');
      await waitFor(`${t}: watching`, async () => (await d.exec(`return document.querySelector('[data-testid=watcher-state]').textContent;`)) === 'Watching files', 10000);
      await deliver('store-notice', { kind: 'newer', message: `The session database was written by a newer version of Korvel Desktop.`, file: path.join(home, '.korvel', 'korvel.db'), keptFile: null });
      await waitFor(`${t}: not recording`, async () => (await d.exec(`return document.querySelector('[data-testid=watcher-state]').textContent;`)) === `Not recording: ${why}`);
      const t1 = await pageText();
      expect(!t1.includes('Watching files') && !t1.includes('Pause Watching') && !t1.includes('Resume Watching'), `${t}: ${t1.slice(0, 400)}`);
      // Nothing can be imported into a store that is off: no import is offered.
      expect(!(await d.exec(`return !!document.querySelector('[data-testid=history-import]');`)), `${t}: Import offered`);
      saveScreen(`store-off-provider-${t}.png`, await windowRect());
      // The store is open after all: the later tests meet it so.
      await deliver('store-notice', null);
    });
  });

  await test('a watcher waiting for its tool\'s folder names it and offers no Resume, in both themes', async () => {
    await d.setRect(1280, 800);
    const projects = path.join(home, '.claude', 'projects');
    const away = `${projects}.away`;
    const status = async () => {
      const r = await d.execAsync(POST, ['get_claude_watcher_status', {}]);
      if (!r.ok) throw new Error(JSON.stringify(r));
      return r.value;
    };
    expect((await d.execAsync(POST, ['stop_claude_watcher', {}])).ok, 'stop');
    fs.renameSync(projects, away);
    try {
      const started = await d.execAsync(POST, ['start_claude_watcher', { projects: ['alpha'] }]);
      expect(started.ok, JSON.stringify(started));
      const s = await waitFor('waiting status', async () => { const v = await status(); return v.waiting_for ? v : null; }, 10000);
      expect(s.waiting_for.endsWith(path.join('.claude', 'projects')) && !s.is_running, JSON.stringify(s));
      await withThemes(async (t) => {
        await at('/provider/claude-code');
        await textShown('Home Directory');
        // The native side's absolute path, shown in the home's own words.
        const want = `Waiting for ~/${path.relative(home, s.waiting_for)}: recording starts when Claude Code creates it`;
        await waitFor(`${t}: waiting line`, async () => (await d.exec(`return document.querySelector('[data-testid=watcher-state]').textContent;`)) === want, 10000)
          .catch(async () => { throw new Error(`${t}: ${await d.exec(`return document.querySelector('[data-tour=file-watching]').innerText;`)}`); });
        const section = await d.exec(`return document.querySelector('[data-tour=file-watching]').innerText;`);
        expect(!section.includes('Resume') && !section.includes('Not watching'), `${t}: ${section}`);
        saveScreen(`watcher-waiting-${t}.png`, await windowRect());
      });
    } finally {
      fs.renameSync(away, projects);
    }
    // The tool makes its folder: the watcher records again on its own.
    await waitFor('watching again', async () => (await status()).is_running, 20000);
  });

  await test('from the keyboard, in both themes: a link that changes the page hands the focus to its heading; a rating and a popover keep it', async () => {
    await d.setRect(1280, 800);
    await d.exec(`localStorage.setItem('sessions.providerFilter', 'claude-code');`);
    const heading = async (what, want) => waitFor(what, () => d.exec(`const e = document.activeElement; return e && e.tagName === 'H1' && e.textContent.trim() === arguments[0];`, [want]), 5000)
      .catch(async () => { throw new Error(`${what}: focus on ${await focusedText()}`); });
    try {
      await withThemes(async (t) => {
        for (const [from, css, text, to, h1] of [
          ['/', 'main a', 'View all →', '/sessions', 'Sessions'],
          ['/', 'main a', 'Claude Code', '/provider/claude-code', 'Claude Code'],
          ['/settings', 'main button', 'Logs', '/logs', 'Logs'],
        ]) {
          await at(from);
          await settle();
          await waitFor(`${text} shown`, () => markFocus(css, text), 10000);
          await press(ENTER);
          await waitFor(`${t}: ${text} went to ${to}`, async () => (await d.exec('return location.pathname;')) === to);
          await heading(`${t}: after Enter on ${text}`, h1);
        }
        saveScreen(`keyboard-logs-heading-${t}.png`, await windowRect());
        // A rating picked with Enter: the focus stays on the rating control.
        await at('/sessions');
        await textShown('sessions found');
        const card = `[data-testid=session-card][data-session-id="${claudeIds[0]}"]`;
        await waitFor('card', () => d.exec(`return !!document.querySelector(arguments[0]);`, [card]));
        await d.exec(`document.querySelector(arguments[0] + ' [data-testid=rating-control] button').focus();`, [card]);
        await press(ENTER);
        await waitFor('picker', () => d.exec(`return !!document.querySelector('[data-testid=rating-picker]');`));
        await press(TAB);
        await focusOn(`${t}: in the picker`, 'Thumbs Down <BUTTON>');
        await press(ENTER);
        await textShown('Rating saved!');
        await waitFor(`${t}: focus on the rating control`, () => d.exec(`return document.activeElement === document.querySelector(arguments[0] + ' [data-testid=rating-control] button');`, [card]), 5000)
          .catch(async () => { throw new Error(`${t}: focus after the rating on ${await focusedText()}`); });
        // The transcript's popover: Escape closes it, the focus back on its button.
        await at(`/sessions/${gammaId}`);
        await textShown('Session Detail');
        await settle();
        await waitFor('popover button', () => d.exec(`const b = document.querySelector('button[aria-label="Timeline Settings"]'); if (b) b.focus(); return !!b && document.activeElement === b;`), 10000);
        await press(ENTER);
        await textShown('Show meta messages');
        await press(TAB);
        await press(ESC);
        await waitFor(`${t}: popover closed`, async () => !(await pageText()).includes('Show meta messages'));
        await focusOn(`${t}: focus on the popover's button`, 'Timeline Settings <BUTTON>');
      });
    } finally {
      await d.exec(`localStorage.removeItem('sessions.providerFilter');`);
      await sql('UPDATE agent_sessions SET assessment_rating = NULL WHERE session_id = ?', [claudeIds[0]]).catch(() => {});
    }
  });

  await test('the logs page offers every provider\'s log; the version line is written once per run, in both themes', async () => {
    await d.setRect(1280, 800);
    const versionLines = () => fs.readFileSync(path.join(home, '.korvel', 'logs', 'updater.log'), 'utf8')
      .trim().split('\n').filter((l) => { try { return JSON.parse(l).message.startsWith('App version loaded'); } catch { return false; } }).length;
    await withThemes(async (t) => {
      await at('/logs');
      await textShown('View provider logs and system events');
      const sources = await d.exec(`return [...document.querySelectorAll('select[aria-label="Log source"] optgroup[label="Provider Logs"] option')].map((o) => o.textContent.trim());`);
      expect(JSON.stringify(sources) === JSON.stringify(['Claude Code', 'GitHub Copilot', 'OpenCode', 'OpenAI Codex', 'Gemini Code']), `${t}: ${JSON.stringify(sources)}`);
      for (let i = 0; i < 2; i++) {
        await at('/settings');
        await waitFor('version row', async () => (await d.exec(`return document.querySelector('[data-testid=about-version]').textContent;`)) === '0.1.34');
      }
    });
    // Settings was visited many times over this run.
    await waitFor('the version line', () => versionLines() > 0, 5000);
    expect(versionLines() === 1, `"App version loaded" ${versionLines()} times in one run`);
  });

  // Transcripts, sessions, projects and the queue
  const viewRow = `INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size,
      session_start_time, session_end_time, duration_ms, created_at, uploaded_at, cwd, first_commit_hash, latest_commit_hash)
    VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`;
  const addViewRow = (provider, project, id, file, start, end, extra = [null, null, null]) =>
    seedStore(home, viewRow, [`row-${id}`, provider, project, id, path.basename(file), file, fs.existsSync(file) ? fs.statSync(file).size : 10,
      start, end, end === null ? null : end - start, end ?? start, end ?? start, ...extra]);

  // A Codex session whose first lines share one millisecond, as Codex writes
  // them: the turn context, the context it adds (in one piece and in two).
  await test('in both themes a transcript card that grows pushes the next one down, and a Codex Context card reads as text', async () => {
    await d.setRect(1280, 800);
    const id = '0199a1b2-0000-7000-8000-00000000c0de';
    const file = path.join(home, '.codex', 'e2e-fixtures', `rollout-${id}.jsonl`);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const t0 = '2025-03-11T09:00:00.000Z';
    const instr = '<user_instructions>\nKeep answers short.\n</user_instructions>';
    const env = `<environment_context>\n  <cwd>${path.join(work, 'beta')}</cwd>\n  <approval_policy>on-request</approval_policy>\n  <sandbox_mode>workspace-write</sandbox_mode>\n</environment_context>`;
    const user = (ts, ...texts) => ({ timestamp: ts, type: 'response_item', payload: { type: 'message', role: 'user', content: texts.map((text) => ({ type: 'input_text', text })) } });
    fs.writeFileSync(file, [
      { timestamp: t0, type: 'session_meta', payload: { id, timestamp: t0, cwd: path.join(work, 'beta'), originator: 'codex_cli_rs' } },
      { timestamp: t0, type: 'turn_context', payload: { type: 'turn_context', model: 'gpt-e2e', cwd: path.join(work, 'beta'), approval_policy: 'on-request', sandbox_policy: { mode: 'workspace-write', writable_roots: Array.from({ length: 12 }, (_, i) => `/w/root-${i}`) } } },
      user(t0, instr, env),
      user(t0, `${instr}\n\n${env}`),
      user('2025-03-11T09:00:01.000Z', 'list the files'),
      { timestamp: '2025-03-11T09:00:02.000Z', type: 'response_item', payload: { type: 'message', role: 'assistant', content: [{ type: 'output_text', text: 'Here they are.' }] } },
    ].map((l) => JSON.stringify(l)).join('\n') + '\n');
    const start = Date.parse(t0);
    await addViewRow('codex', 'beta', id, file, start, start + 2000);
    const rows = `const rows = [...document.querySelectorAll('[data-testid=transcript-list] > [data-index]')]
      .map((r) => ({ i: Number(r.dataset.index), top: r.getBoundingClientRect().top, bottom: r.getBoundingClientRect().bottom }))
      .sort((a, b) => a.i - b.i);`;
    const overlaps = () => d.exec(`${rows} return rows.slice(1).filter((r, k) => r.top < rows[k].bottom - 1)
      .map((r, k) => rows[k].i + '/' + r.i + ': ' + Math.round(rows[k].bottom - r.top) + ' px');`);
    const found = [];
    try {
      for (const theme of THEMES) {
        await d.exec(`localStorage.setItem('theme', arguments[0]); localStorage.setItem('sessionMessageOrder', 'oldest-first');`, [theme]);
        await at(`/sessions/${id}`);
        await textShown('Session Detail');
        await waitFor('transcript', () => d.exec(`return document.querySelectorAll('[data-testid=message-card]').length >= 2;`));
        await d.click(await d.find('button[aria-label="Timeline Settings"]'));
        await d.clickText('label', 'Show meta messages');
        await waitFor('context cards', () => d.exec(`return [...document.querySelectorAll('[data-testid=message-card]')].filter((c) => c.innerText.includes('Context')).length >= 2;`));
        await d.click(await d.find('button[aria-label="Timeline Settings"]'));
        // Readable: named values, no JSON to expand, no tags.
        const cards = await d.exec(`return [...document.querySelectorAll('[data-testid=message-card]')]
          .filter((c) => c.querySelector('[data-testid=fields]')).map((c) => c.innerText);`);
        expect(cards.length === 2 && cards.every((c) => c.includes('Folder') && c.includes(path.join(work, 'beta')) && c.includes('Approval policy')
          && c.includes('on-request') && c.includes('Sandbox') && c.includes('Instructions') && c.includes('Keep answers short.')
          && !c.includes('Expand JSON') && !c.includes('<environment_context>') && !c.includes('\\n')), JSON.stringify(cards));
        // The turn context's JSON shares its millisecond with both: expanded, it grows, and everything below moves.
        await waitFor('laid out', async () => (await overlaps()).length === 0, 5000);
        await d.exec(`[...document.querySelectorAll('[data-testid=message-card]')].find((c) => c.innerText.includes('Turn Context'))
          .querySelector('button').setAttribute('data-e2e-expand', '1');`);
        await d.click(await d.find('[data-e2e-expand]'));
        await textShown('Collapse JSON');
        await waitFor('no card over another', async () => (await overlaps()).length === 0, 5000)
          .catch(async () => { throw new Error(`${short(theme)}: overlapping rows ${JSON.stringify(await overlaps())}`); });
        saveScreen(`transcript-codex-context-${short(theme)}.png`, await windowRect());
        found.push(...(await axeFindings(`${short(theme)} Codex transcript with its context`)));
      }
    } finally {
      await d.exec(`localStorage.setItem('theme', 'korvel-light');`);
      await sql('DELETE FROM agent_sessions WHERE session_id = ?', [id]);
    }
    expectNoFindings(found);
  });

  // The page's clock and time zone decide what "another day" is.
  const pageDay = (ms) => d.exec(`const t = new Date(arguments[0]); return [t.toDateString(), t.toLocaleDateString('en-US', { month: 'short', day: 'numeric' }), t.toLocaleString()];`, [ms]);

  await test('in both themes a session past midnight shows the day it ended, and one without commits says where it stood', async () => {
    await d.setRect(1280, 800);
    const id = '7a1b2c3d-0000-4000-8000-0000000000f1';
    const file = path.join(home, '.claude', 'e2e-fixtures', `${id}.jsonl`);
    // Two days before today at 08:00 local, to ten minutes ago.
    const start = await d.exec(`const t = new Date(); t.setDate(t.getDate() - 2); t.setHours(8, 0, 0, 0); return t.getTime();`);
    const end = Date.now() - 600_000;
    fs.writeFileSync(file, claudeLines(id, gammaDir, new Date(start).toISOString(), new Date(end).toISOString()));
    await addViewRow('claude-code', 'gamma', id, file, start, end, [gammaDir, gammaLatest, gammaLatest]);
    const [, endDay, endFull] = await pageDay(end);
    const found = [];
    try {
      for (const theme of THEMES) {
        await d.exec(`localStorage.setItem('theme', arguments[0]); localStorage.setItem('sessions.providerFilter', 'claude-code');`, [theme]);
        await at('/sessions');
        await waitFor('the row', () => d.exec(`return !!document.querySelector('[data-session-id="${id}"] [data-testid=time-range]');`));
        const range = await d.exec(`return document.querySelector('[data-session-id="${id}"] [data-testid=time-range]').textContent.trim();`);
        expect(range.split(' → ')[1]?.startsWith(`${endDay} `), `${short(theme)} card: "${range}" lacks the end's day ${endDay}`);
        saveScreen(`session-past-midnight-card-${short(theme)}.png`, await windowRect());
        await at(`/sessions/${id}`);
        await textShown('Session Detail');
        const header = await d.exec(`return document.querySelector('[data-testid=session-times]').textContent;`);
        expect(header.endsWith(`→ ${endFull}`), `${short(theme)} header: "${header}" lacks ${endFull}`);
        const commit = await d.exec(`return document.querySelector('[data-testid=session-info] [data-testid=commit-range]').parentElement.textContent;`);
        expect(commit === `At commit ${gammaLatest.slice(0, 7)}`, `${short(theme)}: "${commit}"`);
        saveScreen(`session-past-midnight-header-${short(theme)}.png`, await windowRect());
        found.push(...(await axeFindings(`${short(theme)} a session past midnight`)));
      }
    } finally {
      await d.exec(`localStorage.setItem('theme', 'korvel-light'); localStorage.removeItem('sessions.providerFilter');`);
      await sql('DELETE FROM agent_sessions WHERE session_id = ?', [id]);
    }
    expectNoFindings(found);
  });

  await test('in both themes LIVE goes off 120 s after a session\'s last line, with nothing else drawing the list again', async () => {
    await d.setRect(1280, 800);
    try {
      for (const theme of THEMES) {
        const id = `7a1b2c3d-0000-4000-8000-00000000010${THEMES.indexOf(theme)}`;
        const file = path.join(home, '.claude', 'e2e-fixtures', `${id}.jsonl`);
        // Its last line came 100 s ago; nothing is written after.
        const end = Date.now() - 100_000;
        fs.writeFileSync(file, claudeLines(id, gammaDir, new Date(end - 60_000).toISOString(), new Date(end).toISOString()));
        await addViewRow('claude-code', 'gamma', id, file, end - 60_000, end);
        await d.exec(`localStorage.setItem('theme', arguments[0]); localStorage.setItem('sessions.providerFilter', 'claude-code');`, [theme]);
        await at('/sessions');
        const live = () => d.exec(`const c = document.querySelector('[data-session-id="${id}"]');
          return c ? [...c.querySelectorAll('.badge')].some((b) => b.textContent.trim() === 'LIVE') : null;`);
        await waitFor('LIVE shown', async () => (await live()) === true, 15_000);
        saveScreen(`live-window-on-${short(theme)}.png`, await windowRect());
        await waitFor('LIVE gone', async () => (await live()) === false, 45_000)
          .catch(() => { throw new Error(`${short(theme)}: still LIVE ${Math.round((Date.now() - end) / 1000)} s after the last line`); });
        const after = Date.now() - end;
        expect(after >= 119_000, `${short(theme)}: LIVE went off ${after} ms after the last line`);
        saveScreen(`live-window-off-${short(theme)}.png`, await windowRect());
        await sql('DELETE FROM agent_sessions WHERE session_id = ?', [id]);
      }
    } finally {
      await d.exec(`localStorage.setItem('theme', 'korvel-light'); localStorage.removeItem('sessions.providerFilter');`);
    }
  });

  await test('in both themes a project\'s last activity follows a session recorded live, and a deletion', async () => {
    await d.setRect(1280, 800);
    const id = '7a1b2c3d-0000-4000-8000-0000000000a9';
    const file = path.join(claudeProject, `${id}.jsonl`);
    const started = await d.execAsync(POST, ['start_claude_watcher', { projects: ['alpha'] }]);
    expect(started.ok, JSON.stringify(started));
    const lastActivity = () => d.exec(`const c = [...document.querySelectorAll('[data-testid=project-card]')].find((e) => e.querySelector('h2').textContent === 'alpha');
      return c ? c.innerText.split('\\n').find((l) => l.startsWith('Last activity:')) : null;`);
    const projectDate = (ms) => d.exec(`return new Date(arguments[0]).toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });`, [ms]);
    const imported = await projectDate(Date.parse('2025-03-10T10:00:00.000Z'));
    const found = [];
    try {
      // Its first lines, then one more: that one the watcher sees being written, whatever read the first.
      const now = Date.now();
      fs.writeFileSync(file, claudeLines(id, path.join(work, 'alpha'), new Date(now - 120_000).toISOString(), new Date(now - 60_000).toISOString()));
      await waitFor('recorded', async () => (await sql('SELECT COUNT(*) AS n FROM agent_sessions WHERE session_id = ?', [id]))[0].n === 1, 20_000);
      fs.appendFileSync(file, JSON.stringify({ type: 'assistant', sessionId: id, cwd: path.join(work, 'alpha'), timestamp: new Date(now).toISOString(),
        message: { role: 'assistant', content: 'and more' } }) + '\n');
      await waitFor('recorded live', async () => (await sql('SELECT COUNT(*) AS n FROM agent_sessions WHERE session_id = ? AND recorded_from_history = 0 AND session_end_time = ?',
        [id, now]))[0].n === 1, 20_000);
      const today = await projectDate(now);
      for (const theme of THEMES) {
        await d.exec(`localStorage.setItem('theme', arguments[0]);`, [theme]);
        await at('/projects');
        await textShown('projects found');
        await waitFor('today', async () => (await lastActivity()) === `Last activity: ${today}`, 5000)
          .catch(async () => { throw new Error(`${short(theme)}: "${await lastActivity()}", the session written today`); });
        saveScreen(`projects-last-activity-${short(theme)}.png`, await windowRect());
        found.push(...(await axeFindings(`${short(theme)} projects`)));
      }
      await sql('DELETE FROM agent_sessions WHERE session_id = ?', [id]);
      await at('/projects');
      await textShown('projects found');
      await waitFor('back to the import', async () => (await lastActivity()) === `Last activity: ${imported}`, 5000)
        .catch(async () => { throw new Error(`after the deletion: "${await lastActivity()}"`); });
    } finally {
      await d.execAsync(POST, ['stop_claude_watcher', {}]);
      fs.rmSync(file, { force: true });
      await sql('DELETE FROM agent_sessions WHERE session_id = ?', [id]);
      await d.exec(`localStorage.setItem('theme', 'korvel-light');`);
    }
    expectNoFindings(found);
  });

  await test('in both themes the upload queue page reaches every item it counts, and each row names its session', async () => {
    await d.setRect(1280, 800);
    // 240 failed uploads: failed ones stay until the user acts, whatever the processor does.
    const start = Date.now() - 5 * 86_400_000;
    seedStore(home, `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 239)
      INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size,
        session_start_time, session_end_time, duration_ms, created_at, uploaded_at, sync_failed_reason)
      SELECT 'queue-' || i, 'opencode', 'queue-e2e', 'queue-session-' || i, 'q' || i || '.jsonl', '/nowhere/q' || i, 100,
        ? + i * 1000, ? + i * 1000 + 60000, 60000, 1000 + i, 1, 'e2e: refused' FROM n`, [start, start]);
    const footer = () => d.exec(`const f = document.querySelector('[data-testid=queue-footer]'); return f ? f.textContent : null;`);
    const found = [];
    try {
      for (const theme of THEMES) {
        await d.exec(`localStorage.setItem('theme', arguments[0]);`, [theme]);
        await at('/upload-queue');
        await textShown('Queue Items');
        await waitFor('a cut list', async () => / of \d+ failed/.test((await footer()) ?? ''), 10_000)
          .catch(async () => { throw new Error(`${short(theme)} footer: "${await footer()}"`); });
        expect(!/0 of 0/.test(await footer()), await footer());
        for (let i = 0; i < 10 && / of /.test((await footer()) ?? ''); i++) {
          const before = await d.exec(`return document.querySelectorAll('[data-testid=queue-item]').length;`);
          await d.clickText('button', 'Show more');
          await waitFor('more rows', async () => (await d.exec(`return document.querySelectorAll('[data-testid=queue-item]').length;`)) > before, 10_000);
        }
        const shown = await footer();
        const n = await d.exec(`return document.querySelectorAll('[data-testid=queue-item]').length;`);
        expect(!/ of /.test(shown) && shown.startsWith(`Showing ${n} items (`), `${short(theme)}: ${n} rows, "${shown}"`);
        const mine = await d.exec(`return [...document.querySelectorAll('[data-testid=queue-item-session]')].map((e) => e.textContent).filter((t) => t.startsWith('queue-e2e'));`);
        const [, , first] = await pageDay(start);
        expect(mine.length === 240 && mine.includes(`queue-e2e started ${first}`), `${short(theme)}: ${mine.length} rows of the fixture, ${JSON.stringify(mine.slice(-2))}`);
        saveScreen(`upload-queue-all-${short(theme)}.png`, await windowRect());
        found.push(...(await axeFindings(`${short(theme)} upload queue`)));
      }
    } finally {
      await d.exec(`localStorage.setItem('theme', 'korvel-light');`);
      await sql(`DELETE FROM agent_sessions WHERE project_name = 'queue-e2e'`);
    }
    expectNoFindings(found);
  });

  // Last: a successful update restarts the program, which ends the session.
  await test('the About card finds the test feed\'s update, refuses a tampered package, installs and restarts', async () => {
    await d.setRect(1280, 800);
    await d.exec(`localStorage.setItem('theme', 'korvel-light');`);
    await at('/settings');
    await waitFor('version row', async () =>
      (await d.exec(`return document.querySelector('[data-testid=about-version]').textContent;`)) === '0.1.34');
    // The header checked once on its own when it showed, and offers the update.
    await waitFor('header update button', () => d.exec(`return !!document.querySelector('[data-testid=header-update]');`));
    const tip = await d.exec(`return document.querySelector('[data-testid=header-update]').getAttribute('data-tip');`);
    expect(tip === 'Update available: v0.2.0', `header tip ${tip}`);
    const hitsBefore = feed.manifestHits;
    await d.clickText('button', 'Check for Updates');
    await textShown('Update Available');
    await textShown('Version 0.2.0 is now available. Click below to download and install.');
    const latest = await d.exec(`return document.querySelector('[data-testid=about-latest-version]').textContent;`);
    expect(latest === '0.2.0', `latest ${latest}`);
    expect(feed.manifestHits === hitsBefore + 1, `manifest requests ${feed.manifestHits - hitsBefore}`);
    await d.exec(`document.querySelector('[data-testid=update-available]').scrollIntoView();`);
    const r = await d.exec('return { x: window.screenX, y: window.screenY, w: window.outerWidth, h: window.outerHeight };');
    saveScreen('screen-settings-update-available.png', r);

    // The package does not match its signature: refused, nothing installed.
    await d.clickText('button', 'Download and Install Update');
    await textShown('Update Error');
    await textShown('The signature does not match the file');
    expect(!fs.existsSync(installedCopy), 'a tampered package was installed');
    saveScreen('screen-settings-update-error.png', r);

    // The real package: installed, then the installed program is started.
    feed.package = updatePackage;
    await d.clickText('button', 'Download and Install Update');
    await waitFor('restart into the installed program', () => fs.existsSync(restartMarker), 30000);
    expect(fs.readFileSync(installedCopy).equals(updatePackage), 'installed file differs from the package');
    const log = fs.readFileSync(path.join(home, '.korvel', 'logs', 'updater.log'), 'utf8')
      .trim().split('\n').map((l) => JSON.parse(l));
    const messages = log.map((l) => l.message);
    for (const m of ['Checking for updates', 'Update available', 'Failed to download and install update',
                     'Download finished, starting installation', 'Installation complete, preparing to relaunch app',
                     'Calling relaunch() to restart the app'])
      expect(messages.includes(m), `updater log lacks "${m}": ${JSON.stringify(messages)}`);
    expect(log.every((l) => l.provider === 'updater'), 'updater log lines of another name');
  });
} catch (e) {
  results.push({ name: 'session', ok: false });
  console.log(`FAIL session: ${e.stack ?? e}`);
} finally {
  if (started) await d.stop();
  driverProc.kill('SIGTERM');
  feedServer.close();
  accountServer.close();
  await fakeAi.close();
  fs.rmSync(home, { recursive: true, force: true });
}

const failed = results.filter((r) => !r.ok);
console.log(`${results.length - failed.length}/${results.length} passed; screenshots in ${artifacts}`);
process.exit(failed.length ? 1 : 0);
