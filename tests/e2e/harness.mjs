// What the window tests share: the WebDriver client, the screen grabs, the
// page's bridge, axe-core, and a small test runner. Each test file starts its
// own window (and home) with `startWindow`.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { freePort, waitFor } from './wait.mjs';

export { freePort, waitFor };

export const THEMES = ['korvel-light', 'korvel-dark'];
export const short = (theme) => theme.replace('korvel-', '');

/** A test file's own folder for screenshots (below the shared one), emptied of old ones. */
export function artifactsDir(name) {
  const top = process.env.KORVEL_E2E_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-e2e-out-'));
  const dir = path.join(top, name);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// What the X server shows (the web view's own screenshot needs the DMA-BUF
// renderer, which the program turns off by default).
export function grabScreen() {
  const r = spawnSync('sh', ['-c', 'xwd -root -silent | xwdtopnm 2>/dev/null'], { maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error('xwd failed: ' + r.stderr);
  const buf = r.stdout;
  // P6 <w> <h> <max>\n<rgb bytes>
  const header = buf.subarray(0, 64).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/);
  if (!header) throw new Error('unexpected screen dump');
  const [, w, h, max] = header.map(Number);
  const data = buf.subarray(header[0].length);
  // Samples above 255 take two bytes, most significant first.
  const bytes = max > 255 ? 2 : 1;
  const at = (x, y) => {
    const i = (y * w + x) * 3 * bytes;
    return [0, 1, 2].map((c) => data[i + c * bytes]);
  };
  return { w, h, at, ppm: buf };
}

/** Saves the screen as `dir/name`; `crop`: the window's rectangle on the screen, when known. */
export function saveScreenTo(dir, name, crop) {
  const cut = crop ? `| pnmcut -left ${crop.x} -top ${crop.y} -width ${crop.w} -height ${crop.h} 2>/dev/null ` : '';
  try {
    spawnSync('sh', ['-c', `xwd -root -silent | xwdtopnm 2>/dev/null ${cut}| pnmtopng > "${path.join(dir, name)}"`]);
  } catch {}
}

export class Driver {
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
  async findAll(css) {
    const v = await this.req('POST', this.s('/elements'), { using: 'css selector', value: css });
    return v.map((e) => Object.values(e)[0]);
  }
  async byText(css, text) {
    const id = await this.exec(
      `const [css, text] = arguments;
       const el = [...document.querySelectorAll(css)].find((e) => e.textContent.trim() === text);
       if (!el) return null;
       el.setAttribute('data-e2e-pick', String(Date.now()));
       return el.getAttribute('data-e2e-pick');`,
      [css, text],
    );
    if (!id) throw new Error(`no ${css} reading "${text}"`);
    return this.find(`[data-e2e-pick="${id}"]`);
  }
  async clickText(css, text) {
    await this.click(await this.byText(css, text));
  }
  type(el, text) {
    return this.req('POST', this.s(`/element/${el}/value`), { text });
  }
  // Replaces a field's text the way a person does (select all, type): the
  // page sees input events, where a driver clear may leave a controlled field
  // to put its old text back before the typing starts.
  async retype(css, text) {
    await this.exec('const e = document.querySelector(arguments[0]); e.focus(); e.select();', [css]);
    return this.type(await this.find(css), text);
  }
  keys(text) {
    return this.req('POST', this.s('/actions'), {
      actions: [{ type: 'key', id: 'kb', actions: [...text].flatMap((k) => [{ type: 'keyDown', value: k }, { type: 'keyUp', value: k }]) }],
    });
  }
  hover(el) {
    return this.req('POST', this.s('/actions'), {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
        actions: [{ type: 'pointerMove', duration: 0, origin: { 'element-6066-11e4-a52e-4f735466cecf': el }, x: 0, y: 0 }] }],
    });
  }
  setRect(width, height) {
    return this.req('POST', this.s('/window/rect'), { x: 0, y: 0, width, height }).catch(() => null);
  }
  stop() {
    return this.req('DELETE', this.s('')).catch(() => {});
  }
}

// One message through the bridge, as the page's bridge module sends it. A
// text answer comes as the object {ok: true, value}, anything else as JSON.
export const POST = `
  const [cmd, args, done] = arguments;
  window.webkit.messageHandlers.korvel.postMessage(JSON.stringify({ cmd, args }))
    .then((r) => done(typeof r === 'string' ? JSON.parse(r) : r), (e) => done({ ok: false, error: 'transport: ' + String(e) }));`;

/** A command through the page's own bridge: {ok, value} or {ok: false, error}. */
export const invoke = (d, cmd, args = {}) => d.execAsync(POST, [cmd, args]);

