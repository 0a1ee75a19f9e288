// Parse a synthetic 5,000-message Claude Code transcript (about 20 MB) and
// build its timeline with the interface's own code: `node bench/transcripts.mjs`
// from ui/. Prints one line per step with the median of the runs.
import { build } from 'esbuild';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = mkdtempSync(path.join(tmpdir(), 'korvel-bench-'));
const entry = path.join(here, '../src/features/transcripts/model/index.ts');
await build({ entryPoints: [entry], bundle: true, format: 'esm', platform: 'node', outfile: path.join(out, 'model.mjs'), logLevel: 'error' });
const model = await import(pathToFileURL(path.join(out, 'model.mjs')).href);
rmSync(out, { recursive: true, force: true });

const TARGET_MESSAGES = Number(process.env.BENCH_MESSAGES ?? 5000);
const RUNS = Number(process.env.BENCH_RUNS ?? 7);

// A deterministic filler so runs compare.
let seed = 7;
const words = 'the parser reads each line keeps order tool result file change test build fails passes because value'.split(' ');
function prose(bytes) {
  let s = '';
  while (s.length < bytes) {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    s += words[seed % words.length] + (seed % 13 === 0 ? '.\n' : ' ');
  }
  return s;
}

function transcript(messages) {
  const lines = [];
  let n = 0;
  let t = Date.parse('2026-03-01T10:00:00.000Z');
  let parent = null;
  const common = (uuid) => ({ uuid, parentUuid: parent, sessionId: 'bench', isSidechain: false, userType: 'external', cwd: '/home/dev/app', timestamp: new Date((t += 1500)).toISOString() });
  for (let turn = 0; n < messages; turn++) {
    const u = `u${turn}`;
    lines.push(JSON.stringify({ type: 'user', ...common(u), message: { role: 'user', content: `Please **fix** \`thing ${turn}\`\n\n${prose(900)}` } }));
    parent = u;
    n++;
    const a = `a${turn}`;
    lines.push(JSON.stringify({ type: 'assistant', ...common(a), message: { id: `m${turn}`, role: 'assistant', model: 'x', content: [
      { type: 'thinking', thinking: prose(600), signature: 'sig' },
      { type: 'text', text: prose(800) },
      { type: 'tool_use', id: `toolu_${turn}`, name: 'Read', input: { file_path: `/home/dev/app/src/f${turn}.ts` } },
    ], usage: { input_tokens: 100, output_tokens: 200, cache_read_input_tokens: 1000 } } }));
    parent = a;
    n += 2;
    const r = `r${turn}`;
    lines.push(JSON.stringify({ type: 'user', ...common(r), message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: `toolu_${turn}`, content: '```ts\n' + prose(15000) + '\n```' }] } }));
    parent = r;
    n++;
    const f = `f${turn}`;
    lines.push(JSON.stringify({ type: 'assistant', ...common(f), message: { role: 'assistant', content: [{ type: 'text', text: '## Done\n\n- ' + prose(2500) }], usage: { input_tokens: 1, output_tokens: 2 } } }));
    parent = f;
    n++;
  }
  return lines.join('\n');
}

const text = transcript(TARGET_MESSAGES);
// BENCH_WRITE=<file> keeps the transcript, e.g. to open it in the window.
if (process.env.BENCH_WRITE) (await import('node:fs')).writeFileSync(process.env.BENCH_WRITE, text);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const parser = model.parserRegistry.getParser('claude-code');
const builder = model.timelineRegistry.getProcessor('claude-code');

const parseMs = [];
const timelineMs = [];
const bothMs = [];
let session;
let timeline;
for (let i = 0; i < RUNS; i++) {
  const t0 = performance.now();
  session = parser.parseSession(text);
  const t1 = performance.now();
  const msgs = session.messages.map((m) => ({ ...m, timestamp: m.timestamp.toISOString() }));
  timeline = builder.process(msgs);
  const t2 = performance.now();
  parseMs.push(t1 - t0);
  timelineMs.push(t2 - t1);
  const t3 = performance.now();
  model.buildSessionContent('claude-code', text);
  bothMs.push(performance.now() - t3);
}

const mb = (Buffer.byteLength(text) / 1024 / 1024).toFixed(1);
console.log(`transcript: ${session.metadata.lineCount} lines, ${session.messages.length} messages, ${mb} MiB; ${timeline.items.length} items, ${timeline.metadata.groupedPairs} tool pairs`);
console.log(`parse (median of ${RUNS}): ${median(parseMs).toFixed(1)} ms`);
console.log(`timeline (median of ${RUNS}): ${median(timelineMs).toFixed(1)} ms`);
console.log(`buildSessionContent, parse + timestamps + timeline (median of ${RUNS}): ${median(bothMs).toFixed(1)} ms`);
console.log(`heap used after: ${(process.memoryUsage().heapUsed / 1024 / 1024).toFixed(0)} MiB`);
