import { describe, expect, it } from 'vitest';
import { storeNoticeTitle } from '../components/StoreNotice';
import { listHiddenBecause, readStoreNotice, recordingOffBecause } from './storeNotice';
import type { StoreNotice } from './types';

const notice = (kind: StoreNotice['kind'], cause: StoreNotice['cause'] = null): StoreNotice => ({
  kind,
  cause,
  message: 'm',
  file: '/home/ada/.config/com.korvel.desktop/korvel.db',
  keptFile: null,
});

describe('what a closed store says', () => {
  // Each state in its own words, with what the user can do; "this version" only where another version is the answer.
  it.each([
    ['newer', null, 'The sessions are in the session database, but this version cannot show them: a newer version of Korvel Desktop wrote it.', 'the session database was written by a newer version of Korvel Desktop'],
    ['unusable', null, 'The sessions cannot be shown: the session database is damaged and could not be moved aside. Move the file named above out of its folder (or make the folder writable) and start Korvel Desktop again: it starts a new database and reads them again from their files.', 'the session database is damaged'],
    ['unavailable', 'held', 'The sessions cannot be shown while another program has the session database open. Close that program: the sessions show by themselves once it lets go.', 'another program has the session database open'],
    ['unavailable', 'read-only-file', 'The sessions cannot be shown: the session database file is read-only. Make the file writable again: the sessions show by themselves once it is.', 'the session database file is read-only'],
    ['unavailable', 'read-only-folder', 'The sessions cannot be shown: the folder of the session database is read-only. Make the folder writable again: the sessions show by themselves once it is.', 'the folder of the session database is read-only'],
    ['unavailable', 'disk-full', 'The sessions cannot be shown: the disk of the session database is full. Free some space on it: the sessions show by themselves once there is room.', 'the disk of the session database is full'],
    ['unavailable', null, 'The sessions cannot be shown: the session database could not be opened (the notice above says why). It is tried again: the sessions show by themselves once it opens.', 'the session database could not be opened'],
  ] as const)('%s (%s)', (kind, cause, line, because) => {
    const n = notice(kind, cause);
    expect(listHiddenBecause(n, 'sessions')).toBe(line);
    expect(listHiddenBecause(n, 'projects')).toBe(line.replaceAll('sessions', 'projects'));
    expect(recordingOffBecause(n)).toBe(because);
    if (kind !== 'newer') expect(line).not.toMatch(/this version/i);
    if (kind === 'unavailable') expect(storeNoticeTitle(n)).toBe(`Recording is off: ${because}`);
  });

  it.each(['damaged', 'set-aside', 'replaced'] as const)('a %s store records: nothing is hidden', (kind) => {
    expect(listHiddenBecause(notice(kind), 'sessions')).toBeNull();
    expect(recordingOffBecause(notice(kind))).toBeNull();
  });

  it('takes the cause the native side sends, and an unknown one as none', () => {
    const sent = { kind: 'unavailable', message: 'm', file: '/f', keptFile: null };
    expect(readStoreNotice({ ...sent, cause: 'read-only-folder' })?.cause).toBe('read-only-folder');
    expect(readStoreNotice({ ...sent, cause: 'cosmic-rays' })?.cause).toBeNull();
    expect(readStoreNotice(sent)?.cause).toBeNull();
  });
});
