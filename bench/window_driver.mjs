// What the window benchmarks share: a WebKitWebDriver session on the real
// window with a private home, the page's bridge for SQL, and the figures.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort, waitFor as waitUntil } from '../tests/e2e/wait.mjs';

// A benchmark step may be slow (that is what it measures): it waits longer and asks more often.
export const waitFor = (what, fn, timeoutMs = 60000) => waitUntil(what, fn, timeoutMs, 50);

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
export const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))];
export const fmt = (xs) => `median ${median(xs).toFixed(0)} ms, p90 ${pct(xs, 90).toFixed(0)} ms, max ${Math.max(...xs).toFixed(0)} ms (n=${xs.length})`;

/** The binary named on the command line, or exit with the usage line. */
export function binaryArgument(script) {
  const binary = process.argv.slice(2).find((a) => !a.startsWith('--'));
  if (!binary || !fs.existsSync(binary)) {
    console.error(`usage: ${script} [--busy] <korvel-desktop>`);
    process.exit(2);
  }
  return binary;
}

/**
 * With `--busy` on the command line: four CPU-bound processes beside the
 * run (a shared, loaded machine), ended by stop() or at exit.
 */
export function busyLoad(argv = process.argv) {
  if (!argv.includes('--busy')) {
    console.log('load: quiet (no processes started beside the run)');
    return { stop() {} };
  }
  const spinners = Array.from({ length: 4 }, () => spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
  const stop = () => {
    for (const p of spinners) if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
  };
  process.on('exit', stop);
  console.log('load: busy (four CPU-bound processes beside the run)');
  return { stop };
}

const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

/** CPU seconds a thread (its main thread by default) has used so far; 0 once it is gone. */
export function threadCpuSeconds(pid, tid = pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) / CLOCK_TICKS;
  } catch {
    return 0;
  }
}

/** The ids of the processes with this command name (as in /proc/<pid>/comm) whose HOME is `home`. */
export function processesOf(comm, home) {
  const out = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() !== comm) continue;
      if (fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) out.push(Number(pid));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return out;
}

/** Anonymous memory (RssAnon) of the processes with this command name whose HOME is `home`, in MiB. */
export function anonMiB(comm, home) {
  let kb = 0;
  for (const pid of processesOf(comm, home)) {
    try {
      kb += Number((/^RssAnon:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8')) || [])[1] || 0);
    } catch {
      // gone meanwhile
    }
  }
  return kb / 1024;
}

/**
 * Samples the anonymous memory of the window (korvel-desktop) and of its web
 * processes every `ms` until stop(), which gives each one's highest sample.
 */
export function sampleAnon(home, ms = 100) {
  const now = () => ({ main: anonMiB('korvel-desktop', home), web: anonMiB('WebKitWebProces', home) });
  const peak = now();
  const t = setInterval(() => {
    const n = now();
    peak.main = Math.max(peak.main, n.main);
    peak.web = Math.max(peak.web, n.web);
  }, ms);
  return { now, stop: () => (clearInterval(t), peak) };
}

/** A private home for one run, removed when the window closes. */
export const makeHome = () => fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-bench-home-'));

/** Starts the window under WebKitWebDriver in `home`, the tour marked done. */
export async function startWindow(binary, home) {
  const port = await freePort();
  const driver = spawn(process.env.KORVEL_WEBDRIVER || 'WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), KORVEL_AUTOMATION: '1', NO_COLOR: '1' },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const base = `http://127.0.0.1:${port}`;
  let sid;
  const req = async (method, p, body) => {
    const r = await fetch(base + p, { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
    const j = await r.json();
    if (!r.ok) throw new Error(`${method} ${p}: ${JSON.stringify(j.value)}`);
    return j.value;
  };
  const w = {
    exec: (script, args = []) => req('POST', `/session/${sid}/execute/sync`, { script, args }),
    execAsync: (script, args = []) => req('POST', `/session/${sid}/execute/async`, { script, args }),
    go: (url) => req('POST', `/session/${sid}/url`, { url }),
    async sql(statement, params = []) {
      const r = await w.execAsync(
        `const [cmd, args, done] = arguments;
         window.webkit.messageHandlers.korvel.postMessage(JSON.stringify({ cmd, args })).then((r) => done(typeof r === 'string' ? JSON.parse(r) : r), (e) => done({ ok: false, error: String(e) }));`,
        ['execute_sql', { sql: statement, params }],
      );
      if (!r.ok) throw new Error(r.error);
      return r.value;
    },
    async close() {
      if (sid) await req('DELETE', `/session/${sid}`).catch(() => {});
      driver.kill('SIGTERM');
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
  try {
    await waitFor('WebKitWebDriver', async () => (await fetch(`${base}/status`)).ok, 20000);
    sid = (await req('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: path.resolve(binary), args: [] } } } })).sessionId;
    // Slow frames must show in the figures, not end the run.
    await req('POST', `/session/${sid}/timeouts`, { script: 300000 });
    const appShown = () => waitFor('app', () => w.exec(`return !document.getElementById('loading-screen') && !!document.getElementById('app-root');`));
    await appShown();
    // The tour starts a second after the page is shown and writes its state
    // back over this one if it started meanwhile (a slow or loaded start):
    // written again until a fresh page reads it back as done.
    const done = JSON.stringify({ state: { hasCompletedTour: true, isTourRunning: false, currentStepIndex: 0 }, version: 0 });
    await waitFor('the tour marked done', async () => {
      await w.exec(`localStorage.setItem('korvel-onboarding-storage', arguments[0]);`, [done]);
      await w.go('korvel://localhost/');
      await appShown();
      return w.exec(`const s = JSON.parse(localStorage.getItem('korvel-onboarding-storage') || 'null');
        return !!s && s.state.hasCompletedTour === true && s.state.isTourRunning === false;`);
    });
  } catch (e) {
    await w.close();
    throw e;
  }
  return w;
}

/**
 * The floor of a page-load figure, measured in the same rounds: page load to
 * the first frame of a document with nothing to do (one of the window's
 * images), the cost of any page load through the driver.
 */
export async function pageLoadFloor(w) {
  await w.go('korvel://localhost/logo-32-optimized.png');
  return w.execAsync(`const [done] = arguments; requestAnimationFrame(() => done(performance.now()));`);
}

/** Scrolls the content area by 600 px a frame for `frames` frames: the frame gaps, and how many `cards` the page holds then. */
export async function measureScroll(w, cards, frames) {
  const r = await w.execAsync(
    `const [cards, frames, done] = arguments;
    const m = document.querySelector('main');
    const gaps = [];
    let last = performance.now();
    let n = 0;
    const step = (t) => {
      gaps.push(t - last);
      last = t;
      m.scrollTop += 600;
      if (++n < frames) requestAnimationFrame(step);
      else done({ gaps, rendered: document.querySelectorAll(cards).length, top: m.scrollTop });
    };
    requestAnimationFrame(step);`,
    [cards, frames],
  );
  const g = r.gaps.slice(1);
  return `frame gap median ${median(g).toFixed(1)} ms, p95 ${pct(g, 95).toFixed(1)} ms, max ${Math.max(...g).toFixed(1)} ms; ` +
    `${r.rendered} cards in the page after scrolling ${Math.round(r.top)} px`;
}
