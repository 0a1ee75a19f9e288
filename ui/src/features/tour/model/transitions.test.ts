import { describe, expect, it } from 'vitest';
import { TOUR_STEPS } from './steps';
import { stepMove } from './transitions';

describe('tour steps', () => {
  it('fifteen steps, the cross-screen ones navigate first', () => {
    expect(TOUR_STEPS).toHaveLength(15);
    expect(stepMove(2, 'next')).toEqual({ index: 3, navigate: '/provider/claude-code' });
    expect(stepMove(13, 'back')).toEqual({ index: 12, navigate: '/settings' });
    expect(stepMove(12, 'next')).toEqual({ index: 13, navigate: '/' });
    expect(stepMove(4, 'next')).toEqual({ index: 5 });
    expect(stepMove(5, 'back')).toEqual({ index: 4 });
  });
});
