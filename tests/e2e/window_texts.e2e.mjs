// What the window says against what happened, driven through the page's own
// controls: a bulk run without an AI key, Clear & Rescan after a rating, an
// upload server that answers 500, leaving the queue across a restart, an AI
// address the window will not reach, and the dialogs on the way.
import fs from 'node:fs';
import path from 'node:path';
import {
  accountServer,
  artifactsDir,
  closeToasts as closeToastsOf,
  axeFindings,
  expect,
  expectNoFindings,
  freePort,
  inEachTheme,
  makeRunner,
  pageHelpers,
  recordingHome,
  saveScreenTo,
  signInThroughPage,
  sqlVia,
  startDriver,
  TOUR_DONE,
  waitFor,
} from './harness.mjs';

const binary = process.argv[2];
if (!binary || !fs.existsSync(binary)) {
  console.error('usage: window_texts.e2e.mjs <korvel-desktop>');
  process.exit(2);
}
const artifacts = artifactsDir('window-texts');
const saveScreen = (name, crop) => saveScreenTo(artifacts, name, crop);
const { test, finish, fail } = makeRunner(artifacts);

// --- a private home: a recording xdg-open and three Claude Code sessions ---
const { home, binDir, openedLines } = recordingHome('korvel-e2e-texts-');

const work = path.join(home, 'work');
const projects = path.join(home, '.claude', 'projects');
const dayMs = 86_400_000;
// A transcript the metrics processor takes: a request, a tool call and its result, an answer.
function transcript(id, cwd, end) {
  const t = (ms) => new Date(end - ms).toISOString();
  return [
    { uuid: `${id}-1`, type: 'user', sessionId: id, cwd, timestamp: t(1_800_000), message: { role: 'user', content: 'Please tidy the module.' } },
    { uuid: `${id}-2`, type: 'assistant', sessionId: id, cwd, timestamp: t(1_200_000),
      message: { role: 'assistant', content: [{ type: 'tool_use', id: `${id}-t`, name: 'Read', input: { file_path: path.join(cwd, 'a.ts') } }] } },
    { uuid: `${id}-3`, type: 'user', sessionId: id, cwd, timestamp: t(1_200_000),
      message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: `${id}-t`, content: 'export const a = 1;' }] } },
    { uuid: `${id}-4`, type: 'assistant', sessionId: id, cwd, timestamp: t(0), message: { role: 'assistant', content: 'Done.' } },
  ].map((l) => JSON.stringify(l)).join('\n') + '\n';
}
const writeSession = (project, id, end) => {
  const cwd = path.join(work, project);
  fs.mkdirSync(cwd, { recursive: true });
  fs.mkdirSync(path.join(projects, project), { recursive: true });
  fs.writeFileSync(path.join(projects, project, `${id}.jsonl`), transcript(id, cwd, end));
};
const ids = ['3e9d0c41-0000-4000-8000-000000000001', '3e9d0c41-0000-4000-8000-000000000002', '3e9d0c41-0000-4000-8000-000000000003'];
ids.forEach((id, i) => writeSession('alpha', id, Date.now() - (i + 2) * dayMs));
// Written while the window is closed, in another project: the restart's catch-up finds it.
const laterId = '3e9d0c41-0000-4000-8000-0000000000ff';

// --- the account and upload server: signs in, then answers every upload 500 ---
const accountKey = 'acct-texts-key-9d2e';
const grace = { username: 'grace', name: 'Grace Hopper' };
const server = { uploads: 0 };
const account = await accountServer(accountKey, grace, (req, res) => {
  server.uploads++;
  req.resume();
  res.statusCode = 500;
  res.setHeader('Content-Type', 'application/json');
  res.end(JSON.stringify({ error: 'internal', detail: 'the test server refuses every upload' }));
});
const accountBase = account.base;
// Not the window's: an address the page must refuse for Claude.
const unreachableAi = `http://127.0.0.1:${await freePort()}/v1`;

const win = await startDriver(binary, {
  HOME: home,
  XDG_CONFIG_HOME: path.join(home, '.config'),
  PATH: `${binDir}:${process.env.PATH}`,
  KORVEL_AUTH_CALLBACK_PORTS: [await freePort(), await freePort()].join(','),
});
const d = win.d;
const { pageText, textShown, at, settle, windowRect } = pageHelpers(d);
const sql = (statement, params) => sqlVia(d, statement, params);

