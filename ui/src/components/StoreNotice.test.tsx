import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { setTransport } from '../lib/bridge';
import { fakeNative } from '../test/fakeNative';
import { useStoreNoticeState } from '../lib/storeNotice';
import { readStoreNotice, STORE_NOTICE_EVENT, StoreNotice } from './StoreNotice';

const damaged = {
  kind: 'damaged',
  message: 'The session database was damaged (file is not a database). It was kept aside and a new one started.',
  file: '/home/u/.config/com.korvel.desktop/korvel.db',
  keptFile: '/home/u/.config/com.korvel.desktop/korvel.db.damaged-2025-03-09T10-00-00Z',
};
const newer = { ...damaged, kind: 'newer', message: 'written by a newer version', keptFile: null };

afterEach(() => {
  cleanup();
  setTransport(null);
  useStoreNoticeState.setState({ notice: null, heard: false });
});

describe('readStoreNotice', () => {
  it.each<[string, unknown, boolean]>([
    ['a damaged store', damaged, true],
    ['a newer store', newer, true],
    ['unwritable companions set aside', { ...damaged, kind: 'set-aside' }, true],
    ['a store removed or replaced while running', { ...damaged, kind: 'replaced', keptFile: null }, true],
    ['nothing to tell', null, false],
    ['an unknown kind', { ...damaged, kind: 'odd' }, false],
    ['no message', { ...damaged, message: 3 }, false],
    ['a kept file that is not text', { ...damaged, keptFile: 1 }, false],
    ['a text', 'damaged', false],
  ])('%s', (_what, payload, shown) => {
    expect(readStoreNotice(payload) !== null).toBe(shown);
  });
});

describe('StoreNotice', () => {
  it('shows the notice asked for at start: what happened and where the old file is; it can be dismissed', async () => {
    fakeNative({ get_store_notice: damaged });
    render(<StoreNotice />);
    const box = await screen.findByTestId('store-notice');
    expect(box.textContent).toContain('The session database was damaged and a new one was started');
    expect(box.textContent).toContain(damaged.message);
    expect(box.textContent).toContain(damaged.keptFile);
    fireEvent.click(screen.getByLabelText('Dismiss'));
    expect(screen.queryByTestId('store-notice')).toBeNull();
  });

  it('shows a notice sent while it shows; a newer store holds for the run, with no dismiss', async () => {
    const n = fakeNative({ get_store_notice: null });
    render(<StoreNotice />);
    await waitFor(() => expect(n.named('plugin:event|listen')).toHaveLength(1));
    expect(n.named('plugin:event|listen')[0].args.event).toBe(STORE_NOTICE_EVENT);
    expect(screen.queryByTestId('store-notice')).toBeNull();
    await act(async () => {
      window.__korvelDeliver!(STORE_NOTICE_EVENT, { not: 'a notice' });
    });
    expect(screen.queryByTestId('store-notice')).toBeNull();
    await act(async () => {
      window.__korvelDeliver!(STORE_NOTICE_EVENT, newer);
    });
    const box = await screen.findByTestId('store-notice');
    expect(box.textContent).toContain('A newer version of Korvel Desktop wrote the session database');
    expect(box.textContent).toContain(newer.file);
    expect(screen.queryByLabelText('Dismiss')).toBeNull();
  });

  it('an event that came first is not replaced by the later answer to the ask', async () => {
    let answer: (v: unknown) => void = () => {};
    const n = fakeNative({ get_store_notice: () => new Promise((r) => (answer = r)) });
    render(<StoreNotice />);
    await waitFor(() => expect(n.named('plugin:event|listen')).toHaveLength(1));
    await act(async () => {
      window.__korvelDeliver!(STORE_NOTICE_EVENT, newer);
    });
    await act(async () => answer(damaged));
    expect((await screen.findByTestId('store-notice')).textContent).toContain('newer version');
  });

  it('a null event (a store opened since) takes the notice away', async () => {
    const n = fakeNative({ get_store_notice: newer });
    render(<StoreNotice />);
    await screen.findByTestId('store-notice');
    await waitFor(() => expect(n.named('plugin:event|listen')).toHaveLength(1));
    await act(async () => {
      window.__korvelDeliver!(STORE_NOTICE_EVENT, null);
    });
    expect(screen.queryByTestId('store-notice')).toBeNull();
  });
});