export async function sqlVia(d, statement, params = []) {
  const r = await invoke(d, 'execute_sql', { sql: statement, params });
  if (!r.ok) throw new Error(`execute_sql: ${r.error}`);
  return r.value;
}

// axe-core, injected into the page through the driver, on the WCAG A and AA rules.
let axeSource;
export async function axeFindings(d, where) {
  axeSource ??= fs.readFileSync(new URL('../../ui/node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
  if (!(await d.exec('return !!window.axe;'))) await d.exec(`${axeSource}\n;return !!window.axe;`);
  // Colours are judged once the page's finite transitions have ended: a
  // nav item caught half-way through its fade is no finding.
  await waitFor('transitions ended', () => d.exec(`return document.getAnimations()
    .filter((a) => a.playState === 'running' && a.effect && a.effect.getTiming().iterations !== Infinity).length === 0;`), 5000)
    .catch(() => {});
  const r = await d.execAsync(`const done = arguments[arguments.length - 1];
    axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa'] }, resultTypes: ['violations'] })
      .then((r) => done(r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .flatMap((v) => v.nodes.map((n) => v.id + ' ' + n.target.join(' ') + ': ' +
          ((n.any[0] || n.all[0] || n.none[0] || {}).message || v.help)))),
        (e) => done(['axe failed: ' + String(e)]));`);
  return r.map((x) => `${where}: ${x}`);
}

export function expect(cond, msg) {
  if (!cond) throw new Error(msg);
}
export const expectNoFindings = (found) =>
  expect(found.length === 0, `${found.length} accessibility violations:\n  ${found.join('\n  ')}`);

/** Named tests that go on after a failure, each failure with a screenshot; `finish` prints and exits. */
export function makeRunner(artifacts) {
  const results = [];
  return {
    results,
    async test(name, fn) {
      const t0 = Date.now();
      try {
        await fn();
        results.push({ name, ok: true });
        console.log(`PASS ${name} (${Date.now() - t0} ms)`);
      } catch (e) {
        results.push({ name, ok: false });
        console.log(`FAIL ${name}: ${e.stack ?? e}`);
        saveScreenTo(artifacts, `${name.replace(/\W+/g, '_')}.png`);
      }
    },
    fail(name, e) {
      results.push({ name, ok: false });
      console.log(`FAIL ${name}: ${e.stack ?? e}`);
    },
    finish() {
      const failed = results.filter((r) => !r.ok);
      console.log(`${results.length - failed.length}/${results.length} passed; screenshots in ${artifacts}`);
      process.exit(failed.length ? 1 : 0);
    },
  };
}

/** The page's usual waits, over one driver. */
export function pageHelpers(d) {
  const appReady = () =>
    d.exec(`return !document.getElementById('loading-screen') && !!document.getElementById('app-root');`);
  const pageText = () => d.exec('return document.body.innerText;');
  return {
    appReady,
    pageText,
    textShown: (t, ms) => waitFor(`"${t}"`, async () => (await pageText()).includes(t), ms),
    at: async (p) => {
      await d.go(`korvel://localhost${p}`);
      await waitFor(`app at ${p}`, appReady);
    },
    settle: () =>
      waitFor('settled', async () => !(await d.exec(`return !!document.querySelector('main .loading-lg');`)), 15000).catch(() => {}),
    windowRect: () => d.exec('return { x: window.screenX, y: window.screenY, w: window.outerWidth, h: window.outerHeight };'),
  };
}

// Later tests must not meet the tour, whatever happened to the tour test.
export const TOUR_DONE = JSON.stringify({ state: { hasCompletedTour: true, isTourRunning: false, currentStepIndex: 0 }, version: 0 });

/**
 * Starts WebKitWebDriver with `env` over the caller's environment (HOME and
 * the rest are the caller's to set) and opens `binary` in it. `open()` may be
 * called again after `close()` for a restart of the window in the same home.
 */
export async function startDriver(binary, env) {
  const port = await freePort();
  const proc = spawn(process.env.KORVEL_WEBDRIVER || 'WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, KORVEL_AUTOMATION: '1', NO_COLOR: '1', ...env },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const d = new Driver(`http://127.0.0.1:${port}`);
  await waitFor('WebKitWebDriver', async () => (await fetch(`http://127.0.0.1:${port}/status`)).ok, 20000);
  let open = false;
  return {
    d,
    proc,
    async open() {
      await d.start(path.resolve(binary));
      open = true;
    },
    async close() {
      if (open) await d.stop();
      open = false;
    },
    async quit() {
      if (open) await d.stop();
      open = false;
      proc.kill('SIGTERM');
    },
  };
}

/** Keys as a person presses them: each item one key, or an array of keys held together. */
export function pressKeys(d, ...seq) {
  const actions = [];
  for (const k of seq) {
    const chord = Array.isArray(k) ? k : [k];
    for (const v of chord) actions.push({ type: 'keyDown', value: v });
    for (const v of [...chord].reverse()) actions.push({ type: 'keyUp', value: v });
  }
  return d.req('POST', d.s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions }] });
}
export const KEY = { TAB: '\uE004', ENTER: '\uE007', ESC: '\uE00C', SHIFT: '\uE008', RIGHT: '\uE014', LEFT: '\uE012', SPACE: ' ' };

