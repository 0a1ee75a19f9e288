import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../../lib/bridge';
import { resetStoreNotice, setStoreNotice } from '../../../lib/storeNotice';
import { MemoryRouter } from '../../../lib/router';
import { fakeNative } from '../../../test/fakeNative';
import { ProjectsPage } from './ProjectsPage';

const project = { id: 'p1', name: 'alpha', path: '/w/alpha', githubRepo: null, sessionCount: 3, type: 'generic', updatedAt: 1 };

const renderPage = () =>
  render(
    <MemoryRouter initialEntries={['/projects']}>
      <ProjectsPage />
    </MemoryRouter>,
  );

beforeEach(() => {
  resetStoreNotice();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  setTransport(null);
  resetStoreNotice();
  vi.restoreAllMocks();
});

describe('ProjectsPage over a store that cannot be read', () => {
  it('shows the notice\'s line in place of the list and asks nothing; once the store opens the projects are read', async () => {
    let open = false;
    const n = fakeNative({
      get_all_projects: () => {
        if (!open) throw 'Failed to get projects: Database not initialized';
        return [project];
      },
    });
    setStoreNotice({ kind: 'unavailable', message: 'm', file: '/h/korvel.db', keptFile: null });
    renderPage();
    expect(await screen.findByText('The projects cannot be shown: the session database could not be opened (the notice above says why). It is tried again: the projects show by themselves once it opens.')).toBeTruthy();
    expect(n.named('get_all_projects')).toHaveLength(0);
    open = true;
    act(() => setStoreNotice(null));
    expect(await screen.findByText('1 project found')).toBeTruthy();
    expect(screen.getByTestId('project-card').textContent).toContain('alpha');
  });

  it('a closed store\'s failure is said in the user\'s words, never the store\'s', async () => {
    fakeNative({
      get_all_projects: () => {
        throw 'Failed to get projects: Database not initialized';
      },
    });
    renderPage();
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Failed to get projects: the session database is not open'));
  });
});
