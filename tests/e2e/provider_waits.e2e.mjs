// A provider switched on in its page while its tool is not installed yet:
// the page's own toggle starts a watcher that waits for the tool's folder,
// the page says so, and once the tool makes its folder and writes its first
// session, that session is recorded and the "not installed" note and the
// disabled import go. Driven through WebKitWebDriver, in both themes.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Driver, POST, THEMES, TOUR_DONE, expect, freePort, makeRunner, saveScreenTo, waitFor } from './harness.mjs';

const binary = process.argv[2];
if (!binary || !fs.existsSync(binary)) {
  console.error('usage: provider_waits.e2e.mjs <korvel-desktop>');
  process.exit(2);
}
const driverBin = process.env.KORVEL_WEBDRIVER || 'WebKitWebDriver';
const artifacts = process.env.KORVEL_E2E_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-e2e-out-'));
fs.mkdirSync(artifacts, { recursive: true });
for (const f of fs.readdirSync(artifacts)) if (f.startsWith('provider-waits-')) fs.rmSync(path.join(artifacts, f), { force: true });

const saveScreen = (name, crop) => saveScreenTo(artifacts, name, crop);

// --- a private home without any tool installed ------------------------------
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-e2e-home-'));
const work = path.join(home, 'work', 'proj');
fs.mkdirSync(work, { recursive: true });
const providerFile = (id) => path.join(home, '.korvel', 'providers', `${id}.json`);
const readJson = (f) => (fs.existsSync(f) ? JSON.parse(fs.readFileSync(f, 'utf8')) : null);

// Each tool's first session, written as the tool does once installed: its
// home made with the folders below it, then the session file.
const line = (o) => JSON.stringify(o) + '\n';
const TOOLS = [
  {
    id: 'claude-code',
    name: 'Claude Code',
    home: '.claude',
    install() {
      const id = '5d3c2a10-0000-4000-8000-0000000000e1';
      const dir = path.join(home, '.claude', 'projects', '-work-proj');
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(
        path.join(dir, `${id}.jsonl`),
        line({ type: 'user', sessionId: id, cwd: work, timestamp: '2025-03-09T10:00:00.000Z', message: { role: 'user', content: 'hello' } }) +
          line({ type: 'assistant', sessionId: id, cwd: work, timestamp: '2025-03-09T10:05:00.000Z', message: { role: 'assistant', content: 'hi' } }),
      );
    },
  },
  {
    id: 'codex',
    name: 'OpenAI Codex',
    home: '.codex',
    install() {
      const id = '0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4ae1';
      const dir = path.join(home, '.codex', 'sessions', '2025', '03', '09');
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(
        path.join(dir, `rollout-2025-03-09T11-00-00-${id}.jsonl`),
        line({ timestamp: '2025-03-09T11:00:00.000Z', type: 'session_meta', payload: { id, timestamp: '2025-03-09T11:00:00.000Z', cwd: work, originator: 'codex_cli_rs' } }) +
          line({ timestamp: '2025-03-09T11:20:00.000Z', type: 'response_item', payload: { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'fix it' }] } }),
      );
    },
  },
];

const port = await freePort();
const driverProc = spawn(driverBin, [`--port=${port}`], {
  env: {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    KORVEL_AUTOMATION: '1',
    NO_COLOR: '1',
  },
  stdio: ['ignore', 'inherit', 'inherit'],
});
const d = new Driver(`http://127.0.0.1:${port}`);

const { test, fail, finish } = makeRunner(artifacts);

async function recorded(provider) {
  const r = await d.execAsync(POST, ['execute_sql', { sql: 'SELECT COUNT(*) AS n FROM agent_sessions WHERE provider = ?', params: [provider] }]);
  if (!r.ok) throw new Error(`execute_sql: ${r.error}`);
  return r.value[0].n;
}
const appReady = () => d.exec(`return !document.getElementById('loading-screen') && !!document.getElementById('app-root');`);
const pageText = () => d.exec('return document.body.innerText;');
const textShown = (t, ms) => waitFor(`"${t}"`, async () => (await pageText()).includes(t), ms);
const windowRect = () => d.exec('return { x: window.screenX, y: window.screenY, w: window.outerWidth, h: window.outerHeight };');
const watcherState = () => d.exec(`const e = document.querySelector('[data-testid=watcher-state]'); return e ? e.textContent : null;`);
const importDisabled = () =>
  d.exec(`const b = [...document.querySelectorAll('[data-testid=history-import] button')]
    .find((e) => e.textContent.includes('Import Past Sessions')); return b ? b.disabled : null;`);

let started = false;
try {
  await waitFor('WebKitWebDriver', async () => (await fetch(`http://127.0.0.1:${port}/status`)).ok, 20000);
  await d.start(path.resolve(binary));
  started = true;
  await waitFor('app origin', async () => (await d.url()).startsWith('korvel://localhost/'));
  await d.setRect(1280, 900);

  for (const [i, theme] of THEMES.entries()) {
    const tool = TOOLS[i];
    const short = theme.replace('korvel-', '');
    await test(`${short}: ${tool.name} switched on before it is installed waits for ${tool.home}, then records its first session`, async () => {
      await d.exec(`localStorage.setItem('theme', arguments[0]); localStorage.setItem('korvel-onboarding-storage', arguments[1]);`, [theme, TOUR_DONE]);
      await d.go(`korvel://localhost/provider/${tool.id}`);
      await waitFor('app shown', appReady);
      await textShown('Provider Not Installed');
      expect((await watcherState()) === 'Not watching', `before: ${await watcherState()}`);

      // The page's own toggle, once the settings are read.
      await waitFor('the toggle usable', () => d.exec(`const e = document.querySelector('[data-tour=enable-toggle] input'); return !!e && !e.disabled;`));
      await d.click(await d.find('[data-tour=enable-toggle] input'));
      await waitFor('saved enabled', () => readJson(providerFile(tool.id))?.enabled === true);
      // Shown in the home's own words, as the field and the tips say it.
      const waiting = `Waiting for ~/${tool.home}: recording starts when ${tool.name} creates it`;
      await waitFor(`"${waiting}"`, async () => (await watcherState()) === waiting, 15000).catch(async (e) => {
        throw new Error(`${e.message}; shown: "${await watcherState()}"`);
      });
      const text = await pageText();
      expect(!text.includes('Cannot start watcher'), 'the page still says the watcher cannot start');
      expect((await importDisabled()) === true, 'import offered before the tool is there');
      saveScreen(`provider-waits-${tool.id}-waiting-${short}.png`, await windowRect());

      // The tool arrives and writes its first session.
      tool.install();
      await waitFor('the first session recorded', async () => (await recorded(tool.id)) === 1, 20000);
      await waitFor('"Watching files"', async () => (await watcherState()) === 'Watching files', 15000).catch(async (e) => {
        throw new Error(`${e.message}; shown: "${await watcherState()}"`);
      });
      await waitFor('the not-installed note gone', async () => !(await pageText()).includes('Provider Not Installed'), 15000);
      await waitFor('import offered', async () => (await importDisabled()) === false, 15000);
      expect(!(await pageText()).includes(`The directory ${path.join('~', tool.home)} does not exist`), 'the missing-folder text stayed');
      saveScreen(`provider-waits-${tool.id}-recording-${short}.png`, await windowRect());
    });
  }
} catch (e) {
  fail('session', e);
} finally {
  if (started) await d.stop();
  driverProc.kill('SIGTERM');
  fs.rmSync(home, { recursive: true, force: true });
}

finish();