// Keys as a person presses them: each item one key, or a chord held together.
const press = (...seq) => d.req('POST', d.s('/actions'), {
  actions: [{ type: 'key', id: 'kb', actions: seq.flatMap((k) => {
    const ks = Array.isArray(k) ? k : [k];
    return [...ks.map((v) => ({ type: 'keyDown', value: v })), ...[...ks].reverse().map((v) => ({ type: 'keyUp', value: v }))];
  }) }],
});
const [TAB, ENTER, ESC, SHIFT] = ['\uE004', '\uE007', '\uE00C', '\uE008'];
const focusedText = () => d.exec(`const e = document.activeElement;
  return e ? (e.getAttribute('aria-label') || e.textContent.trim()).slice(0, 80) + ' <' + e.tagName + (e.closest('[role=dialog]') ? ' in dialog' : '') + '>' : null;`);
const focusOn = (what, want) => waitFor(what, async () => (await focusedText()) === want, 5000)
  .catch(async () => { throw new Error(`${what}: focus on ${await focusedText()}, wanted ${want}`); });
const markFocus = (css, text) => d.exec(`const e = [...document.querySelectorAll(arguments[0])].find((x) => x.textContent.trim() === arguments[1]);
  if (!e) return false; e.setAttribute('data-e2e-opener', '1'); e.focus(); return document.activeElement === e;`, [css, text]);
const onOpener = () => d.exec(`return document.activeElement === document.querySelector('[data-e2e-opener]');`);
// The open dialog: its name (from what labels it), its text, and whether the focus is inside.
const dialogNow = () => d.exec(`const g = document.querySelector('[role=dialog][aria-modal=true]');
  if (!g) return null;
  const by = g.getAttribute('aria-labelledby');
  const label = by ? by.split(' ').map((id) => (document.getElementById(id) || {}).textContent || '').join(' ').trim() : (g.getAttribute('aria-label') || '');
  return { name: label, text: g.innerText, focusInside: g.contains(document.activeElement) };`);
const dialogGone = (what) => waitFor(what, async () => (await dialogNow()) === null, 5000);
// A dialog as the confirmations behave: named, the focus inside on `first`, Tab held, Escape closes, the focus back.
async function dialogKeys(what, name, first) {
  const g = await waitFor(`${what}: open`, dialogNow, 5000);
  expect(g.name === name, `${what}: named "${g.name}", wanted "${name}"`);
  await focusOn(`${what}: opened`, `${first} <BUTTON in dialog>`);
  for (let i = 0; i < 6; i++) {
    await press(i % 2 ? [SHIFT, TAB] : TAB);
    expect((await focusedText())?.endsWith('in dialog>'), `${what}: Tab left the dialog for ${await focusedText()}`);
  }
  await press(ESC);
  await dialogGone(`${what}: closed by Escape`);
  await waitFor(`${what}: focus back`, onOpener, 5000)
    .catch(async () => { throw new Error(`${what}: focus on ${await focusedText()} after Escape`); });
}
const withThemes = (fn) => inEachTheme(d, fn);
const toastTexts = () => d.exec(`return [...document.querySelectorAll('[aria-live] [role=alert]')].map((t) => t.innerText.trim());`);
const closeToasts = () => closeToastsOf(d);
const count = async (statement, params) => (await sql(statement, params))[0].n;

async function openWindow() {
  await win.open();
  await waitFor('app origin', async () => (await d.url()).startsWith('korvel://localhost/'), 20000);
  await d.exec(`localStorage.setItem('korvel-onboarding-storage', arguments[0]);`, [TOUR_DONE]);
  await d.setRect(1280, 800);
  await at('/');
}

