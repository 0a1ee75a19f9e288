// A history import in the real window: 2,000 synthetic Claude Code sessions
// (the shape of bench/synthetic_history.hpp) in a private home, the history
// scan sent through the page's bridge as the import button sends it, and the
// core metrics the page then computes for every session. Measured in the
// page meanwhile: requestAnimationFrame gaps and how late a 10 ms timer
// fires; the time until every metrics row is written, with the web
// process's peak memory; and how busy the window's main thread (the native
// UI thread) and the web process's main thread were meanwhile. The node
// figure of ui/bench/metrics.mjs runs after, in the same run and under the
// same load, for the engine alone: the window's peer.
// Usage: node bench/metrics_window.mjs [--busy] <korvel-desktop> (needs a
// display; bench/run starts one with xvfb-run). --busy runs four CPU-bound
// processes beside it. BENCH_SESSIONS and BENCH_TURNS change the history.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { syntheticHistory } from '../ui/bench/syntheticHistory.mjs';
import { binaryArgument, busyLoad, makeHome, median, pct, processesOf, startWindow, threadCpuSeconds, waitFor } from './window_driver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = binaryArgument('metrics_window.mjs');
const SESSIONS = Number(process.env.BENCH_SESSIONS ?? 2000);
const TURNS = Number(process.env.BENCH_TURNS ?? 60);

const home = makeHome();
let bytes = 0;
for (const { sid, project, text } of syntheticHistory(SESSIONS, TURNS)) {
  const dir = path.join(home, '.claude/projects', `-work-proj${project}`);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `${sid}.jsonl`), text);
  bytes += Buffer.byteLength(text);
}
console.log(`history: ${SESSIONS} Claude Code sessions, ${TURNS} turns each, ${(bytes / 1024 / 1024).toFixed(1)} MiB`);

/** Peak resident memory of the window's web process (found by its private home), in MiB. */
function webProcessPeakMiB() {
  let peak = 0;
  for (const pid of processesOf('WebKitWebProces', home)) {
    try {
      const m = /VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) peak = Math.max(peak, Number(m[1]) / 1024);
    } catch {
      // gone meanwhile
    }
  }
  return peak;
}

/** CPU seconds so far of the main threads of the window and of its web process. */
const mainThreads = () => ({
  ui: processesOf('korvel-desktop', home).reduce((s, pid) => s + threadCpuSeconds(pid), 0),
  web: processesOf('WebKitWebProces', home).reduce((s, pid) => s + threadCpuSeconds(pid), 0),
  workers: processesOf('WebKitWebProces', home).reduce((s, pid) => s + workerCpuSeconds(pid), 0),
});

/** CPU seconds so far of the page's workers (the metrics engine) in one web process. */
function workerCpuSeconds(pid) {
  let sum = 0;
  try {
    for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
      try {
        if (fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').startsWith('WebCore: Worker')) sum += threadCpuSeconds(pid, tid);
      } catch {
        // gone meanwhile
      }
    }
  } catch {
    // gone meanwhile
  }
  return sum;
}

const busy = busyLoad();
const w = await startWindow(binary, home);
// `lengthOnly`: the answer's length comes back instead of the answer, which would cost the page its serialisation for the driver.
const invoke = async (cmd, args, lengthOnly = false) => {
  const r = await w.execAsync(
    `const [cmd, args, lengthOnly, done] = arguments;
     window.webkit.messageHandlers.korvel.postMessage(JSON.stringify({ cmd, args })).then((r) => {
       const a = typeof r === 'string' ? JSON.parse(r) : r;
       done(lengthOnly && a.ok ? { ok: true, value: Array.isArray(a.value) ? a.value.length : -1 } : a);
     }, (e) => done({ ok: false, error: String(e) }));`,
    [cmd, args, lengthOnly],
  );
  if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
  return r.value;
};

