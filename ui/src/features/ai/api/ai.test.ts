// @vitest-environment node
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { setTransport } from '../../../lib/bridge';
import { seedStore } from '../../../test/headlessHost';
import { parserRegistry } from '../../../lib/transcript';
import type { AiSettingsInput } from '../model/settings';
import type { AiApiError } from '../model/errors';
import { ClaudeApiClient, GeminiApiClient } from './clients';
import { DelayedAiPass, pendingSessionsQuery } from './delayedPass';
import { processSessionWithAi } from './processSession';
import { resolveAiSettings } from '../model/settings';

// Made-up keys: nothing here ever talks to a real service.
const CLAUDE_KEY = 'sk-ant-test-0000-claude-key';
const GEMINI_KEY = 'AIza-test-0000-gemini-key';

const TRANSCRIPT = fs.readFileSync(path.join(__dirname, '../../transcripts/model/fixtures/claude-code.jsonl'), 'utf8');
const SESSION = parserRegistry.getParser('claude-code')!.parseSession(TRANSCRIPT);

// ---- a fake AI service on 127.0.0.1 ----

interface Recorded {
  path: string;
  headers: http.IncomingHttpHeaders;
  body: any;
  task: Task;
}
type Task = 'summary' | 'intent' | 'quality' | 'phases' | 'other';
interface Reply {
  status?: number;
  json?: unknown;
  text?: string;
  headers?: Record<string, string>;
  hang?: boolean;
}

function promptOf(body: any): string {
  return body?.messages?.[0]?.content ?? body?.contents?.[0]?.parts?.[0]?.text ?? '';
}

function taskOf(prompt: string): Task {
  if (prompt.includes('Generate a concise 2-3 sentence summary')) return 'summary';
  if (prompt.includes("intents and goals")) return 'intent';
  if (prompt.includes('You are evaluating the quality')) return 'quality';
  if (prompt.includes('break down the entire session')) return 'phases';
  return 'other';
}

const ANSWERS: Record<Task, string> = {
  summary: '  Ada fixed the date parser.  ',
  intent: '```json\n{"primaryGoal":"fix the parser","secondaryGoals":[],"technologies":["ts"],"challenges":[],"taskType":"bug_fix","extra":1}\n```',
  quality: '{"score":82,"reasoning":"clear","strengths":["context"],"improvements":["tests"]}',
  phases:
    '{"phases":[{"phaseType":"execution","startStep":1,"endStep":3,"summary":"did it","durationMs":9000}],"totalPhases":1,"pattern":"execution"}',
  other: 'hello',
};

class FakeAi {
  requests: Recorded[] = [];
  /** Per-request override; undefined answers the normal task answer. */
  reply: (task: Task, req: Recorded) => Reply | undefined = () => undefined;
  readonly server = http.createServer((req, res) => {
    let data = '';
    req.on('data', (c) => (data += c));
    req.on('end', () => {
      let body: any = null;
      try {
        body = JSON.parse(data);
      } catch {
        // recorded as null
      }
      const rec: Recorded = { path: req.url ?? '', headers: req.headers, body, task: taskOf(promptOf(body)) };
      this.requests.push(rec);
      const r = this.reply(rec.task, rec) ?? this.answer(rec);
      if (r.hang) return;
      res.writeHead(r.status ?? 200, { 'content-type': 'application/json', ...r.headers });
      res.end(r.text ?? JSON.stringify(r.json));
    });
  });

  answer(rec: Recorded): Reply {
    const text = ANSWERS[rec.task];
    return rec.path.includes(':generateContent')
      ? { json: { candidates: [{ content: { parts: [{ text }] } }], usageMetadata: { promptTokenCount: 3, candidatesTokenCount: 4 } } }
      : { json: { content: [{ type: 'text', text }], usage: { input_tokens: 3, output_tokens: 4 } } };
  }

  get url(): string {
    const a = this.server.address() as { port: number };
    return `http://127.0.0.1:${a.port}`;
  }

  start(): Promise<void> {
    return new Promise((r) => this.server.listen(0, '127.0.0.1', () => r()));
  }

  close(): Promise<void> {
    this.server.closeAllConnections();
    return new Promise((r) => this.server.close(() => r()));
  }
}

// ---- the real database through korvel-headless, when it is built ----

const HEADLESS = process.env.KORVEL_HEADLESS_BIN;
const haveHeadless = Boolean(HEADLESS && fs.existsSync(HEADLESS));

