// The header's and the account card's Logout asks first; the dialog comes
// with the first ask, not with the page.
import { QueryClientProvider } from '@tanstack/react-query';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../../lib/bridge';
import { createQueryClient } from '../../../lib/queryClient';
import { fakeNative, SIGNED_IN } from '../../../test/fakeNative';
import { LogoutButton } from './LogoutButton';

afterEach(() => {
  cleanup();
  setTransport(null);
});

describe('LogoutButton', () => {
  it('asks first, opens on Cancel, gives the focus back on Cancel and logs out only once confirmed', async () => {
    const n = fakeNative({ load_config_command: SIGNED_IN, logout_command: null });
    render(
      <QueryClientProvider client={createQueryClient()}>
        <LogoutButton className="btn" label="Logout">
          out
        </LogoutButton>
      </QueryClientProvider>,
    );
    const button = screen.getByRole('button', { name: 'Logout' });
    expect(screen.queryByRole('dialog')).toBeNull();
    button.focus();
    fireEvent.click(button);
    const dialog = await screen.findByRole('dialog', { name: 'Log out?' });
    await waitFor(() => expect(document.activeElement?.textContent).toBe('Cancel'));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(dialog.isConnected).toBe(false));
    expect(document.activeElement).toBe(button);
    expect(n.named('logout_command')).toHaveLength(0);
    fireEvent.click(button);
    const again = await screen.findByRole('dialog', { name: 'Log out?' });
    fireEvent.click([...again.querySelectorAll('button')].find((b) => b.textContent === 'Logout')!);
    await waitFor(() => expect(n.named('logout_command')).toHaveLength(1));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
