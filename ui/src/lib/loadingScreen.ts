// The page shell's loading screen fades out 800 ms after start and is
// removed once the 300 ms fade is over.
export function scheduleLoadingScreenRemoval(doc: Document = document): void {
  setTimeout(() => {
    const el = doc.getElementById('loading-screen');
    if (!el) return;
    el.classList.add('hidden');
    setTimeout(() => el.remove(), 300);
  }, 800);
}