class Headless {
  private proc: ChildProcessWithoutNullStreams;
  private pending = new Map<number, (line: string) => void>();
  private next = 1;
  readonly home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-ai-'));

  constructor(bin: string) {
    this.proc = spawn(bin, [], { env: { PATH: process.env.PATH ?? '', HOME: this.home }, stdio: 'pipe' });
    let buf = '';
    this.proc.stdout.on('data', (c: Buffer) => {
      buf += c.toString('utf8');
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        const v = JSON.parse(line);
        if (typeof v.id === 'number') this.pending.get(v.id)?.(JSON.stringify({ ok: v.ok, value: v.value, error: v.error }));
      }
    });
    this.proc.stderr.resume();
  }

  /** Answers in the bridge's reply form. */
  call(cmd: string, args: unknown): Promise<string> {
    const id = this.next++;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.proc.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  }

  async sql(sql: string, params: unknown[] = []): Promise<any[]> {
    const r = JSON.parse(await this.call('execute_sql', { sql, params }));
    if (!r.ok) throw new Error(r.error);
    return r.value;
  }

  stop(): Promise<void> {
    return new Promise((r) => {
      this.proc.on('exit', () => {
        fs.rmSync(this.home, { recursive: true, force: true });
        r();
      });
      this.proc.stdin.end();
    });
  }
}

// ---- the bridge as the page sees it ----

interface Bridge {
  keys: { claude: string | null; gemini: string | null };
  sql: { sql: string; params: unknown[] }[];
  contentReads: number;
  logged: { message: string; sessionId: string }[];
}

function installBridge(db: Headless | null): Bridge {
  const b: Bridge = { keys: { claude: CLAUDE_KEY, gemini: null }, sql: [], contentReads: 0, logged: [] };
  setTransport(async (message) => {
    const { cmd, args } = JSON.parse(message);
    if (cmd === 'load_ai_keys_command') return JSON.stringify({ ok: true, value: b.keys });
    if (cmd === 'log_ai_failure_command') {
      b.logged.push(args);
      return JSON.stringify({ ok: true, value: null });
    }
    if (cmd === 'get_session_content') {
      b.contentReads++;
      return JSON.stringify({ ok: true, value: TRANSCRIPT });
    }
    if (cmd === 'execute_sql') {
      b.sql.push(args);
      if (db) return db.call(cmd, args);
      return JSON.stringify({ ok: true, value: [] });
    }
    return JSON.stringify({ ok: false, error: `Command ${cmd} not found` });
  });
  return b;
}

const updates = (b: Bridge) => b.sql.filter((s) => s.sql.startsWith('UPDATE'));

// Every console line of the run, to show that no key reaches it.
let consoleText: string[] = [];
beforeEach(() => {
  consoleText = [];
  for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const)
    vi.spyOn(console, level).mockImplementation((...a: unknown[]) => {
      consoleText.push(a.map((x) => (x instanceof Error ? `${x.message} ${x.stack}` : typeof x === 'string' ? x : JSON.stringify(x))).join(' '));
    });
});
afterEach(() => {
  vi.restoreAllMocks();
  setTransport(null);
  for (const line of consoleText) {
    expect(line).not.toContain(CLAUDE_KEY);
    expect(line).not.toContain(GEMINI_KEY);
  }
});

const claude = new FakeAi();
const gemini = new FakeAi();
let settings: AiSettingsInput;
beforeAll(async () => {
  await Promise.all([claude.start(), gemini.start()]);
  settings = {
    claude: { baseUrl: `${claude.url}/v1`, model: 'claude-test-model' },
    gemini: { baseUrl: `${gemini.url}/v1beta`, model: 'gemini-test-model' },
  };
});
afterAll(() => Promise.all([claude.close(), gemini.close()]));
beforeEach(() => {
  for (const s of [claude, gemini]) {
    s.requests = [];
    s.reply = () => undefined;
  }
});

