import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { QueryClientProvider } from '@tanstack/react-query';
import { setTransport } from '../../../lib/bridge';
import { createQueryClient } from '../../../lib/queryClient';
import { fakeNative, SIGNED_OUT } from '../../../test/fakeNative';
import { BROWSER_FAILED_EVENT } from '../api/auth';
import { DEFAULT_SERVER_URL, LoginForm } from './LoginForm';

afterEach(() => {
  cleanup();
  setTransport(null);
  vi.unstubAllGlobals();
});

// As the native side does: the sign-in waits until it is called off or `end` settles it.
function waitingSignIn() {
  let end: { resolve: () => void; reject: (text: string) => void } | null = null;
  const n = fakeNative({
    load_config_command: SIGNED_OUT,
    login_command: () =>
      new Promise<void>((resolve, reject) => {
        end = { resolve, reject };
      }),
    cancel_login_command: () => {
      end?.reject('Sign-in cancelled');
      return null;
    },
  });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <LoginForm />
    </QueryClientProvider>,
  );
  return { n, end: () => end! };
}

async function signIn(n: ReturnType<typeof fakeNative>) {
  fireEvent.click(await screen.findByRole('button', { name: 'Sign In' }));
  expect(await screen.findByTestId('login-waiting')).toBeTruthy();
  await waitFor(() => expect(n.named('login_command')).toHaveLength(1));
}

const URL = `${DEFAULT_SERVER_URL}/auth/desktop?redirect_uri=http%3A%2F%2Flocalhost%3A8765%2Fcallback%2F${'ab'.repeat(32)}`;
const tell = (payload: unknown) => act(() => window.__korvelDeliver!(BROWSER_FAILED_EVENT, payload));

describe('LoginForm', () => {
  it('Cancel calls off the native sign-in; the form is back and says so', async () => {
    const { n } = waitingSignIn();
    await signIn(n);
    expect(n.named('cancel_login_command')).toHaveLength(0);

    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(n.named('cancel_login_command')).toEqual([{ cmd: 'cancel_login_command', args: {} }]));
    expect(await screen.findByRole('button', { name: 'Sign In' })).toBeTruthy();
    expect(screen.queryByTestId('login-waiting')).toBeNull();
    expect(screen.getByRole('status').textContent).toBe('Sign-in cancelled');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    'Authentication timed out after 5 minutes. Please try again.',
    'Authentication failed: access_denied',
    'Failed to verify credentials: Session verification failed with status: 401 Unauthorized - no',
    'Failed to start authentication server: Unable to find available port',
  ])('shows the failure "%s" under the form as one line, until the next attempt', async (text) => {
    const { n, end } = waitingSignIn();
    await signIn(n);
    end().reject(text);
    const line = await screen.findByRole('alert');
    expect(line.textContent?.trim()).toBe(text);
    expect(screen.getByRole('button', { name: 'Sign In' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Sign In' }));
    await waitFor(() => expect(n.named('login_command')).toHaveLength(2));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('a browser that did not open: the failure and the address to open by hand, while the sign-in waits', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    const { n, end } = waitingSignIn();
    await signIn(n);
    // Not this sign-in's, or not a web address: nothing is offered.
    tell({ serverUrl: 'https://other.example', error: 'Failed to open browser: x', url: 'https://other.example/auth' });
    tell({ serverUrl: DEFAULT_SERVER_URL, error: 'Failed to open browser: x', url: 'javascript:alert(1)' });
    tell('Failed to open browser');
    expect(screen.queryByTestId('login-unopened')).toBeNull();

    tell({ serverUrl: DEFAULT_SERVER_URL, error: 'Could not open a web browser. Open this address to sign in:', url: URL });
    const line = await screen.findByTestId('login-unopened');
    expect(line.getAttribute('role')).toBe('alert');
    expect(line.textContent).toContain('Could not open a web browser. Open this address to sign in:');
    const link = screen.getByRole('link', { name: URL });
    // Links that open a new window go to the system's handler.
    expect([link.getAttribute('href'), link.getAttribute('target')]).toEqual([URL, '_blank']);
    fireEvent.click(screen.getByRole('button', { name: 'Copy address' }));
    await screen.findByRole('button', { name: 'Copied' });
    expect(writeText).toHaveBeenCalledWith(URL);
    // Still waiting, with its Cancel, and no longer for a browser that did not open.
    expect(screen.getByTestId('login-waiting').textContent).toContain('Open the sign-in address below in a browser');
    expect(screen.queryByText(/Waiting for the browser/)).toBeNull();
    expect(screen.getByText(/Waiting for the sign-in/)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Cancel' })).toBeTruthy();

    // Opened by hand and signed in: the line goes with the wait.
    act(() => end().resolve());
    await waitFor(() => expect(screen.queryByTestId('login-waiting')).toBeNull());
    expect(screen.queryByTestId('login-unopened')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
