// End-to-end tests of korvel-desktop: a real window, driven through
// WebKitWebDriver over plain HTTP.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const binary = process.argv[2];
if (!binary || !fs.existsSync(binary)) {
  console.error('usage: desktop.e2e.mjs <korvel-desktop>');
  process.exit(2);
}
const driverBin = process.env.KORVEL_WEBDRIVER || 'WebKitWebDriver';
const artifacts = process.env.KORVEL_E2E_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-e2e-out-'));

async function waitFor(what, fn, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ''}`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}


// What the X server shows (the web view's own screenshot needs the DMA-BUF
// renderer, which the program turns off by default).
function grabScreen() {
  const r = spawnSync('sh', ['-c', 'xwd -root -silent | xwdtopnm 2>/dev/null'], { maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error('xwd failed: ' + r.stderr);
  const buf = r.stdout;
  // P6 <w> <h> <max>\n<rgb bytes>
  const header = buf.subarray(0, 64).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/);
  if (!header) throw new Error('unexpected screen dump');
  const [, w, h] = header.map(Number);
  const data = buf.subarray(header[0].length);
  return { w, h, at: (x, y) => [...data.subarray((y * w + x) * 3, (y * w + x) * 3 + 3)], ppm: buf };
}
function saveScreen(name) {
  try {
    spawnSync('sh', ['-c', `xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > "${path.join(artifacts, name)}"`]);
  } catch {}
}

class Driver {
  constructor(base) {
    this.base = base;
  }
  async req(method, p, body) {
    if (process.env.KORVEL_E2E_DEBUG) console.log(`-> ${method} ${p}`);
    const r = await fetch(this.base + p, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const j = await r.json();
    if (!r.ok) throw new Error(`${method} ${p}: ${JSON.stringify(j.value)}`);
    return j.value;
  }
  async start(binaryPath) {
    const v = await this.req('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: binaryPath, args: [] } } },
    });
    this.sid = v.sessionId;
  }
  s(p) {
    return `/session/${this.sid}${p}`;
  }
  exec(script, args = []) {
    return this.req('POST', this.s('/execute/sync'), { script, args });
  }
  execAsync(script, args = []) {
    return this.req('POST', this.s('/execute/async'), { script, args });
  }
  url() {
    return this.req('GET', this.s('/url'));
  }
  go(url) {
    return this.req('POST', this.s('/url'), { url });
  }
  async find(css) {
    const v = await this.req('POST', this.s('/element'), { using: 'css selector', value: css });
    return Object.values(v)[0];
  }
  click(el) {
    return this.req('POST', this.s(`/element/${el}/click`), {});
  }
  stop() {
    return this.req('DELETE', this.s('')).catch(() => {});
  }
}

// One message through the bridge, as the page's bridge module sends it.
const POST = `
  const [cmd, args, done] = arguments;
  window.webkit.messageHandlers.korvel.postMessage(JSON.stringify({ cmd, args }))
    .then((r) => done(JSON.parse(r)), (e) => done({ ok: false, error: 'transport: ' + String(e) }));`;

// --- environment: private home, a recording xdg-open -----------------------
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-e2e-home-'));
const binDir = path.join(home, 'bin');
const opened = path.join(home, 'opened.txt');
fs.mkdirSync(binDir);
fs.writeFileSync(path.join(binDir, 'xdg-open'), `#!/bin/sh\necho "$1" >> "${opened}"\n`, { mode: 0o755 });

const port = await freePort();
const driverProc = spawn(driverBin, [`--port=${port}`], {
  env: {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    PATH: `${binDir}:${process.env.PATH}`,
    KORVEL_AUTOMATION: '1',
    NO_COLOR: '1',
  },
  stdio: ['ignore', 'inherit', 'inherit'],
});
const d = new Driver(`http://127.0.0.1:${port}`);

const results = [];
async function test(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`PASS ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    results.push({ name, ok: false });
    console.log(`FAIL ${name}: ${e.stack ?? e}`);
    saveScreen(`${name.replace(/\W+/g, '_')}.png`);
  }
}
function expect(cond, msg) {
  if (!cond) throw new Error(msg);
}

const appReady = () =>
  d.exec(`return !document.getElementById('loading-screen') && !!document.getElementById('app-root');`);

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
    const logo = await d.exec(`return document.querySelector('#app-root img').naturalWidth;`);
    expect(logo === 128, `logo width ${logo}`);
    expect(info.css, 'style sheet not loaded from /assets/');
    const db = path.join(home, '.config', 'com.korvel.desktop', 'korvel.db');
    expect(fs.existsSync(db), `database file missing at ${db}`);
    // The window really paints: its centre shows the light gradient, not a blank view.
    await waitFor('painted window', () => {
      const scr = grabScreen();
      const [r, g, b] = scr.at(Math.floor(scr.w / 2) - 200, Math.floor(scr.h / 2) - 150);
      return r > 180 && g > 200 && b > 200 && !(r === 255 && g === 255 && b === 255);
    });
    saveScreen('window.png');
  });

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
    expect(!granted.ok && granted.error === 'Command plugin:sql|execute not found', JSON.stringify(granted));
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
      document.getElementById('app-root').appendChild(a);`);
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
    const state = await d.exec(`return {
      path: document.querySelector('[data-testid=current-path]').textContent,
      theme: document.documentElement.getAttribute('data-theme'),
      loadingText: document.documentElement.style.getPropertyValue('--loading-text').trim(),
      bg: getComputedStyle(document.documentElement).backgroundColor };`);
    // The page shell's inline start script ran: the page policy allows it by its hash.
    expect(state.loadingText === '#e2e8f0', `start script did not run: ${JSON.stringify(state)}`);
    expect(state.path === '/sessions/abc-123', JSON.stringify(state));
    expect(state.theme === 'korvel-dark', JSON.stringify(state));
    expect(state.bg === 'rgb(30, 41, 59)', `dark base colour expected, got ${state.bg}`);
    await waitFor('dark window painted', () => {
      const scr = grabScreen();
      const [r, g, b] = scr.at(Math.floor(scr.w / 2) - 200, Math.floor(scr.h / 2) - 150);
      return r < 40 && g < 40 && b < 60;
    });
    saveScreen('window-dark.png');
  });
} catch (e) {
  results.push({ name: 'session', ok: false });
  console.log(`FAIL session: ${e.stack ?? e}`);
} finally {
  if (started) await d.stop();
  driverProc.kill('SIGTERM');
  fs.rmSync(home, { recursive: true, force: true });
}

const failed = results.filter((r) => !r.ok);
console.log(`${results.length - failed.length}/${results.length} passed; screenshots in ${artifacts}`);
process.exit(failed.length ? 1 : 0);
