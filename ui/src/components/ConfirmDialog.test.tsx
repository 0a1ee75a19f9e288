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
  // What a confirmation starts costs money, uploads or deletes, whatever its colour.
  it.each(['error', 'warning', 'info', 'success'] as const)('a %s one opens with the focus on Cancel', (variant) => {
    open({ variant });
    expect(focused()).toBe('Cancel');
  });

  it('a second Enter cancels instead of confirming', () => {
    open({ variant: 'info' });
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

  it('an opener the confirmed work disables takes the focus back once enabled, as after Escape', async () => {
    function Busy() {
      const [open, setOpen] = useState(false);
      const [busy, setBusy] = useState(false);
      return (
        <main tabIndex={-1}>
          <button disabled={busy} onClick={() => setOpen(true)}>
            Open
          </button>
          <button onClick={() => setBusy(false)}>Done</button>
          <ConfirmDialog
            isOpen={open}
            title="Run?"
            message="It takes a while."
            confirmText="Run"
            onConfirm={() => {
              setBusy(true);
              setOpen(false);
            }}
            onCancel={() => setOpen(false)}
          />
        </main>
      );
    }
    render(<Busy />);
    const opener = screen.getByText('Open');
    opener.focus();
    fireEvent.click(opener);
    fireEvent.click(screen.getByText('Run'));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(document.querySelector('main')));
    // The work ends: the button is enabled and has the focus again.
    act(() => (screen.getByText('Done') as HTMLButtonElement).click());
    await waitFor(() => expect(document.activeElement).toBe(opener));
  });

  it('an opener gone with its row leaves the focus on the nearest control left in its list', async () => {
    function Rows() {
      const [rows, setRows] = useState(['a', 'b']);
      const [asking, setAsking] = useState<string | null>(null);
      return (
        <main tabIndex={-1}>
          <button>Elsewhere</button>
          <ul>
            {rows.map((r) => (
              <li key={r}>
                <button onClick={() => setAsking(r)}>Remove {r}</button>
              </li>
            ))}
          </ul>
          <ConfirmDialog
            isOpen={asking !== null}
            title="Remove?"
            message="It goes."
            confirmText="Remove"
            onConfirm={() => {
              setRows((all) => all.filter((x) => x !== asking));
              setAsking(null);
            }}
            onCancel={() => setAsking(null)}
          />
        </main>
      );
    }
    render(<Rows />);
    const opener = screen.getByText('Remove a');
    opener.focus();
    fireEvent.click(opener);
    fireEvent.click(screen.getByText('Remove'));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(screen.getByText('Remove b')));
  });

  it('an opener gone meanwhile (a removed row) leaves the focus on the content area, not the body', async () => {
    open({ variant: 'error', gone: true });
    fireEvent.click(screen.getByText('Delete'));
    await waitFor(() => expect(document.activeElement).toBe(document.querySelector('main')));
  });
});
