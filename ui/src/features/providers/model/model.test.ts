import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ProviderConfig } from '../../../lib/types';
import { providerConfig } from '../../../test/fakeNative';
import { catalogueEntry, getDefaultHomeDirectory, PROVIDER_CATALOGUE } from './catalogue';
import { hiddenFolderTip } from '../components/HomeDirectoryField';
import { importStatusText, type ImportState } from './historyImport';
import { shownFolder, watchingState, type WatchingInput, type WatchingState } from './watchingState';
import { clampIconSize, deriveProviderStatus, statusTexts } from './status';
import { PROVIDER_IDS } from '../../../lib/providers';
import { canStart, planChange, projectKey, startList, toggleProject, watcherHint, defaultWorkingCopy } from './workingCopy';

const claude = catalogueEntry('claude-code')!;
const cfg = providerConfig;

afterEach(() => vi.restoreAllMocks());

describe('catalogue', () => {
  it('lists the five providers in order with their setup files', () => {
    expect(PROVIDER_CATALOGUE.map((p) => [p.id, p.name, p.setupInstructionsFile])).toEqual([
      ['claude-code', 'Claude Code', 'claude-code.md'],
      ['github-copilot', 'GitHub Copilot', 'github-copilot.md'],
      ['opencode', 'OpenCode', 'opencode.md'],
      ['codex', 'OpenAI Codex', 'codex.md'],
      ['gemini-code', 'Gemini Code', 'gemini-code.md'],
    ]);
  });
  it.each([
    ['opencode', 'Win32', '%LOCALAPPDATA%/opencode'],
    ['opencode', 'MacIntel', '~/.local/share/opencode'],
    ['opencode', 'Linux x86_64', '~/.local/share/opencode'],
    ['claude-code', 'Linux x86_64', '~/.claude'],
    ['unknown', 'Linux', '~'],
  ])('%s on %s defaults to %s', (id, platform, dir) => {
    expect(getDefaultHomeDirectory(id, platform)).toBe(dir);
  });
  it("each provider's folder tip names its whole hidden default folder", () => {
    const tips = PROVIDER_IDS.map((id) => [id, hiddenFolderTip(getDefaultHomeDirectory(id, 'Linux x86_64'))]);
    const tip = (dir: string) => `Tip: The default folder, ${dir}, is hidden: press Ctrl+H in the folder picker to show hidden folders`;
    expect(Object.fromEntries(tips)).toEqual({
      'claude-code': tip('~/.claude'),
      codex: tip('~/.codex'),
      'gemini-code': tip('~/.gemini'),
      'github-copilot': tip('~/.copilot'),
      opencode: tip('~/.local/share/opencode'),
    });
    expect(hiddenFolderTip('/data/sessions')).toBe('Tip: Press Ctrl+H in the folder picker to show hidden folders');
  });

  it.each([
    ['/home/ada/.local/share/opencode', '~/.local/share/opencode', '~/.local/share/opencode'],
    ['/home/ada/.claude/projects', '~/.claude', '~/.claude/projects'],
    ['/home/ada/.claude/projects', '~/.claude/', '~/.claude/projects'],
    ['/home/ada/.claude-old/projects', '~/.claude', '/home/ada/.claude-old/projects'],
    ['/srv/x/.codex', '/srv/x/.codex', '/srv/x/.codex'],
    ['/home/ada/.local', '~/.local/share/opencode', '/home/ada/.local'],
    ['/home/.codex/ada/.codex/sessions', '~/.codex', '~/.codex/sessions'],
  ])('the folder waited for, %s, under %s, is shown %s', (path, configured, shown) => {
    expect(shownFolder(path, configured)).toBe(shown);
  });
});

describe('deriveProviderStatus', () => {
  it.each<[string, ProviderConfig | null, boolean | undefined, string]>([
    ['missing directory beats full sync', cfg({ syncMode: 'Transcript and Metrics' }), false, 'not-installed'],
    ['no configuration', null, true, 'disabled'],
    ['disabled', cfg({ enabled: false }), true, 'disabled'],
    ['check pending, local', cfg(), undefined, 'local-only'],
    ['metrics only', cfg({ syncMode: 'Metrics Only' }), true, 'metrics-only'],
    ['full sync', cfg({ syncMode: 'Transcript and Metrics' }), true, 'full-sync'],
  ])('%s', (_l, c, exists, status) => {
    expect(deriveProviderStatus(c, exists)).toBe(status);
  });
  it('an unknown sync mode is disabled with one warning', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(deriveProviderStatus(cfg({ syncMode: 'Everything' as never }), true)).toBe('disabled');
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith('Invalid syncMode: Everything. Defaulting to disabled.');
  });
  it('texts and sizes', () => {
    expect(statusTexts('bogus')).toEqual({ label: 'Provider status', tooltip: 'Unknown status' });
    expect([clampIconSize(8), clampIconSize(20), clampIconSize(100)]).toEqual([12, 20, 48]);
  });
});

