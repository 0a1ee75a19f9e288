// The session files of the five assistants, written as the native benchmarks
// write them (steady_writes_bench for OpenCode and Copilot, codex_sparse_bench
// for Codex, headless_home.hpp for Gemini, the day bench's Claude Code lines),
// into several homes at once: each home gets the same bytes.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const PROVIDERS = ['claude-code', 'codex', 'github-copilot', 'gemini-code', 'opencode'];
const HOME_DIRS = {
  'claude-code': '~/.claude',
  codex: '~/.codex',
  'github-copilot': '~/.copilot',
  'gemini-code': '~/.gemini',
  opencode: '~/.local/share/opencode',
};

const put = (p, text) => {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, text);
};
// Whole documents are replaced as their tools do it: a temporary file renamed over.
const replace = (p, text) => {
  const tmp = path.join(path.dirname(p), `.${path.basename(p)}.tmp`);
  put(tmp, text);
  fs.renameSync(tmp, p);
};

/** Every provider enabled for all projects in `home`, uploading transcripts and metrics. */
export function enableAll(home) {
  for (const id of PROVIDERS) {
    put(path.join(home, '.korvel', 'providers', `${id}.json`), JSON.stringify({
      enabled: true, homeDirectory: HOME_DIRS[id], projectSelection: 'ALL', selectedProjects: [], lastScanned: null,
      syncMode: 'Transcript and Metrics',
    }));
  }
  fs.mkdirSync(path.join(home, '.claude', 'projects'), { recursive: true });
  fs.mkdirSync(path.join(home, '.codex', 'sessions'), { recursive: true });
  fs.mkdirSync(path.join(home, '.copilot', 'history-session-state'), { recursive: true });
  fs.mkdirSync(path.join(home, '.gemini', 'tmp'), { recursive: true });
  fs.mkdirSync(path.join(home, '.local', 'share', 'opencode', 'storage', 'project'), { recursive: true });
}

const ocStorage = (home) => path.join(home, '.local', 'share', 'opencode', 'storage');

/**
 * An OpenCode history of `messages` messages (one part each, 100 a session),
 * every file and folder last written an hour ago, as opencode_rest_bench makes it.
 */
export function writeOpenCodeHistory(home, work, messages) {
  const storage = ocStorage(home);
  const wt = path.join(work, 'history');
  fs.mkdirSync(wt, { recursive: true });
  put(path.join(storage, 'project', 'prjh.json'), JSON.stringify({ id: 'prjh', worktree: wt, vcs: 'git', time: { created: 1700000000000, updated: 1700000000000 } }));
  let t = 1700000000000;
  const made = [];
  for (let m = 0; m < messages; m++, t += 1000) {
    const sid = `sesh${Math.floor(m / 100)}`;
    if (m % 100 === 0) {
      const f = path.join(storage, 'session', 'prjh', `${sid}.json`);
      put(f, JSON.stringify({ id: sid, projectID: 'prjh', title: 'history', time: { created: t, updated: t } }));
      made.push(f);
    }
    const mid = `msgh${m}`;
    const mf = path.join(storage, 'message', sid, `${mid}.json`);
    put(mf, JSON.stringify({ id: mid, role: m % 2 ? 'assistant' : 'user', sessionID: sid, time: { created: t } }));
    const pf = path.join(storage, 'part', mid, `${mid}p0.json`);
    put(pf, JSON.stringify({ id: `${mid}p0`, messageID: mid, sessionID: sid, type: 'text', text: 'hello', time: { start: t, end: t + 500 } }));
    made.push(mf, pf, path.dirname(mf), path.dirname(pf));
  }
  made.push(path.join(storage, 'session', 'prjh'), path.join(storage, 'session'), path.join(storage, 'message'), path.join(storage, 'part'));
  const then = new Date(Date.now() - 3_600_000);
  for (const p of new Set(made)) fs.utimesSync(p, then, then);
}

const words = 'the assistant reads the file and changes the function so the test passes '.repeat(1000);
const text = (bytes) => words.slice(0, Math.max(40, bytes));
const stamp = () => new Date().toISOString();

/**
 * Sessions of any of the five providers written into every home of `homes`,
 * their projects in `work` (a folder shared by the homes, so that every home
 * gets the same bytes). A session's `write(bytes)` adds one message of about
 * that many bytes; `bytes` is its file's size where the row is the file
 * itself (Claude Code, Codex; the others are recorded from a copy).
 */
