import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { QueryClientProvider } from '@tanstack/react-query';
import { setTransport } from '../../../lib/bridge';
import { createQueryClient } from '../../../lib/queryClient';
import { fakeNative, SIGNED_OUT } from '../../../test/fakeNative';
import { LoginForm } from './LoginForm';

afterEach(() => {
  cleanup();
  setTransport(null);
});

describe('LoginForm', () => {
  it('Cancel calls off the native sign-in and the form is back', async () => {
    // As the native side does: the sign-in waits until it is called off.
    let callOff: (() => void) | null = null;
    const n = fakeNative({
      load_config_command: SIGNED_OUT,
      login_command: () =>
        new Promise((_resolve, reject) => {
          callOff = () => reject(new Error('Sign-in cancelled'));
        }),
      cancel_login_command: () => {
        callOff?.();
        return null;
      },
    });
    render(
      <QueryClientProvider client={createQueryClient()}>
        <LoginForm />
      </QueryClientProvider>,
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Sign In' }));
    expect(await screen.findByTestId('login-waiting')).toBeTruthy();
    await waitFor(() => expect(n.named('login_command')).toHaveLength(1));
    expect(n.named('cancel_login_command')).toHaveLength(0);

    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(n.named('cancel_login_command')).toEqual([{ cmd: 'cancel_login_command', args: {} }]));
    expect(await screen.findByRole('button', { name: 'Sign In' })).toBeTruthy();
    expect(screen.queryByTestId('login-waiting')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
