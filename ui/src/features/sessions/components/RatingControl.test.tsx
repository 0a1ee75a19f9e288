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
    const control = screen.getByLabelText('Click to rate');
    control.focus();
    fireEvent.click(control);
    // In the picker, as Tab would go.
    screen.getByLabelText('Thumbs Up').focus();
    act();
    expect(screen.queryByTestId('rating-picker')).toBeNull();
    expect(document.activeElement).toBe(control);
    expect(onRate.mock.calls.map((c) => c[0])).toEqual(rated);
  });
});
