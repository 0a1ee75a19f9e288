import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { RatingControl } from './RatingControl';

afterEach(cleanup);

describe('RatingControl from the keyboard', () => {
  it.each([
    ['a rating picked', () => fireEvent.click(screen.getByLabelText('Thumbs Up')), ['thumbs_up']],
    ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' }), []],
  ])('after %s the focus is back on the control, not the body', (_, act, rated) => {
    const onRate = vi.fn();
    render(<RatingControl rating={null} onRate={onRate} />);
    const control = screen.getByLabelText('Not rated: rate this session');
    control.focus();
    fireEvent.click(control);
    // In the picker, as Tab would go.
    screen.getByLabelText('Thumbs Up').focus();
    act();
    expect(screen.queryByTestId('rating-picker')).toBeNull();
    expect(document.activeElement).toBe(control);
    expect(onRate.mock.calls.map((c) => c[0])).toEqual(rated);
  });

  it('is named for the rating it shows', () => {
    const { rerender } = render(<RatingControl rating={null} onRate={() => {}} />);
    expect(screen.getByRole('button').getAttribute('aria-label')).toBe('Not rated: rate this session');
    rerender(<RatingControl rating="thumbs_down" onRate={() => {}} />);
    expect(screen.getByRole('button').getAttribute('aria-label')).toBe('Rated Thumbs Down: change the rating');
    rerender(<RatingControl rating="meh" />);
    expect(screen.getByRole('button').getAttribute('aria-label')).toBe('Meh / So-So');
  });

  it('the picker is a group of three choices the arrow keys move through, on the rating given', () => {
    const onRate = vi.fn();
    render(<RatingControl rating="meh" onRate={onRate} />);
    fireEvent.click(screen.getByRole('button'));
    const group = screen.getByRole('radiogroup', { name: 'Rating' });
    const checked = () => screen.getAllByRole('radio').filter((r) => r.getAttribute('aria-checked') === 'true').map((r) => r.getAttribute('aria-label'));
    expect(checked()).toEqual(['Meh / So-So']);
    // One stop for Tab: the rating given.
    expect(screen.getAllByRole('radio').filter((r) => r.tabIndex === 0).map((r) => r.getAttribute('aria-label'))).toEqual(['Meh / So-So']);
    screen.getByLabelText('Meh / So-So').focus();
    const walk: [string, string][] = [
      ['ArrowRight', 'Thumbs Up'],
      ['ArrowRight', 'Thumbs Down'],
      ['ArrowLeft', 'Thumbs Up'],
      ['ArrowUp', 'Meh / So-So'],
      ['ArrowDown', 'Thumbs Up'],
      ['Home', 'Thumbs Down'],
      ['End', 'Thumbs Up'],
    ];
    for (const [key, on] of walk) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect(document.activeElement?.getAttribute('aria-label'), key).toBe(on);
      expect((document.activeElement as HTMLElement).tabIndex).toBe(0);
    }
    expect(group.contains(document.activeElement)).toBe(true);
    fireEvent.click(document.activeElement!);
    expect(onRate.mock.calls.map((c) => c[0])).toEqual(['thumbs_up']);
  });
});