export function sessionWriter(homes, work) {
  const all = (rel, fn) => { for (const home of homes) fn(path.join(home, rel)); };
  const made = {
    'claude-code'(i) {
      const project = `-work-project-${i % 6}`;
      const s = { id: crypto.randomUUID(), cwd: path.join(work, `project-${i % 6}`), turns: 0, bytes: 0 };
      const rel = path.join('.claude', 'projects', project, `${s.id}.jsonl`);
      s.write = (bytes, role = s.turns++ % 2 ? 'assistant' : 'user') => {
        const t = text(bytes);
        const line = JSON.stringify({
          type: role, uuid: crypto.randomUUID(), sessionId: s.id, timestamp: stamp(), cwd: s.cwd,
          message: { role, content: role === 'user' ? t : [{ type: 'text', text: t }] },
        }) + '\n';
        all(rel, (p) => { fs.mkdirSync(path.dirname(p), { recursive: true }); fs.appendFileSync(p, line); });
        s.bytes += Buffer.byteLength(line);
      };
      return s;
    },
    codex(i) {
      const s = { id: crypto.randomUUID(), cwd: path.join(work, `project-${i % 6}`), turns: 0, bytes: 0 };
      const t0 = stamp();
      const day = t0.slice(0, 10).split('-');
      const rel = path.join('.codex', 'sessions', ...day, `rollout-${t0.slice(0, 19).replace(/:/g, '-')}-${s.id}.jsonl`);
      const add = (o) => {
        const line = JSON.stringify(o) + '\n';
        all(rel, (p) => { fs.mkdirSync(path.dirname(p), { recursive: true }); fs.appendFileSync(p, line); });
        s.bytes += Buffer.byteLength(line);
      };
      add({ timestamp: t0, type: 'session_meta', payload: { id: s.id, timestamp: t0, cwd: s.cwd, originator: 'codex_cli_rs' } });
      s.write = (bytes) => {
        const user = s.turns++ % 2 === 0;
        add({ timestamp: stamp(), type: 'response_item', payload: { type: 'message', role: user ? 'user' : 'assistant',
          content: [{ type: user ? 'input_text' : 'output_text', text: text(bytes) }] } });
      };
      return s;
    },
    'github-copilot'(i) {
      const s = { id: `copilot-day-${i}-${crypto.randomUUID().slice(0, 8)}`, turns: 0, bytes: undefined, entries: [] };
      const rel = path.join('.copilot', 'history-session-state', `session_${s.id}.json`);
      s.write = (bytes) => {
        const n = s.turns++;
        s.entries.push(JSON.stringify({ type: n % 2 ? 'copilot' : 'user', timestamp: stamp(), id: `t${n}`, text: text(bytes) }));
        const doc = `{"sessionId":"${s.id}","startTime":"${stamp()}","chatMessages":[],"timeline":[${s.entries.join(',')}]}`;
        all(rel, (p) => replace(p, doc));
      };
      return s;
    },
    'gemini-code'(i) {
      const cwd = path.join(work, `project-${i % 6}`);
      const hash = crypto.createHash('sha256').update(cwd).digest('hex');
      const s = { id: crypto.randomUUID(), turns: 0, bytes: undefined, messages: [], start: stamp() };
      const rel = path.join('.gemini', 'tmp', hash, 'chats', `session-${s.start.slice(0, 16).replace(/:/g, '-')}-${s.id.slice(0, 8)}.json`);
      s.write = (bytes) => {
        const n = s.turns++;
        s.messages.push(JSON.stringify({ id: `m${n}`, timestamp: stamp(), type: n % 2 ? 'gemini' : 'user', content: text(bytes) }));
        const doc = `{"sessionId":"${s.id}","projectHash":"${hash}","startTime":"${s.start}","lastUpdated":"${stamp()}","messages":[${s.messages.join(',')}]}`;
        all(rel, (p) => replace(p, doc));
      };
      return s;
    },
    opencode(i) {
      const pid = `prj${i % 6}`;
      const wt = path.join(work, `project-${i % 6}`);
      const s = { id: `ses_day${i}`, turns: 0, bytes: undefined };
      const created = Date.now();
      all('', (home) => {
        const st = ocStorage(home);
        const pf = path.join(st, 'project', `${pid}.json`);
        if (!fs.existsSync(pf)) put(pf, JSON.stringify({ id: pid, worktree: wt, vcs: 'git', time: { created, updated: created } }));
        put(path.join(st, 'session', pid, `${s.id}.json`), JSON.stringify({ id: s.id, projectID: pid, title: 'day', time: { created, updated: created } }));
      });
      s.write = (bytes) => {
        const n = s.turns++;
        const t = Date.now();
        const mid = `msg_day${i}_${n}`;
        const head = { messageID: mid, sessionID: s.id };
        all('', (home) => {
          const st = ocStorage(home);
          put(path.join(st, 'message', s.id, `${mid}.json`), JSON.stringify({ id: mid, role: n % 2 ? 'assistant' : 'user', sessionID: s.id, time: { created: t } }));
          put(path.join(st, 'part', mid, 'prt_1.json'), JSON.stringify({ ...head, id: 'prt_1', type: 'text', text: text(bytes), time: { start: t } }));
          put(path.join(st, 'part', mid, 'prt_2.json'), JSON.stringify({ ...head, id: 'prt_2', type: 'step-finish', tokens: { input: 100, output: 20 }, cost: 0.001 }));
        });
      };
      return s;
    },
  };
  return (provider, i) => {
    for (const p of [...new Set([work, ...Array.from({ length: 6 }, (_, k) => path.join(work, `project-${k}`))])]) fs.mkdirSync(p, { recursive: true });
    const s = made[provider](i);
    s.provider = provider;
    return s;
  };
}