describe('provider clients against the fake service', () => {
  it('Anthropic: path, headers and body in order; JSON mode adds the system text; text items joined', async () => {
    const c = new ClaudeApiClient(CLAUDE_KEY, resolveAiSettings(settings).claude);
    claude.reply = () => ({
      json: {
        content: [
          { type: 'text', text: 'one' },
          { type: 'tool_use', id: 't', name: 'Read', input: {} },
          { type: 'text', text: 'two' },
        ],
        usage: { input_tokens: 1, output_tokens: 2 },
      },
    });
    expect(await c.prompt('hi')).toEqual({ text: 'one\ntwo', usage: { input_tokens: 1, output_tokens: 2 } });
    claude.reply = () => undefined;
    await c.promptJSON('Respond: {"a":1}').catch(() => {});
    const [plain, json] = claude.requests;
    expect(plain.path).toBe('/v1/messages');
    expect(plain.headers).toMatchObject({
      'content-type': 'application/json',
      'x-api-key': CLAUDE_KEY,
      'anthropic-version': '2023-06-01',
      'anthropic-dangerous-direct-browser-access': 'true',
    });
    expect(plain.headers.cookie).toBeUndefined();
    expect(Object.keys(plain.body)).toEqual(['model', 'max_tokens', 'messages', 'temperature']);
    expect(plain.body).toEqual({ model: 'claude-test-model', max_tokens: 4096, messages: [{ role: 'user', content: 'hi' }], temperature: 1 });
    expect(Object.keys(json.body)).toEqual(['model', 'max_tokens', 'messages', 'temperature', 'system']);
    expect(json.body.system).toBe('Respond with valid JSON only. Do not include markdown code blocks or any other text.');
  });

  it('Google: the model in the path, the key in a header and nowhere in the address', async () => {
    const c = new GeminiApiClient(GEMINI_KEY, resolveAiSettings({ ...settings, gemini: { ...settings.gemini, temperature: 0 } }).gemini);
    expect((await c.prompt('hi')).text).toBe('hello');
    await c.promptJSON('x').catch(() => {});
    const [plain, json] = gemini.requests;
    expect(plain.path).toBe('/v1beta/models/gemini-test-model:generateContent');
    expect(plain.path).not.toContain('key');
    expect(plain.headers['x-goog-api-key']).toBe(GEMINI_KEY);
    expect(plain.body).toEqual({
      contents: [{ role: 'user', parts: [{ text: 'hi' }] }],
      generationConfig: { temperature: 0, maxOutputTokens: 8192 },
    });
    expect(json.body.systemInstruction).toEqual({
      parts: [{ text: 'Respond with valid JSON only. Do not include markdown code blocks or any other text.' }],
    });
  });

  it('Google: no candidate gives the empty text, and in JSON mode the parse failure', async () => {
    const c = new GeminiApiClient(GEMINI_KEY, resolveAiSettings(settings).gemini);
    gemini.reply = () => ({ json: { candidates: [] } });
    expect((await c.prompt('x')).text).toBe('');
    await expect(c.promptJSON('x')).rejects.toThrow(/^Failed to parse JSON response: .*\nResponse: $/s);
  });

  const long = 'e'.repeat(500);
  it.each<[string, 'claude' | 'gemini', Reply, string, string, number | undefined]>([
    ['Anthropic 401: the body unchanged', 'claude', { status: 401, text: '{"type":"error"}' }, 'Claude API error (401): {"type":"error"}', 'auth', undefined],
    ['Anthropic 403', 'claude', { status: 403, text: 'forbidden' }, 'Claude API error (403): forbidden', 'auth', undefined],
    ['Anthropic 429 with Retry-After', 'claude', { status: 429, text: 'slow down', headers: { 'retry-after': '7' } }, 'Claude API error (429): slow down', 'transient', 7000],
    ['Anthropic 529 overloaded', 'claude', { status: 529, text: 'overloaded' }, 'Claude API error (529): overloaded', 'transient', undefined],
    ['Anthropic 400 otherwise', 'claude', { status: 400, text: 'invalid request: prompt too long' }, 'Claude API error (400): invalid request: prompt too long', 'request', undefined],
    ['Google non-JSON body of 500 characters', 'gemini', { status: 500, text: long }, `Gemini API error (500): ${'e'.repeat(200)}...`, 'transient', undefined],
    ['Google JSON without message or status', 'gemini', { status: 404, text: '{"error":{"code":404}}' }, 'Gemini API error (404): {"error":{"code":404}}', 'request', undefined],
    ['Google status text', 'gemini', { status: 503, text: '{"error":{"status":"UNAVAILABLE"}}' }, 'Gemini API error (503): UNAVAILABLE', 'transient', undefined],
    [
      'Google 400 naming an invalid key',
      'gemini',
      { status: 400, json: { error: { code: 400, message: 'API key not valid.', status: 'INVALID_ARGUMENT', details: [{ reason: 'API_KEY_INVALID' }] } } },
      'Gemini API error (400): API key not valid.',
      'auth',
      undefined,
    ],
  ])('%s', async (_, which, reply, message, kind, retryAfterMs) => {
    const s = resolveAiSettings(settings);
    const c = which === 'claude' ? new ClaudeApiClient(CLAUDE_KEY, s.claude) : new GeminiApiClient(GEMINI_KEY, s.gemini);
    (which === 'claude' ? claude : gemini).reply = () => reply;
    const e = (await c.prompt('x').catch((x) => x)) as AiApiError;
    expect(e.message).toBe(message);
    expect(e.kind).toBe(kind);
    expect(e.retryAfterMs).toBe(retryAfterMs);
  });

  it('a service that echoes the key gets it cut out of the error text', async () => {
    claude.reply = (_, req) => ({ status: 401, text: `bad key ${req.headers['x-api-key']}` });
    const c = new ClaudeApiClient(CLAUDE_KEY, resolveAiSettings(settings).claude);
    await expect(c.prompt('x')).rejects.toThrow('Claude API error (401): bad key [redacted]');
  });

  it('a service that does not answer in time fails with the timeout text', async () => {
    claude.reply = () => ({ hang: true });
    const c = new ClaudeApiClient(CLAUDE_KEY, resolveAiSettings({ claude: { ...settings.claude, timeout: 150 } }).claude);
    await expect(c.prompt('x')).rejects.toMatchObject({ message: 'Request timeout after 150ms', kind: 'request' });
  });

  it('a key is never sent over plain http to another machine; an unreachable service is transient', async () => {
    const off = new ClaudeApiClient(CLAUDE_KEY, resolveAiSettings({ claude: { baseUrl: 'http://example.invalid/v1' } }).claude);
    await expect(off.prompt('x')).rejects.toThrow('The AI service address must use https');
    const gone = new FakeAi();
    await gone.start();
    const url = gone.url;
    await gone.close();
    const c = new ClaudeApiClient(CLAUDE_KEY, resolveAiSettings({ claude: { baseUrl: `${url}/v1` } }).claude);
    // Which service, at which address, and what to do.
    await expect(c.prompt('x')).rejects.toMatchObject({
      kind: 'transient',
      message: expect.stringMatching(new RegExp(`^Could not reach the Claude service at ${url}/v1 \\(.+\\)\\. Check the address under Settings`)),
    });
  });
});

