// Steps that cross screens: navigate first, set the step 300 ms later.
const CROSSINGS: Record<string, string> = {
  '2:next': '/provider/claude-code',
  '7:next': '/sessions',
  '9:next': '/upload-queue',
  '11:next': '/settings',
  '12:next': '/',
  '3:back': '/',
  '8:back': '/provider/claude-code',
  '10:back': '/sessions',
  '11:back': '/upload-queue',
  '12:back': '/upload-queue',
  '13:back': '/settings',
};

export const NAVIGATION_DELAY_MS = 300;

export function stepMove(from: number, button: 'next' | 'back'): { index: number; navigate?: string } {
  const index = button === 'next' ? from + 1 : from - 1;
  const navigate = CROSSINGS[`${from}:${button}`];
  return navigate ? { index, navigate } : { index };
}

/** Resets the inline overflow the overlay may have set. */
export function restoreScrolling(): void {
  document.body.style.overflow = '';
  document.documentElement.style.overflow = '';
  const main = document.querySelector<HTMLElement>('main');
  if (main) main.style.overflow = '';
}