/**
 * The focused element as a person sees it: its name, whether it lies in the
 * view (inside every scrolled box around it) and whether it draws a focus
 * indicator (an outline of some width that is not transparent), from the
 * computed style.
 */
export const focusState = (d) => d.exec(`const e = document.activeElement;
  if (!e || e === document.body) return null;
  const name = (e.getAttribute('aria-label') || e.textContent || '').trim().replace(/\\s+/g, ' ').slice(0, 80);
  const r = e.getBoundingClientRect();
  let inView = r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth;
  for (let p = e.parentElement; p && inView; p = p.parentElement) {
    const s = getComputedStyle(p);
    if (!/(auto|scroll|hidden)/.test(s.overflowY + s.overflowX)) continue;
    const b = p.getBoundingClientRect();
    inView = r.bottom > b.top && r.top < b.bottom && r.right > b.left && r.left < b.right;
  }
  const s = getComputedStyle(e);
  const seen = (c) => !!c && c !== 'transparent' && !/rgba\\([^)]*,\\s*0\\)$/.test(c);
  const outline = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 1 && seen(s.outlineColor);
  return { name, tag: e.tagName, inDialog: !!e.closest('[role=dialog]'), inView, indicator: outline,
    style: s.outlineStyle + ' ' + s.outlineWidth + ' ' + s.outlineColor };`);

/** Runs `fn` once in each theme, with the theme's short name; light again after. */
export async function inEachTheme(d, fn) {
  try {
    for (const theme of THEMES) {
      await d.exec(`localStorage.setItem('theme', arguments[0]);`, [theme]);
      await fn(short(theme));
    }
  } finally {
    await d.exec(`localStorage.setItem('theme', 'korvel-light');`);
  }
}

export const closeToasts = (d) =>
  d.exec(`document.querySelectorAll('[aria-live] [role=alert] button[aria-label=Close]').forEach((b) => b.click());`);

/** A private home whose xdg-open (first on `binDir`) only writes down the address it is given. */
export function recordingHome(prefix) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const binDir = path.join(home, 'bin');
  const opened = path.join(home, 'opened.txt');
  fs.mkdirSync(binDir);
  fs.writeFileSync(path.join(binDir, 'xdg-open'), `#!/bin/sh\necho "$1" >> "${opened}"\n`, { mode: 0o755 });
  const openedLines = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
  return { home, binDir, openedLines };
}

/**
 * An account server on 127.0.0.1 that signs in with `key` as `user`
 * ({ username, name }) and hands every other request to `other(req, res)`.
 */
export async function accountServer(key, user, other) {
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://127.0.0.1');
    if (u.pathname === '/auth/desktop') {
      res.statusCode = 302;
      res.setHeader('Location', `${u.searchParams.get('redirect_uri')}?key=${key}&tenant_id=t-e2e&tenant_name=E2E`);
      res.end();
    } else if (u.pathname === '/auth/session' && req.headers.authorization === `Bearer ${key}`) {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ user }));
    } else {
      other(req, res);
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

/** The page's own sign-in against `base`: its browser address followed as a browser would, until `user.name` shows. */
export async function signInThroughPage(d, base, openedLines, user) {
  const { at, textShown } = pageHelpers(d);
  await at('/settings');
  await textShown('Sign In to Continue');
  const form = `[...document.querySelectorAll('form')].find((f) => f.textContent.includes('Sign In to Continue'))`;
  await d.exec(`${form}.querySelector('button[type=button]').click();`);
  await waitFor('address field', () => d.exec(`return !!${form}.querySelector('input[type=url]');`));
  await d.retype('form input[type=url]', base);
  const before = openedLines().length;
  await d.clickText('button', 'Sign In');
  const address = await waitFor('browser opened', () => openedLines()[before], 20000);
  const page = await fetch(address, { redirect: 'manual' });
  const back = await fetch(page.headers.get('location'));
  expect(back.status === 200, `callback ${back.status}`);
  await textShown(user.name);
}