try {
  await openWindow();

  await test('setup: Claude Code enabled and its three sessions imported from the provider page', async () => {
    await at('/provider/claude-code');
    await textShown('Home Directory');
    // From the keyboard: a click may land while the page still moves under it.
    await d.exec(`document.querySelector('[data-tour=enable-toggle] input').focus();`);
    await press(' ');
    await waitFor('enabled', () => d.exec(`return document.querySelector('[data-tour=enable-toggle] input').checked;`));
    // The button waits while the watcher starts.
    await waitFor('Import Past Sessions focusable', () => markFocus('button', 'Import Past Sessions'), 30000);
    await press(ENTER);
    await textShown('Imported 3 sessions', 30000);
  });

  await test('bulk full processing without an AI key says the metrics were made and no summaries, and why; its mode dialog is a real dialog, in both themes', async () => {
    const found = [];
    await withThemes(async (t) => {
      await at('/sessions');
      await textShown('3 sessions found');
      await closeToasts();
      // The mode dialog from the keyboard: named, on Cancel, Tab held, Escape back to its opener.
      expect(await markFocus('button', 'Process All'), 'Process All not focusable');
      await press(ENTER);
      await dialogKeys(`${t} mode dialog`, 'Choose Processing Mode', 'Cancel');
      await d.clickText('button', 'Process All');
      await textShown('No AI key is set: only the core metrics are calculated');
      await settle();
      saveScreen(`processing-mode-no-key-${t}.png`, await windowRect());
      found.push(...(await axeFindings(d, `${t} processing mode dialog`)));
      await d.clickText('[role=dialog] button h4', 'Full Processing (Core + AI)');
      const said = await waitFor(`${t} run summary`, async () =>
        (await toastTexts()).find((x) => x.includes('Core metrics calculated') || x.includes('complete')), 60000);
      expect(said.startsWith('Core metrics calculated for 3 sessions; no AI summaries were made: no AI key is set.'), `summary: ${said}`);
      expect(!(await pageText()).includes('Bulk full processing complete!'), 'a full run claimed without a key');
      expect(await d.exec(`return [...document.querySelectorAll('[aria-live] a')].some((a) => a.textContent.trim() === 'Add a key in Settings');`),
        'the summary offers no way to add a key');
      saveScreen(`bulk-full-no-key-${t}.png`, await windowRect());
      found.push(...(await axeFindings(d, `${t} bulk summary`)));
      expect((await count('SELECT COUNT(*) AS n FROM session_metrics')) === 3, 'metrics not made for the three sessions');
      expect((await count('SELECT COUNT(*) AS n FROM agent_sessions WHERE ai_model_summary IS NOT NULL')) === 0, 'a summary appeared');
    });
    expectNoFindings(found);
  });

  await test('Clear & Rescan says it keeps the ratings and keeps them, in both themes', async () => {
    const found = [];
    await withThemes(async (t) => {
      await at('/sessions');
      await textShown('3 sessions found');
      await closeToasts();
      // A rating through the row's own control (the first time; later runs find it kept).
      if (t === 'light') {
        await d.click(await d.find(`[data-session-id="${ids[0]}"] [data-testid=rating-control] button`));
        await d.click(await d.find('[data-testid=rating-picker] button[aria-label="Thumbs Up"]'));
        await waitFor('rating stored', async () => (await count('SELECT COUNT(*) AS n FROM session_assessments')) === 1);
      }
      expect(await markFocus('button', 'Clear & Rescan'), 'Clear & Rescan not focusable');
      await press(ENTER);
      const g = await waitFor(`${t} clear dialog`, dialogNow, 5000);
      expect(g.name === 'Clear and Rescan All Sessions?' && g.text.includes('Your ratings are kept'), `${t}: ${JSON.stringify(g)}`);
      saveScreen(`clear-rescan-dialog-${t}.png`, await windowRect());
      found.push(...(await axeFindings(d, `${t} clear and rescan dialog`)));
      await d.clickText('[role=dialog] button', 'Clear & Rescan');
      // The clear's count first (shown a few seconds), then the rescan's summary.
      const cleared = await waitFor(`${t} clear count`, async () => (await toastTexts()).find((x) => x.startsWith('Cleared ')), 30000);
      expect(cleared.startsWith('Cleared 3 session metrics and 2 sessions from database; kept 1 rated session with its rating'), cleared);
      await waitFor(`${t} rescan summary`, async () => (await toastTexts()).find((x) => x.startsWith('Clear and rescan complete!')), 90000);
      // The rating is the user's own: still stored, still on its row, its session read again.
      expect((await count('SELECT COUNT(*) AS n FROM session_assessments WHERE session_id = ?', [ids[0]])) === 1, 'the rating was deleted');
      expect((await count('SELECT COUNT(*) AS n FROM agent_sessions')) === 3, 'the rescan did not bring the sessions back');
      await at('/sessions');
      await textShown('3 sessions found');
      // The control draws a kept rating in its colour and is named for it.
      const shown = await d.exec(`const r = document.querySelector('[data-session-id="${ids[0]}"] [data-testid=rating-control] button');
        return r && r.className;`);
      expect(shown && /\bbg-success|badge-success/.test(shown), `the row's rating control: ${shown}`);
      saveScreen(`clear-rescan-kept-rating-${t}.png`, await windowRect());
    });
    expectNoFindings(found);
  });

  await test('an AI address the window will not reach is refused in the field, never "Saved.", in both themes', async () => {
    const found = [];
    await withThemes(async (t) => {
      await at('/settings');
      await d.retype('[data-testid=ai-service-claude] input', unreachableAi);
      const field = await waitFor(`${t} field error`, () => d.exec(`const f = document.querySelector('[data-testid=ai-service-claude]');
        const e = f.querySelector('.text-error');
        return e ? { error: e.textContent, save: f.querySelector('button[type=submit]').disabled, status: f.querySelector('[role=status]').textContent } : null;`), 5000);
      expect(field.error.startsWith('Korvel connects only to https://api.anthropic.com'), JSON.stringify(field));
      expect(field.save && field.status !== 'Saved.', `the address can be saved: ${JSON.stringify(field)}`);
      await d.exec(`document.querySelector('[data-testid=ai-service-claude]').scrollIntoView({ block: 'center' });`);
      saveScreen(`ai-address-refused-${t}.png`, await windowRect());
      found.push(...(await axeFindings(d, `${t} refused AI address`)));
      // Emptied as a person does: all selected, then Backspace.
      await d.exec(`const e = document.querySelector('[data-testid=ai-service-claude] input'); e.focus(); e.select();`);
      await press('\uE003');
      await waitFor(`${t} field emptied`, () => d.exec(`return document.querySelector('[data-testid=ai-service-claude] input').value === '';`), 5000);
    });
    expectNoFindings(found);
  });

  await test('signed in against a server answering 500: the Dashboard says uploads fail and the queue never says complete, in both themes', async () => {
    await signInThroughPage(d, accountBase, openedLines, grace);

    // Full uploads through the provider page; the dialog that starts them opens on Cancel.
    await at('/provider/claude-code');
    await textShown('Synchronization');
    await d.clickText('label', 'Transcript & Metrics');
    const g = await waitFor('sync dialog', dialogNow, 5000);
    expect(g.name === 'Enable Full Synchronization?', JSON.stringify(g));
    await focusOn('sync dialog opened', 'Cancel <BUTTON in dialog>');
    // A second Space lands on Cancel, not on Enable.
    await press(' ');
    await dialogGone('closed by Space on Cancel');
    expect(server.uploads === 0, `${server.uploads} uploads started by a second key press`);
    await d.clickText('label', 'Transcript & Metrics');
    await waitFor('sync dialog again', dialogNow, 5000);
    await d.clickText('[role=dialog] button', 'Enable');
    await dialogGone('enabled');

    // Every upload fails (three tries each); the queue never calls that complete.
    await at('/upload-queue');
    await textShown('Queue Items');
    const seen = new Set();
    await waitFor('three failed uploads', async () => {
      const text = await pageText();
      if (text.includes('All uploads are complete')) seen.add(text.slice(0, 400));
      return (await d.exec(`return (document.querySelector('[data-testid=count-failed]') || {}).textContent;`)) === '3';
      // A server answering 5xx is tried again after 15 s, 30 s, 1 min and 2 min before an upload fails.
    }, 330000, 500);
    expect(seen.size === 0, `"All uploads are complete" while uploads failed: ${[...seen][0]}`);
    expect(server.uploads >= 3, `the server saw ${server.uploads} requests`);

    const found = [];
    await withThemes(async (t) => {
      await at('/');
      const state = await waitFor(`${t} sync state`, () => d.exec(`const s = document.querySelector('[data-tour=sync-status-card]'); return s && s.innerText;`), 5000);
      // Failed for a server error, they go again once it answers: the line says so.
      await waitFor(`${t} failing said`, async () => (await d.exec(`return document.querySelector('[data-tour=sync-status-card]').innerText;`)).includes('The server answers with errors; retrying'), 10000)
        .catch(() => { throw new Error(`${t}: the Dashboard says ${JSON.stringify(state)}`); });
      const now = await d.exec(`return document.querySelector('[data-tour=sync-status-card]').innerText;`);
      expect(!now.includes('Connected') && now.includes('Last error: The server had an error'), now);
      saveScreen(`dashboard-uploads-failing-${t}.png`, await windowRect());
      found.push(...(await axeFindings(d, `${t} dashboard with failing uploads`)));
    });
    expectNoFindings(found);
  });

  await test('Remove from queue and Clear All Failed name the session by project and time and say it stays; a restart keeps them out of the queue, in both themes', async () => {
    const found = [];
    const rowsNamed = () => d.exec(`return [...document.querySelectorAll('[data-testid=queue-item-session]')].map((r) => r.innerText.trim());`);
    await withThemes(async (t) => {
      // Light removes one session, dark clears the two left; each round opens both dialogs.
      const light = t === 'light';
      await at('/upload-queue');
      await textShown('Queue Items');
      await waitFor(`${t} rows`, async () => (await rowsNamed()).length === (light ? 3 : 2), 10000);
      await d.exec(`document.querySelectorAll('[data-e2e-opener]').forEach((e) => e.removeAttribute('data-e2e-opener'));
        document.querySelector('[data-testid=queue-item] button[aria-label="Remove from queue"]').setAttribute('data-e2e-opener', '1');`);
      await d.click(await d.find('[data-e2e-opener]'));
      let g = await waitFor(`${t} remove dialog`, dialogNow, 5000);
      expect(g.name === 'Remove from Queue?', JSON.stringify(g));
      expect(g.text.includes('This takes the session of alpha, started ') && g.text.includes('The session stays in Korvel with its metrics and ratings'), g.text);
      expect(!g.text.includes('.jsonl') && !ids.some((id) => g.text.includes(id.slice(0, 8))) && !g.text.includes('deletes'), g.text);
      await focusOn(`${t} remove dialog opened`, 'Cancel <BUTTON in dialog>');
      saveScreen(`queue-remove-dialog-${t}.png`, await windowRect());
      found.push(...(await axeFindings(d, `${t} remove from queue dialog`)));
      if (light) {
        // From the keyboard: back from Cancel to Remove, then Enter.
        await press([SHIFT, TAB]);
        await focusOn('remove dialog confirm', 'Remove <BUTTON in dialog>');
        await press(ENTER);
        await dialogGone('removed');
        await waitFor('two rows', async () => (await rowsNamed()).length === 2, 10000);
      } else {
        await press(ESC);
        await dialogGone(`${t} remove dialog closed`);
      }
      await d.clickText('button', 'Clear All Failed');
      g = await waitFor(`${t} clear dialog`, dialogNow, 5000);
      expect(g.name === 'Clear All Failed?' && g.text.includes('The sessions stay in Korvel with their metrics and ratings') && !g.text.includes('deletes'), JSON.stringify(g));
      saveScreen(`queue-clear-failed-dialog-${t}.png`, await windowRect());
      found.push(...(await axeFindings(d, `${t} clear all failed dialog`)));
      if (light) {
        await press(ESC);
        await dialogGone(`${t} clear dialog closed`);
      } else {
        await press([SHIFT, TAB]);
        await focusOn('clear dialog confirm', 'Clear All Failed <BUTTON in dialog>');
        await press(ENTER);
        await dialogGone('cleared');
        await textShown('No items in queue');
        await textShown('All uploads are complete');
      }
    });
    // Still in Korvel.
    await at('/sessions');
    await textShown('3 sessions found');

    // A session written while the window is closed; the restart's catch-up finds it
    // and passes the three left in the folder as they were.
    const uploadsBefore = server.uploads;
    await win.close();
    writeSession('beta', laterId, Date.now() - dayMs);
    await openWindow();
    await at('/sessions');
    await textShown('4 sessions found', 60000);
    await at('/upload-queue');
    await textShown('Queue Items');
    // The new one is queued (and fails against this server); the removed three stay out.
    await waitFor('the new session listed', async () => (await rowsNamed()).some((r) => r.startsWith('beta')), 30000);
    const rows = await rowsNamed();
    expect(rows.length === 1 && rows[0].startsWith('beta'), `queue after the restart: ${JSON.stringify(rows)}`);
    expect((await count('SELECT COUNT(*) AS n FROM agent_sessions WHERE session_id IN (?, ?, ?) AND synced_to_server = 2', ids)) === 3,
      'the removed sessions are back in the queue');
    saveScreen('queue-after-restart-light.png', await windowRect());
    await waitFor('the new session tried against the server', () => server.uploads > uploadsBefore, 60000)
      .catch(() => { throw new Error('the new session was not uploaded at all'); });
    expectNoFindings(found);
  });
} catch (e) {
  fail('window texts', e);
} finally {
  await win.quit().catch(() => {});
  account.close();
}
finish();