describe('processing a session', () => {
  it('with both keys every request goes to Anthropic; progress runs 20 to 100; one UPDATE with all four values', async () => {
    const b = installBridge(null);
    b.keys = { claude: CLAUDE_KEY, gemini: GEMINI_KEY };
    const progress: number[] = [];
    const result = await processSessionWithAi('s1', SESSION, { settings, user: { username: 'ada', name: 'Ada L' }, onProgress: (p) => progress.push(p.percentage) });
    expect(progress).toEqual([20, 40, 60, 80, 100]);
    expect(claude.requests.map((r) => r.task)).toEqual(['summary', 'intent', 'quality', 'phases']);
    expect(gemini.requests).toHaveLength(0);
    expect(promptOf(claude.requests[0].body)).toContain('what Ada was trying to accomplish');
    expect(result).toMatchObject({ summary: 'Ada fixed the date parser.', qualityScore: 82 });
    expect(Object.keys(result!.metadata)).toEqual(['intent-extraction', 'quality-assessment']);
    const [u] = updates(b);
    expect(updates(b)).toHaveLength(1);
    expect(u.params).toEqual([
      'Ada fixed the date parser.',
      82,
      '{"intent-extraction":{"primaryGoal":"fix the parser","secondaryGoals":[],"technologies":["ts"],"challenges":[],"taskType":"bug_fix"},"quality-assessment":{"score":82,"reasoning":"clear","strengths":["context"],"improvements":["tests"]}}',
      `{"phases":[{"phaseType":"execution","startStep":1,"endStep":3,"stepCount":3,"summary":"did it","durationMs":9000}],"totalPhases":1,"totalSteps":${SESSION.messages.length},"sessionDurationMs":${SESSION.duration},"pattern":"execution"}`,
      expect.any(Number),
      's1',
    ]);
  });

  it('only a Google key: the Google service, its model in the path', async () => {
    const b = installBridge(null);
    b.keys = { claude: null, gemini: GEMINI_KEY };
    await processSessionWithAi('s1', SESSION, { settings });
    expect(gemini.requests.map((r) => r.path)).toEqual(Array(4).fill('/v1beta/models/gemini-test-model:generateContent'));
    expect(claude.requests).toHaveLength(0);
  });

  it('no key: null, nothing sent or stored', async () => {
    const b = installBridge(null);
    b.keys = { claude: '  ', gemini: null };
    expect(await processSessionWithAi('s1', SESSION, { settings })).toBeNull();
    expect(claude.requests.length + gemini.requests.length + b.sql.length).toBe(0);
  });

  it('only the intent succeeding stores nothing', async () => {
    const b = installBridge(null);
    claude.reply = (task) => (task === 'intent' ? undefined : { status: 400, text: 'bad' });
    const r = await processSessionWithAi('s1', SESSION, { settings });
    expect(r?.metadata['intent-extraction']?.primaryGoal).toBe('fix the parser');
    expect(claude.requests).toHaveLength(4);
    expect(b.sql).toHaveLength(0);
    // Each failed task is in the application log, not only on the console.
    expect(b.logged).toEqual(
      ['Summary task failed:', 'Quality assessment failed:', 'Phase analysis failed:'].map((t) => ({
        message: `${t} Claude API error (400): bad`,
        sessionId: 's1',
      })),
    );
  });

  it.each<[string, number, string, number]>([
    ['a refused key on the first task stops before the intent task', 401, 'auth', 1],
    ['a busy service on the second task stops the run, nothing stored', 429, 'transient', 2],
    ['a failing service stops the run too', 502, 'transient', 2],
  ])('%s', async (_, status, kind, requests) => {
    const b = installBridge(null);
    claude.reply = (task) => (requests === 1 || task === 'intent' ? { status, text: 'no' } : undefined);
    await expect(processSessionWithAi('s1', SESSION, { settings })).rejects.toMatchObject({ kind, status });
    expect(claude.requests).toHaveLength(requests);
    expect(b.sql).toHaveLength(0);
    expect(b.logged).toEqual([{ message: `AI Processing failed: Claude API error (${status}): no`, sessionId: 's1' }]);
  });

  it('an answer quoting "invalid" or "api key" is not mistaken for a refused key', async () => {
    installBridge(null);
    claude.reply = (task) => (task === 'summary' ? { json: { content: [{ type: 'text', text: '' }] } } : task === 'quality' ? { json: { content: [{ type: 'text', text: 'invalid api key 401' }] } } : undefined);
    const r = await processSessionWithAi('s1', SESSION, { settings });
    expect(claude.requests).toHaveLength(4);
    expect(r).toMatchObject({ metadata: { 'intent-extraction': expect.any(Object) }, phaseAnalysis: expect.any(Object) });
    expect(r?.qualityScore).toBeUndefined();
    expect(r?.summary).toBeUndefined();
  });
});

