import type { FileDiff } from '../../../lib/types';

export interface FileChange {
  oldPath: string;
  newPath: string;
  changeType: string;
  language: string | null;
  hunks: string[];
  stats: { additions: number; deletions: number };
  isBinary: boolean;
  oldContent: string | null;
  newContent: string | null;
}

export function toFileChange(f: Partial<FileDiff>): FileChange {
  return {
    oldPath: f.old_path ?? '',
    newPath: f.new_path ?? '',
    changeType: f.change_type ?? '',
    language: f.language ?? null,
    hunks: Array.isArray(f.hunks) ? f.hunks.filter((h): h is string => typeof h === 'string') : [],
    stats: { additions: f.stats?.additions ?? 0, deletions: f.stats?.deletions ?? 0 },
    isBinary: f.is_binary ?? false,
    oldContent: f.old_content ?? null,
    newContent: f.new_content ?? null,
  };
}

/** The hunks the viewer can show; malformed ones are reported and dropped. */
export function validHunks(file: Pick<FileChange, 'newPath' | 'hunks'>): string[] {
  const out: string[] = [];
  for (const h of file.hunks) {
    if (!h.trim()) continue;
    if (!h.includes('---') || !h.includes('+++') || !h.includes('@@')) {
      console.warn(`Invalid hunk format for ${file.newPath}:`, h.slice(0, 200));
      continue;
    }
    out.push(h.endsWith('\n') ? h : `${h}\n`);
  }
  return out;
}

export interface DiffLine {
  kind: 'context' | 'add' | 'del' | 'hunk';
  text: string;
  oldNo?: number;
  newNo?: number;
}

const MAX_DIFF_LINES = 20_000;

/** The lines of hunks, numbered; header lines before the first "@@" are left out. */
export function diffLines(hunks: readonly string[]): DiffLine[] {
  const out: DiffLine[] = [];
  for (const h of hunks) {
    let oldNo = 0;
    let newNo = 0;
    let inHunk = false;
    for (const line of h.split('\n')) {
      if (out.length >= MAX_DIFF_LINES) return out;
      const m = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/.exec(line);
      if (m) {
        oldNo = Number(m[1]);
        newNo = Number(m[2]);
        inHunk = true;
        out.push({ kind: 'hunk', text: line });
        continue;
      }
      if (!inHunk) continue;
      if (line.startsWith('+')) out.push({ kind: 'add', text: line.slice(1), newNo: newNo++ });
      else if (line.startsWith('-')) out.push({ kind: 'del', text: line.slice(1), oldNo: oldNo++ });
      else if (line.startsWith(' ')) out.push({ kind: 'context', text: line.slice(1), oldNo: oldNo++, newNo: newNo++ });
    }
  }
  return out;
}

export interface SplitRow {
  left?: DiffLine;
  right?: DiffLine;
  hunk?: string;
}

/** Side by side: removals on the left paired with the additions that follow them. */
export function splitRows(lines: readonly DiffLine[]): SplitRow[] {
  const rows: SplitRow[] = [];
  let i = 0;
  while (i < lines.length) {
    const l = lines[i];
    if (l.kind === 'hunk') {
      rows.push({ hunk: l.text });
      i++;
    } else if (l.kind === 'context') {
      rows.push({ left: l, right: l });
      i++;
    } else {
      const dels: DiffLine[] = [];
      const adds: DiffLine[] = [];
      while (i < lines.length && lines[i].kind === 'del') dels.push(lines[i++]);
      while (i < lines.length && lines[i].kind === 'add') adds.push(lines[i++]);
      for (let k = 0; k < Math.max(dels.length, adds.length); k++) rows.push({ left: dels[k], right: adds[k] });
    }
  }
  return rows;
}
