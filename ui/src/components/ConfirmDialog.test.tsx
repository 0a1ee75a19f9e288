import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { ConfirmDialog, type ConfirmDialogProps } from './ConfirmDialog';

afterEach(cleanup);

const focused = () => document.activeElement?.textContent?.trim();

// A page with the button that opens the dialog, as the pages have it.
function Page(props: Partial<ConfirmDialogProps> & { gone?: boolean }) {
  const [open, setOpen] = useState(false);
  const [confirmed, setConfirmed] = useState(0);
  return (
    <main tabIndex={-1}>
      {!props.gone || !open ? <button onClick={() => setOpen(true)}>Open</button> : null}
      <span data-testid="confirmed">{confirmed}</span>
      <ConfirmDialog
        isOpen={open}
        title="Delete?"
        message="It cannot be undone."
        confirmText="Delete"
        onConfirm={() => {
          setConfirmed((n) => n + 1);
          setOpen(false);
        }}
        onCancel={() => setOpen(false)}
        {...props}
      />
    </main>
  );
}

function open(props: Partial<ConfirmDialogProps> & { gone?: boolean } = {}) {
  render(<Page {...props} />);
  const opener = screen.getByText('Open');
  opener.focus();
  fireEvent.click(opener);
  return opener;
}

describe('confirm dialog', () => {
  it.each([
    ['an error (irreversible by default)', 'Cancel', { variant: 'error' as const }],
    ['one said to be irreversible', 'Cancel', { variant: 'warning' as const, irreversible: true }],
    ['an error said to be reversible', 'Delete', { variant: 'error' as const, irreversible: false }],
    ['an info', 'Delete', { variant: 'info' as const }],
  ])('%s opens with the focus on %s', (_, first, props) => {
    open(props);
    expect(focused()).toBe(first);
  });

  it('a second Enter on an irreversible one cancels instead of confirming', () => {
    open({ variant: 'error' });
    // Enter on a focused button is its click.
    fireEvent.click(document.activeElement!);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByTestId('confirmed').textContent).toBe('0');
  });

  it('keeps Tab and Shift+Tab inside both ways round', () => {
    open({ variant: 'error' });
    fireEvent.keyDown(document.activeElement!, { key: 'Tab' });
    expect(focused()).toBe('Delete');
    fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: true });
    expect(focused()).toBe('Cancel');
    // Focus that reaches the page behind comes back.
    act(() => screen.getByText('Open').focus());
    expect(screen.getByRole('dialog').contains(document.activeElement)).toBe(true);
  });

  it.each([
    ['Escape', () => fireEvent.keyDown(document.activeElement!, { key: 'Escape' })],
    ['Cancel', () => fireEvent.click(screen.getByText('Cancel'))],
    ['the confirmation', () => fireEvent.click(screen.getByText('Delete'))],
  ])('closed by %s, it gives the focus back to its opener', async (_, close) => {
    const opener = open({ variant: 'error' });
    close();
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(opener));
  });

  it('an opener gone meanwhile (a removed row) leaves the focus on the content area, not the body', async () => {
    open({ variant: 'error', gone: true });
    fireEvent.click(screen.getByText('Delete'));
    await waitFor(() => expect(document.activeElement).toBe(document.querySelector('main')));
  });
});
