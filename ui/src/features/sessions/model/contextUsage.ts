export interface ContextFileRecord {
  fileName: string;
  filePath: string;
  relativePath: string;
  content: string;
  size: number;
}

export interface FileUsage {
  toolCalls: number;
  messages: number;
}

const MAX_LINES = 200_000;

function isToolEntry(e: Record<string, unknown>): boolean {
  if (e.type === 'tool_use' || e.type === 'tool_result') return true;
  const content = (e.message as { content?: unknown } | undefined)?.content;
  if (Array.isArray(content) && content.some((c) => c && typeof c === 'object' && ['tool_use', 'tool_result'].includes((c as { type?: unknown }).type as string)))
    return true;
  for (const k of ['tool_use_id', 'tool_name', 'input', 'callId']) {
    const v = e[k];
    if (v !== undefined && v !== null && v !== '' && !(typeof v === 'object' && Object.keys(v).length === 0)) return true;
  }
  return false;
}

/** How often the transcript's entries name each context file, by relative path. */
export function contextFileUsage(text: string | undefined, files: readonly ContextFileRecord[]): Map<string, FileUsage> {
  const out = new Map<string, FileUsage>();
  if (!text || files.length === 0) return out;
  const entries: { key: string; lower: string; tool: boolean }[] = [];
  const rawLines = text.split('\n');
  for (const line of rawLines.slice(0, MAX_LINES)) {
    if (!line.trim()) continue;
    let v: unknown;
    try {
      v = JSON.parse(line);
    } catch {
      continue;
    }
    if (!v || typeof v !== 'object' || Array.isArray(v)) continue;
    const e = v as Record<string, unknown>;
    const compact = JSON.stringify(e);
    const key = typeof e.uuid === 'string' && e.uuid ? e.uuid : typeof e.timestamp === 'string' && e.timestamp ? e.timestamp : compact;
    entries.push({ key, lower: compact.toLowerCase(), tool: isToolEntry(e) });
  }
  for (const f of files) {
    const forms = [...new Set([f.relativePath, f.relativePath.replace(/\\/g, '/'), f.relativePath.replace(/\//g, '\\')])]
      .filter((x) => x !== '')
      .map((x) => x.toLowerCase());
    // The entry text is JSON: a backslash in it is written twice.
    const needles = forms.flatMap((x) => [x, JSON.stringify(x).slice(1, -1)]);
    const seen = new Set<string>();
    const use: FileUsage = { toolCalls: 0, messages: 0 };
    for (const e of entries) {
      if (seen.has(e.key)) continue;
      if (!needles.some((n) => e.lower.includes(n))) continue;
      seen.add(e.key);
      if (e.tool) use.toolCalls++;
      else use.messages++;
    }
    if (use.toolCalls + use.messages > 0) out.set(f.relativePath, use);
  }
  return out;
}

export type PreviewLine =
  | { kind: 'h1' | 'h2' | 'h3' | 'li' | 'p'; text: string }
  | { kind: 'gap' };

/** The simple preview of a context file, line by line. */
export function previewLines(content: string): PreviewLine[] {
  const out: PreviewLine[] = [];
  for (const line of content.split('\n')) {
    if (line.startsWith('```')) continue;
    if (line.startsWith('# ')) out.push({ kind: 'h1', text: line.slice(2) });
    else if (line.startsWith('## ')) out.push({ kind: 'h2', text: line.slice(3) });
    else if (line.startsWith('### ')) out.push({ kind: 'h3', text: line.slice(4) });
    else if (line.startsWith('- ') || line.startsWith('* ')) out.push({ kind: 'li', text: line.slice(2) });
    else if (line.trim() === '') out.push({ kind: 'gap' });
    else out.push({ kind: 'p', text: line });
  }
  return out;
}