describe('provider page rules', () => {
  it('turning uploads on from Nothing asks first; other moves commit at once', () => {
    expect(planChange(cfg(), { syncMode: 'Metrics Only' }, claude)).toEqual({ kind: 'confirm', mode: 'Metrics Only' });
    const p = planChange(cfg({ syncMode: 'Metrics Only' }), { syncMode: 'Transcript and Metrics' }, claude);
    expect(p.kind === 'commit' && p.next.syncMode).toBe('Transcript and Metrics');
    const back = planChange(cfg({ syncMode: 'Metrics Only' }), { syncMode: 'Nothing' }, claude);
    expect(back.kind).toBe('commit');
    const confirmed = planChange(cfg(), { syncMode: 'Metrics Only' }, claude, true);
    expect(confirmed.kind === 'commit' && confirmed.save).toBe(true);
  });
  it('an emptied home directory takes the default; a disabled provider saves nothing', () => {
    const p = planChange(cfg({ enabled: false }), { homeDirectory: '' }, claude);
    expect(p).toMatchObject({ kind: 'commit', save: false, next: { homeDirectory: '~/.claude' } });
  });
  it('switching to a selection rescans once', () => {
    expect(planChange(cfg(), { projectSelection: 'SELECTED' }, claude)).toMatchObject({ rescan: true });
    expect(planChange(cfg({ projectSelection: 'SELECTED' }), { projectSelection: 'SELECTED' }, claude)).toMatchObject({
      rescan: false,
    });
  });
  it('start list, start conditions and the hint line', () => {
    const scanned = [
      { name: 'a', path: 'ha', lastModified: '' },
      { name: 'b', path: 'hb', lastModified: '' },
    ];
    expect(startList(cfg(), scanned)).toEqual(['a', 'b']);
    const sel = cfg({ projectSelection: 'SELECTED', selectedProjects: [] });
    expect(startList(sel, scanned)).toEqual([]);
    expect(canStart(sel, 'claude-code')).toBe(false);
    expect(watcherHint(sel)).toBe('Select at least one project to watch');
    expect(canStart(cfg(), 'gemini-code')).toBe(true);
    // A tool not installed yet: the watcher started waits for its folder.
    expect(canStart(cfg(), 'claude-code')).toBe(true);
    expect(canStart(defaultWorkingCopy(claude), 'claude-code')).toBe(false);
    expect(watcherHint(defaultWorkingCopy(claude))).toBe('Enable the provider to start file watching');
    expect(toggleProject(toggleProject(['x'], 'y'), 'x')).toEqual(['y']);
  });

  it('every provider can start its watcher from its page; a Gemini Code project is kept by its hash', () => {
    const can = PROVIDER_IDS.filter((id) => canStart(cfg(), id));
    expect(can).toEqual(['claude-code', 'codex', 'github-copilot', 'gemini-code', 'opencode']);
    const p = { name: 'app', path: '9f2c', lastModified: '' };
    expect(PROVIDER_IDS.map((id) => projectKey(id, p))).toEqual(['app', 'app', 'app', '9f2c', 'app']);
  });
});

describe('history import line', () => {
  it.each<[ImportState, string]>([
    [{ pending: true, succeeded: false }, 'Scanning past sessions...'],
    [{ pending: true, succeeded: false, total: 0 }, 'Scanning past sessions...'],
    [{ pending: true, succeeded: true, total: 12, found: 3 }, 'Recording 12 sessions...'],
    [{ pending: false, succeeded: true, found: 1 }, 'Imported 1 session'],
    [{ pending: false, succeeded: true, found: 0 }, 'Imported 0 sessions'],
    [{ pending: false, succeeded: false, found: 4 }, 'Reads every past session of this provider into Korvel.'],
    // A host that still answers the sessions it found while the store is off.
    [{ pending: false, succeeded: true, found: 19, recordingOff: 'the session database was written by a newer version of Korvel Desktop' },
      'Nothing was imported: the session database was written by a newer version of Korvel Desktop'],
  ])('%j reads %s', (state, text) => {
    expect(importStatusText(state)).toBe(text);
  });
});

describe('watching line', () => {
  const off = 'the session database was written by a newer version of Korvel Desktop';
  it.each<[string, WatchingInput, WatchingState]>([
    ['running', { running: true, recordingOff: null, toolName: 'Claude Code' }, { tone: 'on', text: 'Watching files', controls: 'pause' }],
    ['running, one selected project still to come', { running: true, waitingFor: '/home/ada/.claude/projects/-work-new', recordingOff: null, toolName: 'Claude Code' },
      { tone: 'on', text: 'Watching files; waiting for /home/ada/.claude/projects/-work-new: recorded once Claude Code creates it', controls: 'pause' }],
    ['stopped', { running: false, waitingFor: null, recordingOff: null, toolName: 'Claude Code' }, { tone: 'off', text: 'Not watching', controls: 'resume' }],
    ['waiting for its folder', { running: false, waitingFor: '/home/ada/.claude/projects', recordingOff: null, toolName: 'Claude Code' },
      { tone: 'waiting', text: 'Waiting for /home/ada/.claude/projects: recording starts when Claude Code creates it', controls: 'none' }],
    ['running on a store that is off', { running: true, recordingOff: off, toolName: 'Codex' }, { tone: 'off', text: `Not recording: ${off}`, controls: 'none' }],
    ['waiting on a store that is off', { running: false, waitingFor: '/x', recordingOff: off, toolName: 'Codex' }, { tone: 'off', text: `Not recording: ${off}`, controls: 'none' }],
  ])('%s', (_, input, want) => {
    expect(watchingState(input)).toEqual(want);
  });
});
