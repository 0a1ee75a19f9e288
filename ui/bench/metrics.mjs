// The core-metrics pipeline (parse, every metric processor, the row and the
// insert request as the window would send it) over a synthetic history of
// 2,000 Claude Code sessions: `node bench/metrics.mjs` from ui/. Prints the
// history's size, the total time, the CPU time (steadier than the wall time
// on a busy machine) and MB/s, once straight through and once in slices that
// give the event loop its turn, with how long the slices ran.
import { build } from 'esbuild';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { syntheticHistory } from './syntheticHistory.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = mkdtempSync(path.join(tmpdir(), 'korvel-bench-'));
await build({
  entryPoints: [path.join(here, '../src/features/metrics/model/index.ts')],
  bundle: true, format: 'esm', platform: 'node', outfile: path.join(out, 'metrics.mjs'), logLevel: 'error',
});
const m = await import(pathToFileURL(path.join(out, 'metrics.mjs')).href);
rmSync(out, { recursive: true, force: true });

const SESSIONS = Number(process.env.BENCH_SESSIONS ?? 2000);
const TURNS = Number(process.env.BENCH_TURNS ?? 60);

const texts = [];
let bytes = 0;
for (const { sid, text } of syntheticHistory(SESSIONS, TURNS)) {
  texts.push({ sid, text });
  bytes += Buffer.byteLength(text);
}
const mib = bytes / 1024 / 1024;
console.log(`history: ${SESSIONS} sessions, ${TURNS} turns each, ${mib.toFixed(1)} MiB`);

const INSERT = `INSERT OR REPLACE INTO session_metrics (${m.SESSION_METRICS_COLUMNS.join(', ')}) VALUES (${m.SESSION_METRICS_COLUMNS.map(() => '?').join(', ')})`;
const diff = { files: [{ path: 'src/main.rs', stats: { additions: 40, deletions: 12 } }], isUnstaged: false };
const ctxOf = (sid) => ({ sessionId: sid, tenantId: 'local', userId: 'local', provider: 'claude-code', gitDiffData: diff });
let envelope = 0;
function finish(sid, results) {
  const values = m.rowValues(m.buildSessionMetricsRow(sid, 'claude-code', results));
  envelope += JSON.stringify({ cmd: 'execute_sql', args: { sql: INSERT, params: values } }).length;
  if (results.length !== 7) throw new Error(`session ${sid}: ${results.length} results`);
}

const cpuSeconds = (since) => {
  const u = process.cpuUsage(since);
  return (u.user + u.system) / 1e6;
};

// Straight through, as in a worker.
const c0 = process.cpuUsage();
const t0 = performance.now();
for (const { sid, text } of texts) {
  const p = new m.ProcessorRegistry().getProcessor('claude-code');
  finish(sid, p.process(text, ctxOf(sid)).results);
}
const straight = (performance.now() - t0) / 1000;
console.log(
  `straight through: ${straight.toFixed(2)} s (CPU ${cpuSeconds(c0).toFixed(2)} s), ${(mib / straight).toFixed(0)} MiB/s (insert requests: ${(envelope / 1024 / 1024).toFixed(1)} MiB)`,
);

// In slices of 12 ms, yielding to the event loop between them (the window's path).
const slices = [];
let sliceStart = performance.now();
const slicer = new m.Slicer({
  budgetMs: 12,
  yieldToPage: () => {
    slices.push(performance.now() - sliceStart);
    return new Promise((r) => setImmediate(r)).then(() => {
      sliceStart = performance.now();
    });
  },
});
let turns = 0;
const ticker = setInterval(() => turns++, 1);
const c1 = process.cpuUsage();
const t1 = performance.now();
sliceStart = t1;
for (const { sid, text } of texts) {
  const p = new m.ProcessorRegistry().getProcessor('claude-code');
  const { results } = await slicer.drive(p.steps(text, ctxOf(sid)));
  finish(sid, results);
  await slicer.checkpoint();
}
const sliced = (performance.now() - t1) / 1000;
clearInterval(ticker);
slices.sort((a, b) => a - b);
const pct = (q) => slices[Math.min(slices.length - 1, Math.floor(q * slices.length))].toFixed(1);
console.log(
  `in slices: ${sliced.toFixed(2)} s (CPU ${cpuSeconds(c1).toFixed(2)} s), ${(mib / sliced).toFixed(0)} MiB/s; ${slices.length} slices, median ${pct(0.5)} ms, 99th percentile ${pct(0.99)} ms, longest ${slicer.longestSliceMs.toFixed(1)} ms; a 1 ms timer ran ${turns} times meanwhile`,
);
console.log(`heap used after: ${(process.memoryUsage().heapUsed / 1024 / 1024).toFixed(0)} MiB`);
