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

// The same shape as bench/synthetic_history.hpp: a summary line, then per
// turn a prompt, an assistant reply with usage, a tool_use line repeating the
// message, and a tool_result that carries most of the bytes.
let seed = 42;
const rnd = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff);
const W = ['the', 'function', 'returns', 'value', 'error', 'config', 'test', 'build', 'file', 'import', 'const', 'async', 'await', 'struct', 'pointer', 'result'];
function words(bytes) {
  const parts = [];
  let n = 0;
  while (n < bytes) {
    const w = W[rnd() % 16];
    parts.push(w);
    n += w.length + 1;
  }
  return parts.join(' ') + ' ';
}
const iso = (s, ms) => new Date(s * 1000 + ms).toISOString();
function sessionText(sid, cwd, turns, t0, resultBytes) {
  const lines = ['{"type":"summary","summary":"Refactor the parser","leafUuid":"0000"}'];
  const base = `"sessionId":"${sid}","cwd":"${cwd}","version":"1.0.0","gitBranch":"main"`;
  let t = t0;
  for (let i = 0; i < turns; i++) {
    lines.push(`{"parentUuid":null,"isSidechain":false,"userType":"external",${base},"type":"user","message":{"role":"user","content":"${words(200)}"},"uuid":"u${i}","timestamp":"${iso(t, i % 1000)}"}`);
    t += 3 + (rnd() % 20);
    lines.push(`{${base},"type":"assistant","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"${words(400)}"}],"usage":{"input_tokens":1200,"cache_creation_input_tokens":300,"cache_read_input_tokens":9000,"output_tokens":450}},"uuid":"a${i}","timestamp":"${iso(t, 0)}"}`);
    t += 1;
    lines.push(`{${base},"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_${i}","name":"Read","input":{"file_path":"/src/main.rs"}}],"usage":{"input_tokens":10,"output_tokens":40}},"timestamp":"${iso(t, 0)}"}`);
    t += 1;
    lines.push(`{${base},"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_${i}","type":"tool_result","content":"${words(resultBytes)}"}]},"toolUseResult":{"type":"text"},"timestamp":"${iso(t, 0)}"}`);
    t += 2;
  }
  return lines.join('\n') + '\n';
}

const texts = [];
let bytes = 0;
for (let i = 0; i < SESSIONS; i++) {
  const sid = `${(rnd() >>> 0).toString(16).padStart(8, '0')}-0000-4000-8000-${String(i).padStart(12, '0')}`;
  const text = sessionText(sid, `/work/proj${i % 8}`, TURNS, 1735725600 + i * 3600, 2500 + (rnd() % 3000));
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
