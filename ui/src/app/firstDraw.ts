// When the window's first draw may happen: once the opened page's code is
// in, and once what the start-up gate waits for has answered or `gateWaitMs`
// have passed. The gate's own screens lie under the page shell's loading
// screen for its first 800 ms, so a first render that passes the gate at
// once draws the frame alone instead of the gate and then the frame; a slow
// database still shows the gate's screen.
export function firstDrawReady(page: Promise<unknown>, gate: Promise<unknown>, gateWaitMs: number): Promise<void> {
  const settled = (p: Promise<unknown>) => p.then(() => {}, () => {});
  let timer: ReturnType<typeof setTimeout> | undefined;
  const waited = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, gateWaitMs);
  });
  const gateOrLater = Promise.race([settled(gate), waited]).finally(() => clearTimeout(timer));
  return Promise.all([settled(page), gateOrLater]).then(() => {});
}
