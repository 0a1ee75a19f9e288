import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { TranscriptControls } from './TranscriptControls';

afterEach(cleanup);

describe('Timeline Settings popover', () => {
  it('Escape from inside closes it and gives the focus back to its button', () => {
    render(<TranscriptControls order="oldest-first" onToggleOrder={() => {}} showMeta={false} onShowMetaChange={() => {}} />);
    const button = screen.getByLabelText('Timeline Settings');
    fireEvent.click(button);
    const meta = screen.getByLabelText('Show meta messages');
    meta.focus();
    fireEvent.keyDown(meta, { key: 'Escape' });
    expect(screen.queryByText('Show meta messages')).toBeNull();
    expect(document.activeElement).toBe(button);
    expect(button.getAttribute('aria-expanded')).toBe('false');
  });
});