const SEED_SQL =
  'INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, session_end_time, ' +
  'core_metrics_status, processing_status, ai_model_summary, synced_to_server, created_at, uploaded_at) ' +
  'VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, 1, 0, 0)';

describe.skipIf(!haveHeadless)('storage and selection in the real database', () => {
  let db: Headless;
  const now = Date.now();
  const min = 60_000;

  async function seed(id: string, endedMinutesAgo: number | null, over: { core?: string; status?: string; provider?: string; summary?: string } = {}) {
    seedStore(db.home, SEED_SQL, [
      `row-${id}`,
      over.provider ?? 'claude-code',
      'app',
      id,
      `${id}.jsonl`,
      `/p/${id}.jsonl`,
      endedMinutesAgo === null ? null : now - endedMinutesAgo * min,
      over.core ?? 'completed',
      over.status ?? 'pending',
      over.summary ?? null,
    ]);
  }

  async function row(id: string) {
    return (await db.sql('SELECT * FROM agent_sessions WHERE session_id = ?', [id]))[0];
  }

  beforeEach(async () => {
    db = new Headless(HEADLESS!);
    await db.sql('DELETE FROM agent_sessions');
  });
  afterEach(() => db.stop());

  it('selects sessions ended more than the delay and less than the delay plus an hour ago, metrics done, pending', async () => {
    await seed('ended-30', 30);
    await seed('ended-65', 65);
    await seed('ended-75', 75);
    await seed('ended-5', 5);
    await seed('ended-90', 90);
    await seed('no-end', null);
    await seed('metrics-pending', 30, { core: 'pending' });
    await seed('done', 30, { status: 'completed' });
    await seed('failed', 30, { status: 'failed' });
    const select = async (delay: number | undefined) => {
      const q = pendingSessionsQuery(now, delay);
      return (await db.sql(q.sql, q.params)).map((r) => r.session_id).sort();
    };
    expect(await select(undefined)).toEqual(['ended-30', 'ended-65']);
    expect(pendingSessionsQuery(now, undefined).sql).toMatch(/LIMIT 10$/);
    expect(await select(60)).toEqual(['ended-65', 'ended-75', 'ended-90']);
  });

  it('a run whose summary times out keeps the stored summary and stores the rest as completed', async () => {
    await seed('s1', 30, { summary: 'earlier summary' });
    installBridge(db);
    claude.reply = (task) => (task === 'summary' ? { hang: true } : undefined);
    await processSessionWithAi('s1', SESSION, { settings: { ...settings, claude: { ...settings.claude, timeout: 300 } } });
    const r = await row('s1');
    expect(r).toMatchObject({ ai_model_summary: 'earlier summary', ai_model_quality_score: 82, processing_status: 'completed', synced_to_server: 0 });
    expect(JSON.parse(r.ai_model_metadata)['intent-extraction'].taskType).toBe('bug_fix');
    expect(JSON.parse(r.ai_model_phase_analysis).pattern).toBe('execution');
    expect(r.processed_at).toBeGreaterThanOrEqual(now);
  });

  it('a later run without a quality answer keeps the stored quality entry and score', async () => {
    await seed('s1', 30);
    installBridge(db);
    await processSessionWithAi('s1', SESSION, { settings });
    claude.reply = (task) => (task === 'quality' ? { status: 400, text: 'no' } : task === 'intent' ? { json: { content: [{ type: 'text', text: '{"primaryGoal":"second"}' }] } } : undefined);
    await processSessionWithAi('s1', SESSION, { settings });
    const r = await row('s1');
    expect(r.ai_model_quality_score).toBe(82);
    const m = JSON.parse(r.ai_model_metadata);
    expect(Object.keys(m)).toEqual(['intent-extraction', 'quality-assessment']);
    expect(m['intent-extraction'].primaryGoal).toBe('second');
    expect(m['quality-assessment'].score).toBe(82);
  });

  it('the pass: a refused key marks the session failed and the pass waits; nothing is selected again', async () => {
    await seed('s1', 30);
    await seed('s2', 30);
    installBridge(db);
    claude.reply = () => ({ status: 401, text: 'no' });
    const pass = new DelayedAiPass();
    const done: string[] = [];
    await pass.runPass({ settings, onSessionDone: (id) => done.push(id) });
    expect(claude.requests).toHaveLength(1);
    const states = [(await row('s1')).processing_status, (await row('s2')).processing_status].sort();
    expect(states).toEqual(['failed', 'pending']);
    expect(done).toHaveLength(1);
    await pass.runPass({ settings });
    expect(claude.requests).toHaveLength(1);
    expect(pass.inFlight.size).toBe(0);
  });

  it('the pass: a busy service leaves the session pending and backs off; later passes send nothing until then', async () => {
    await seed('s1', 30);
    const b = installBridge(db);
    claude.reply = () => ({ status: 429, text: 'slow', headers: { 'retry-after': '120' } });
    const pass = new DelayedAiPass();
    let t = now;
    await pass.runPass({ settings, now: () => t });
    expect(pass.notBefore).toBe(now + 120_000);
    expect((await row('s1')).processing_status).toBe('pending');
    t += 60_000;
    await pass.runPass({ settings, now: () => t });
    expect(claude.requests).toHaveLength(1);
    claude.reply = () => undefined;
    t += 61_000;
    const sqlBefore = b.sql.length;
    await pass.runPass({ settings, now: () => t });
    expect(b.sql.length).toBeGreaterThan(sqlBefore);
    expect((await row('s1')).processing_status).toBe('completed');
  });

  it('the pass: a provider without a parser is skipped with the console line and stays pending', async () => {
    await seed('s1', 30, { provider: 'my-fork' });
    const b = installBridge(db);
    await new DelayedAiPass().runPass({ settings });
    expect(consoleText).toContain('No processor found for provider: my-fork');
    expect(b.contentReads).toBe(0);
    expect(claude.requests).toHaveLength(0);
    expect((await row('s1')).processing_status).toBe('pending');
  });

  it('overlapping passes never take the same session twice', async () => {
    await seed('s1', 30);
    installBridge(db);
    const pass = new DelayedAiPass();
    await Promise.all([pass.runPass({ settings }), pass.runPass({ settings }), pass.runPass({ settings })]);
    expect(claude.requests.filter((r) => r.task === 'summary')).toHaveLength(1);
    expect((await row('s1')).processing_status).toBe('completed');
  });
});
