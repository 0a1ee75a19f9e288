// The native headless host with a home of its own, speaking JSON lines; it
// doubles as the bridge's transport. Found through KORVEL_HEADLESS_BIN (else
// <repo>/build/korvel-headless).
import { execFileSync, spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

declare const process: { env: Record<string, string | undefined> };

const REPO = path.join(__dirname, '../../..');
export const HEADLESS_BIN = process.env.KORVEL_HEADLESS_BIN || path.join(REPO, 'build/korvel-headless');
export const HAVE_HEADLESS = fs.existsSync(HEADLESS_BIN);
const BIN = HEADLESS_BIN;

const literal = (v: unknown): string =>
  v === null || v === undefined ? 'NULL' : typeof v === 'number' ? String(v) : typeof v === 'boolean' ? (v ? '1' : '0') : `'${String(v).replaceAll("'", "''")}'`;

/**
 * Runs one statement on the session store below `home` from a connection of
 * its own, as the recorder writes: the page's SQL may not add session rows.
 * Each `?` (none inside the statement's own literals) takes the next parameter.
 */
export function seedStore(home: string, statement: string, params: readonly unknown[] = []): void {
  let i = 0;
  const text = statement.replace(/\?/g, () => literal(params[i++]));
  const file = path.join(home, '.config/com.korvel.desktop/korvel.db');
  execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 20000', file], { input: `${text};\n` });
}

/** Where `provider` keeps session files below `home`: the only place they are read from. */
export function sessionDir(home: string, provider: string): string {
  const trees: Record<string, string> = {
    'claude-code': '.claude/projects/proj',
    codex: '.codex/sessions',
    opencode: '.local/share/opencode/storage',
    'gemini-code': '.korvel/cache/gemini-code',
    'github-copilot': '.korvel/providers/copilot/snapshots',
  };
  return path.join(home, trees[provider] ?? '.claude/projects/proj');
}

/** One headless host speaking JSON lines; doubles as the bridge's transport. */
export class HeadlessHost {
  private child: ChildProcessWithoutNullStreams;
  private nextId = 1;
  private waiting = new Map<number, (answer: string) => void>();
  private buffer = '';

  constructor(readonly home: string) {
    this.child = spawn(BIN, [], {
      env: {
        PATH: process.env.PATH ?? '/usr/bin:/bin',
        HOME: home,
        XDG_DATA_HOME: path.join(home, '.local/share'),
        XDG_CONFIG_HOME: path.join(home, '.config'),
        NO_COLOR: '1',
      },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk: string) => this.take(chunk));
    this.child.stderr.resume();
  }

  private take(chunk: string): void {
    this.buffer += chunk;
    let nl: number;
    while ((nl = this.buffer.indexOf('\n')) !== -1) {
      const line = this.buffer.slice(0, nl);
      this.buffer = this.buffer.slice(nl + 1);
      const msg = JSON.parse(line) as { id?: number; ok?: boolean; value?: unknown; error?: string };
      if (typeof msg.id !== 'number') continue; // an interface event
      const done = this.waiting.get(msg.id);
      this.waiting.delete(msg.id);
      done?.(JSON.stringify(msg.ok ? { ok: true, value: msg.value } : { ok: false, error: msg.error }));
    }
  }

  readonly transport = (message: string): Promise<string> => {
    const { cmd, args } = JSON.parse(message) as { cmd: string; args: unknown };
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      this.child.stdin.write(JSON.stringify({ id, cmd, args }) + '\n');
    });
  };

  async close(): Promise<void> {
    const exited = new Promise((r) => this.child.once('exit', r));
    this.child.stdin.end();
    await exited;
  }
}