let figures;
try {
  await invoke('save_provider_config_command', {
    providerId: 'claude-code',
    config: { enabled: true, homeDirectory: '~/.claude', projectSelection: 'ALL', selectedProjects: [], lastScanned: null, syncMode: 'Nothing' },
  });
  // The page's own probes: frame gaps, and how late a 10 ms timer fires.
  await w.exec(`
    const b = (window.__metricsBench = { gaps: [], late: [], long: [], t0: 0, on: true });
    let last = performance.now();
    const frame = (t) => { b.gaps.push(t - last); if (t - last > 100) b.long.push([t - b.t0, t - last]); last = t; if (b.on) requestAnimationFrame(frame); };
    requestAnimationFrame(frame);
    const tick = () => { const due = performance.now() + 10; setTimeout(() => { b.late.push(performance.now() - due); if (b.on) tick(); }, 10); };
    tick();`);
  await new Promise((r) => setTimeout(r, 500));

  await w.exec('window.__metricsBench.t0 = performance.now();');
  const cpu0 = mainThreads();
  const t0 = Date.now();
  const found = await invoke('scan_historical_sessions', { providerId: 'claude-code' }, true);
  const scanS = (Date.now() - t0) / 1000;
  const count = async () => (await w.sql('SELECT COUNT(*) AS n FROM session_metrics'))[0].n;
  let firstRowS;
  await waitFor(
    'every metrics row',
    async () => {
      const n = await count();
      if (n > 0 && firstRowS === undefined) firstRowS = (Date.now() - t0) / 1000;
      return n >= SESSIONS;
    },
    600000,
  );
  const allS = (Date.now() - t0) / 1000;
  const cpu1 = mainThreads();
  const done = await w.sql("SELECT COUNT(*) AS n FROM agent_sessions WHERE core_metrics_status = 'completed'");
  const probe = await w.exec(`const b = window.__metricsBench; b.on = false; return { gaps: b.gaps.slice(1), late: b.late, long: b.long };`);
  const share = (k) => (cpu1[k] - cpu0[k]) / allS;
  figures = { found, scanS, firstRowS, allS, completed: done[0].n, probe, peak: webProcessPeakMiB(), ui: share('ui'), web: share('web'), workerCpu: cpu1.workers - cpu0.workers };
} finally {
  await w.close();
}

const { gaps, late } = figures.probe;
console.log(`scan_historical_sessions answered in ${figures.scanS.toFixed(2)} s (${figures.found} sessions)`);
console.log(
  `metrics rows: first after ${figures.firstRowS.toFixed(2)} s, all ${SESSIONS} after ${figures.allS.toFixed(2)} s from the scan ` +
    `(${(figures.allS - figures.firstRowS).toFixed(2)} s from the first row; ${figures.completed} sessions completed)`,
);
console.log(
  `frame gaps: longest ${Math.max(...gaps).toFixed(0)} ms, p99 ${pct(gaps, 99).toFixed(1)} ms, median ${median(gaps).toFixed(1)} ms (n=${gaps.length}); ` +
    `10 ms timer late by: longest ${Math.max(...late).toFixed(0)} ms, p99 ${pct(late, 99).toFixed(1)} ms`,
);
// When the gaps over 100 ms ended, from the scan: they tell which step held the page.
const long = figures.probe.long.map(([at, gap]) => `${(at / 1000).toFixed(2)} s (${gap.toFixed(0)} ms)`);
console.log(`frame gaps over 100 ms: ${long.length ? long.join(', ') : 'none'}`);
console.log(`web process peak RSS: ${figures.peak.toFixed(0)} MiB`);
console.log(
  `main threads busy from the scan to the last row: native UI thread ${(100 * figures.ui).toFixed(0)} % (goal under 15 %), ` +
    `web process ${(100 * figures.web).toFixed(0)} %; the page's workers used ${figures.workerCpu.toFixed(1)} s of CPU`,
);

// The engine alone in node, same history, same run, same load.
const node = execFileSync(process.execPath, [path.join(here, '../ui/bench/metrics.mjs')], {
  cwd: path.join(here, '../ui'),
  env: { ...process.env, BENCH_SESSIONS: String(SESSIONS), BENCH_TURNS: String(TURNS) },
  encoding: 'utf8',
});
busy.stop();
let straightS;
for (const line of node.trim().split('\n')) {
  if (!/^(straight|in slices)/.test(line)) continue;
  console.log(`node engine, ${line}`);
  const m = /^straight through: ([\d.]+) s/.exec(line);
  if (m) straightS = Number(m[1]);
}
const over100 = gaps.filter((g) => g > 100).length;
console.log(
  `summary: all rows ${(figures.allS - figures.firstRowS).toFixed(2)} s after the first = ${((figures.allS - figures.firstRowS) / straightS).toFixed(2)}x the node engine's ${straightS.toFixed(2)} s ` +
    `(goal at most 1.3x; at most 5 s quiet); ${over100} frame gaps over 100 ms (goal none); native UI thread ${(100 * figures.ui).toFixed(0)} % busy (goal under 15 %)`,
);
