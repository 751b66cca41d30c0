// The agent inspector in chromium against the fake backend: the Computer tab (logs in 150 ms
// batches, the shell socket with its size sequence and reconnect schedule, the desktop URL
// refresh and dialog), the runtime reset and dropped launch keys, the soul draft across an
// account change, pasting a skill, and the wired pieces: the scheduled jobs under Sessions, the
// agent's access in Details and its files screen. Timers run on the page clock.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { serveComputer } from '../../../../tests/support/fake_product/computer.mjs';
import { serveAcpAgent } from '../../../../tests/support/fake_acp_agent.mjs';
import { serveDiscovery } from '../../../../tests/support/fake_product/sessions.mjs';
import { browserSuite, openPage, serveEvents, signedIn, accountMenu } from './support.mjs';

const suite = browserSuite();
const { artifacts, fakes } = suite;

/** A fake with one agent `a1`; `agent` may be changed by the test, GET and PATCH see it. */
async function backend(fields) {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  const agent = { id: 'a1', name: 'Alpha', runtime: 'opencode', state: 'RUNNING', stopped_at: '2025-12-31T00:00:00Z', ...fields };
  const patches = [];
  fake.answer('/agents/deployments', { handle: () => ({ body: [{ ...agent }] }) });
  fake.answer('/agents/deployments/a1', {
    handle(request) {
      if (request.method === 'PATCH') {
        const body = JSON.parse(request.body.toString());
        patches.push(body);
        if (body.launch_config) agent.launch_config = body.launch_config;
        return { body: { ...agent, ...(agent.warnings ? { warnings: agent.warnings } : {}) } };
      }
      return { body: { ...agent } };
    },
  });
  fake.answer('/agents/sessions', { body: { items: [], has_more: false } });
  serveEvents(fake);
  const computer = serveComputer(fake, 'a1');
  return { fake, agent, patches, computer };
}

async function inspect(fake, options = {}) {
  const opened = await openPage(suite.browser, fake.origin, { storage: signedIn(fake), ...options });
  const { page } = opened;
  // The routines base is the backend's, not a page: the Sessions tab reads it on opening.
  await page.route(`${fake.origin}/routines**`, (route) => route.continue());
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.getByRole('button', { name: 'Toggle details' }).click();
  await page.getByTestId('inspector').waitFor();
  return opened;
}

/** Moves the page clock a frame at a time until `check` holds. */
async function runUntil(page, check, stepMs = 20, limit = 500) {
  for (let i = 0; i < limit; i++) {
    if (await check()) return;
    await page.clock.runFor(stepMs);
  }
  assert.fail('the page never reached the awaited state');
}

const waitFor = async (check, ms = 20_000) => {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) assert.fail('timed out');
    await new Promise((r) => setTimeout(r, 20));
  }
};

test('logs arrive in 150 ms batches, JSON log lines join them, an error event fails the stream; Copy all copies the lines', async () => {
  const { fake, computer } = await backend({ state: 'STOPPED' });
  const { page, context } = await inspect(fake, { clock: true });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: fake.origin });
  await page.getByRole('tab', { name: 'Computer' }).click();
  const socket = await fake.waitForSocket('/ws/logs/a1');
  assert.equal(socket.query.token, 'logs-token');
  assert.equal(socket.query.container, 'reef');
  assert.equal(socket.query.tail_lines, '100');
  const view = page.getByTestId('log-view');
  await view.and(page.locator('[data-phase=connected]')).waitFor();
  assert.equal(await page.getByTestId('log-phase').textContent(), 'Live');

  const count = () => page.getByTestId('log-lines').getAttribute('data-count');
  computer.logs.push('first line');
  computer.logs.event({ event: 'log', log: 'second line' });
  computer.logs.event({ event: 'status', ignored: true });
  computer.logs.push('x'.repeat(5000));
  // The lines are in the page but wait for the batch timer.
  await page.waitForTimeout(300);
  assert.equal(await count(), '0');
  await page.clock.runFor(149);
  assert.equal(await count(), '0');
  await page.clock.runFor(1);
  // On a slow machine a line may arrive after the first batch; it then waits for the next one.
  await runUntil(page, async () => (await count()) === '3');
  const text = await page.getByTestId('log-lines').textContent();
  assert.deepEqual(text.split('\n').map((l) => l.length), [10, 11, 4096, 0]);

  await page.getByRole('button', { name: 'Copy all' }).click();
  await page.getByTestId('log-copy').getByText('Copied').waitFor();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, `first line\nsecond line\n${'x'.repeat(4096)}`);

  computer.logs.event({ event: 'error', detail: 'container exited' });
  await view.and(page.locator('[data-phase=error]')).waitFor();
  assert.equal(await page.getByTestId('log-phase').textContent(), 'Failed');
  assert.equal(await page.getByTestId('log-error').textContent(), 'container exited');
  await page.screenshot({ path: `${artifacts}/frontend_inspector_logs.png` });
  await context.close();
});

test('shell: keystrokes reach the socket, every fit sends its size, 1011 reconnects after 1 s then 2 s, 1008 ends', async () => {
  const { fake, computer } = await backend({ state: 'RUNNING' });
  const { page, context } = await inspect(fake, { clock: true });
  await page.getByRole('tab', { name: 'Computer' }).click();
  const first = await fake.waitForSocket('/ws/shell/a1');
  assert.equal(first.query.token, 'shell-token');
  assert.equal(first.query.shell, '/bin/bash');
  const sizes = (record) => record.received.filter((m) => typeof m === 'string' && /^\x1b\[8;\d+;\d+t$/.test(m));
  await waitFor(async () => sizes(first).length === 1);
  const [, rows, cols] = /^\x1b\[8;(\d+);(\d+)t$/.exec(sizes(first)[0]).map(Number);
  assert.ok(rows > 0 && cols > 0);

  // Output in byte frames shows in the terminal; keystrokes go back as text.
  first.ws.send(Buffer.from('hello from the agent\r\n'), { binary: true });
  await runUntil(page, async () => (await page.getByTestId('terminal').textContent()).includes('hello from the agent'));
  await page.getByTestId('terminal').click();
  await page.keyboard.type('ls');
  await page.keyboard.press('Enter');
  await waitFor(async () => first.received.filter((m) => !sizes(first).includes(m)).join('') === 'ls\r');

  // A narrower window refits the terminal and sends the new size.
  await page.getByTestId('terminal').evaluate((el) => { el.style.width = `${el.clientWidth - 120}px`; });
  await runUntil(page, async () => sizes(first).length === 2);
  const [, rows2, cols2] = /^\x1b\[8;(\d+);(\d+)t$/.exec(sizes(first)[1]).map(Number);
  assert.equal(rows2, rows);
  assert.ok(cols2 < cols, `${cols2} < ${cols}`);

  // 1011: the next attempt after 1 s; its upgrade is refused, so the one after waits 2 s more.
  const tokens = () => fake.requestsTo('/agents/deployments/a1/shell/token').length;
  const upgrades = () => fake.sockets.filter((s) => s.path === '/ws/shell/a1').length;
  assert.equal(tokens(), 1);
  computer.shell.refuse(503);
  first.ws.close(1011, 'runner restarted');
  await page.getByTestId('shell-notice').getByText('Shell disconnected (1011): runner restarted').waitFor();
  await page.clock.runFor(990);
  await page.waitForTimeout(200);
  assert.equal(tokens(), 1);
  await page.clock.runFor(10);
  await fake.waitForSocket('/ws/shell/a1', 1);
  await page.getByTestId('shell-notice').getByText('Shell disconnected (1006)').waitFor();
  computer.shell.accept();
  await page.clock.runFor(1990);
  await page.waitForTimeout(200);
  assert.equal(upgrades(), 2);
  assert.equal(tokens(), 2);
  await page.clock.runFor(10);
  const third = await fake.waitForSocket('/ws/shell/a1', 2);
  await page.locator('[data-testid=shell][data-status=connected]').waitFor();
  await page.screenshot({ path: `${artifacts}/frontend_inspector_shell.png` });

  // 1008 ends the session: no reconnect however long the page waits.
  third.ws.close(1008, 'policy');
  await page.getByTestId('shell-notice').getByText('Shell disconnected (1008): policy').waitFor();
  await page.clock.runFor(30_000);
  await page.waitForTimeout(200);
  assert.equal(upgrades(), 3);
  await page.locator('[data-testid=shell][data-status=ended]').waitFor();
  await context.close();
});

test('desktop: the URL is fetched again 60 s before it expires; the dialog traps focus and Escape returns it to the opener', async () => {
  const { fake, computer } = await backend({ state: 'RUNNING', launch_config: { env: { VRELL_DESKTOP_ENABLED: '1' } } });
  fake.answer('/agents/deployments', { handle: () => ({ body: [{ id: 'a1', name: 'Alpha', runtime: 'opencode', state: 'RUNNING', routes: { desktop: computer.desktop.route }, launch_config: { env: { VRELL_DESKTOP_ENABLED: '1' } } }] }) });
  // The page clock starts at 00:00:01; the first URL expires five minutes later.
  computer.desktop.tokens.push({ token: 'desk-1', expires_at: '2026-01-01T00:05:01Z', width: 1600, height: 900 }, { token: 'desk-2', expires_at: '2026-01-01T00:10:01Z' });
  // The page gets the file API in its URL; asking for a fresh file token over window messages
  // answers its frame alone.
  fake.answerOnce('/agents/deployments/a1/files/token', { body: { url: 'https://files.example/_reef/', token: 'ft-1', expires_at: '2026-01-01T00:30:00Z' } });
  fake.answer('/agents/deployments/a1/files/token', { body: { url: 'https://files.example/_reef', token: 'ft-2', expires_at: '2026-01-01T01:00:00Z' } });
  const { page, context } = await inspect(fake, { clock: true });
  await page.getByRole('tab', { name: 'Computer' }).click();
  const preview = page.locator('[data-testid=desktop-preview][data-phase=ready]');
  await preview.waitFor();
  const first = new URL(await preview.getAttribute('data-url'));
  assert.match(`${first.origin}${first.pathname}`, /^http:\/\/localhost:\d+\/desktop\/vrell-desktop\.html$/);
  assert.deepEqual(Object.fromEntries(first.searchParams), {
    token: 'desk-1', scale: 'true', rh: 'https://files.example/_reef', ft: 'ft-1', fte: String(Date.parse('2026-01-01T00:30:00Z') / 1000),
  });
  await page.frameLocator('iframe[title="Alpha desktop preview"]').getByText('file token ft-2').waitFor();
  // The agent's page keeps its own origin and scripts, and nothing more.
  assert.equal(await page.locator('iframe[title="Alpha desktop preview"]').getAttribute('sandbox'), 'allow-scripts allow-same-origin');
  // "Connecting desktop..." gives way once the frame's page has loaded.
  await preview.getByTestId('desktop-status').getByText('Connected', { exact: true }).waitFor();
  // A page in another frame asking the same gets nothing.
  const reads = fake.requestsTo('/agents/deployments/a1/files/token').length;
  await page.evaluate(() => window.postMessage({ type: 'vrell-desktop:ft-refresh' }, '*'));
  await page.waitForTimeout(300);
  assert.equal(fake.requestsTo('/agents/deployments/a1/files/token').length, reads);
  const tokenReads = () => fake.requestsTo('/agents/deployments/a1/token').length;
  assert.equal(tokenReads(), 1);
  await page.clock.runFor(239_000);
  await page.waitForTimeout(200);
  assert.equal(tokenReads(), 1);
  await page.clock.runFor(1_000);
  await waitFor(async () => /token=desk-2/.test(await preview.getAttribute('data-url')));
  assert.equal(tokenReads(), 2);

  const opener = page.getByRole('button', { name: 'Open Alpha desktop' });
  await opener.click();
  const dialog = page.getByTestId('desktop-dialog');
  await dialog.waitFor();
  assert.equal(await dialog.locator('iframe').getAttribute('sandbox'), 'allow-scripts allow-same-origin');
  await page.screenshot({ path: `${artifacts}/frontend_inspector_desktop.png` });
  const inDialog = () => page.evaluate(() => Boolean(document.activeElement?.closest('[data-testid=desktop-dialog]')));
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press('Tab');
    assert.ok(await inDialog(), `focus left the dialog after ${i + 1} Tab presses`);
  }
  await page.keyboard.press('Shift+Tab');
  assert.ok(await inDialog());
  // Under control the frame takes pointer and keyboard input.
  await dialog.getByRole('button', { name: 'Take control' }).click();
  await dialog.getByText('You are controlling this desktop. Release control to stop.').waitFor();
  assert.equal(await dialog.locator('iframe').evaluate((f) => getComputedStyle(f).pointerEvents), 'auto');
  assert.equal(await page.evaluate(() => document.getElementById('root').inert), true);
  await dialog.getByRole('button', { name: 'Release control' }).focus();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Open Alpha desktop');
  assert.equal(await page.evaluate(() => document.getElementById('root').inert), false);
  await context.close();
});

test('runtime reset of an openclaw agent: one PATCH, the allowed-origin env, the five state paths, and the dropped keys', async () => {
  const { fake, patches, computer, agent } = await backend({
    runtime: 'openclaw_acp', state: 'STOPPED', launch_config: { image: 'custom/claw:1', env: { A: '1' }, bogus: true },
  });
  agent.warnings = [{ code: 'unsupported_launch_config_keys_dropped', dropped_keys: ['bogus', 'legacy_mounts'] }];
  fake.answer('/agents/deployments/a1/secrets', { body: [] });
  const envWrites = [];
  fake.answer('/agents/deployments/a1/env/OPENCLAW_CONTROL_UI_ALLOWED_ORIGIN', {
    handle: (request) => {
      envWrites.push({ method: request.method, body: JSON.parse(request.body.toString()) });
      return { body: {} };
    },
  });
  const { page, context } = await inspect(fake);
  await page.getByRole('button', { name: 'Agent settings' }).click();
  await page.getByRole('button', { name: /^Advanced settings/ }).click();
  await page.getByRole('button', { name: 'Change runtime' }).click();
  const dialog = page.getByTestId('change-runtime');
  await waitFor(async () => (await dialog.getByLabel('Image').inputValue().catch(() => '')) === 'custom/claw:1');
  await dialog.getByText("Restore this runtime's default image, routes, and browser access (any origin). Requires the agent stopped.").waitFor();
  agent.launch_config = {};
  await dialog.getByRole('button', { name: 'Reset' }).click();
  await dialog.getByTestId('runtime-note').getByText('Saved — ignored unknown launch settings: bogus, legacy_mounts').waitFor();
  assert.deepEqual(patches, [{ runtime: 'openclaw_acp', reset_image: true, launch_config: {} }]);
  assert.deepEqual(envWrites, [{ method: 'PATCH', body: { value: '*' } }]);
  assert.deepEqual(computer.deleted, [
    '.openclaw/openclaw.json', '.openclaw/state/openclaw.sqlite', '.openclaw/state/openclaw.sqlite-wal',
    '.openclaw/state/openclaw.sqlite-shm', '.openclaw/devices',
  ]);
  // The devices folder goes with what it holds.
  assert.ok(fake.requestsTo('/agents/deployments/a1/files/delete').map((r) => JSON.parse(r.body.toString())).every((d) => d.recursive === true));
  // The fields reload from the returned agent.
  assert.equal(await dialog.getByLabel('Image').inputValue(), '');

  // Applying a change whose keys the backend drops keeps the dialog open with the same text.
  await dialog.getByLabel('Image').fill('custom/claw:2');
  await dialog.getByRole('button', { name: 'Apply' }).click();
  await waitFor(async () => patches.length === 2);
  await dialog.getByTestId('runtime-note').getByText('Saved — ignored unknown launch settings: bogus, legacy_mounts').waitFor();
  assert.deepEqual(patches[1], { launch_config: { image: 'custom/claw:2', secrets: {} } });
  await page.screenshot({ path: `${artifacts}/frontend_inspector_runtime.png` });

  // Repeated env keys are refused before anything is sent.
  await dialog.getByRole('button', { name: 'Add env' }).click();
  await dialog.getByRole('button', { name: 'Add env' }).click();
  await dialog.getByLabel('Env key 1').fill('DUP');
  await dialog.getByLabel('Env key 2').fill('DUP');
  await dialog.getByRole('button', { name: 'Apply' }).click();
  await dialog.getByTestId('runtime-error').getByText('Duplicate key: DUP').waitFor();
  assert.equal(patches.length, 2);
  await context.close();
});

test('a soul draft that lands after signing in to another account is dropped; + Paste a skill writes skills/{name}/SKILL.md', async () => {
  const { fake, computer } = await backend({ state: 'STOPPED', meta: { soul: 'Be brief.\nCite sources.\nThird line.' } });
  computer.files.set('skills/research/SKILL.md', Buffer.from('# research'));
  fake.answer('/routines', { body: { routines: [{ id: 'r1', agent_id: 'a1', prompt: 'Summarise the inbox', name: 'Inbox', cron: '30 8 * * 1-5', enabled: true }] } });
  fake.answer('/agents/deployments/a1/secrets', { body: [{ key: 'GH_TOKEN' }] });
  fake.answer('/agents/rooms', { body: { items: [
    { id: 'r1', title: 'Launch', status: 'active' }, { id: 'r2', title: '', status: 'active' }, { id: 'r3', title: 'Broken', status: 'active' },
    { id: 'r4', title: 'Elsewhere', status: 'active' }, { id: 'r5', title: 'Old', status: 'archived' },
  ], next_cursor: null } });
  fake.answer('/agents/users/profile', { body: { id: 'u1', display_name: 'Ada Lovelace' } });
  fake.answer('/workspaces', { body: { items: [
    { id: 'w1', display_name: 'Research', description: 'Papers', slug: 'research' }, { id: 'w2', name: '', slug: 'docs-team' }, { id: 'w3', name: 'Private' },
  ] } });
  fake.answer('/workspaces/w1/grants', { body: { items: [{ id: 'g1', subject_type: 'agent', subject_id: 'a1', role: 'viewer' }] } });
  fake.answer('/workspaces/w2/grants', { body: [{ id: 'g2', agent_id: 'a1', role: 'contributor' }] });
  fake.answer('/workspaces/w3/grants', { body: [{ id: 'g3', subject_type: 'agent', subject_id: 'a2' }] });
  fake.answer('/workspaces/w1/files', { body: { items: ['a.md', 'b.md', 'c.md', 'd.md', 'e.md', 'f.md'].map((path) => ({ path })) } });
  fake.answer('/workspaces/w2/files', { body: { items: [] } });
  const member = (agentId) => ({ body: [{ room_id: 'r', session_id: 's', agents: [{ agent_id: agentId, name: 'x' }] }] });
  fake.answer('/agents/rooms/r1/sessions', member('a1'));
  fake.answer('/agents/rooms/r2/sessions', member('a1'));
  fake.answer('/agents/rooms/r3/sessions', { status: 500, body: { detail: 'down' } });
  fake.answer('/agents/rooms/r4/sessions', member('a2'));
  fake.answer('/agents/rooms/r5/sessions', member('a1'));
  const drafts = [];
  fake.answer('/v1/chat/completions', {
    handle: (request) => {
      drafts.push(JSON.parse(request.body.toString()));
      return { body: { choices: [{ message: { content: JSON.stringify({ soul: `Draft ${drafts.length}` }) } }] } };
    },
  });
  let release;
  const { page, context } = await inspect(fake);
  // The inference call lives on the API root, beside the app's own pages.
  await page.route(`${fake.origin}/v1/**`, (route) => route.continue());
  // Sessions ends with the agent's scheduled jobs, read for this agent.
  await page.getByTestId('inspector-sessions').getByTestId('routine-list').getByText('Inbox', { exact: true }).waitFor();
  assert.equal(new URL(fake.requests.find((r) => r.path === '/routines').url, fake.origin).searchParams.get('agent_id'), 'a1');
  await page.getByRole('tab', { name: 'Details' }).click();
  await page.getByTestId('soul-card').getByText('Be brief.\nCite sources.').waitFor();
  await page.getByTestId('owner').getByText('Ada Lovelace Owner').waitFor();
  // What it can access: the agent's GitHub token among its connections.
  await page.getByRole('region', { name: 'What it can access' }).getByTestId('github-pat').getByText('Agent secret · Configured').waitFor();
  // Rooms: those whose members include the agent; a room that fails to load is left out.
  await page.getByTestId('agent-rooms').getByRole('listitem').nth(1).waitFor();
  assert.deepEqual(await page.getByTestId('agent-rooms').getByRole('listitem').allTextContents(), ['Launch', 'Untitled room']);

  // Shared workspaces: those granting the agent, then their first five files.
  const knowledge = page.getByTestId('shared-knowledge');
  await knowledge.getByText('6 shared items · 1 workspace').waitFor();
  assert.deepEqual(await knowledge.locator('li > strong').allTextContents(), ['Research', 'docs-team']);
  assert.deepEqual(await knowledge.getByRole('list', { name: 'Research' }).getByRole('button').allTextContents(), ['a.md', 'b.md', 'c.md', 'd.md', 'e.md']);

  // Skills: the names are checked, the file is written, the list is read again.
  const skills = page.getByTestId('skills');
  await skills.getByText('research').waitFor();
  await skills.getByRole('button', { name: '+ Paste a skill' }).click();
  const paste = page.getByRole('dialog', { name: 'Paste a skill' });
  await paste.getByText("Writes skills/<name>/SKILL.md in Alpha's workspace.").waitFor();
  await paste.getByLabel('Skill name').fill(' --!! ');
  await paste.getByRole('button', { name: 'Save skill' }).click();
  await paste.getByRole('alert').getByText('Give the skill a name first.').waitFor();
  await paste.getByLabel('Skill name').fill('  My Skill: Web_Search! ');
  await paste.getByLabel('SKILL.md').fill('   \n ');
  await paste.getByRole('button', { name: 'Save skill' }).click();
  await paste.getByRole('alert').getByText('Paste the SKILL.md content first.').waitFor();
  await paste.getByLabel('SKILL.md').fill('# Web search\nUse the browser — carefully.');
  const listed = fake.requestsTo('/agents/deployments/a1/files/list').length;
  await paste.getByRole('button', { name: 'Save skill' }).click();
  await skills.getByText('my-skill-web-search').waitFor();
  assert.equal(computer.files.get('skills/my-skill-web-search/SKILL.md').toString('utf8'), '# Web search\nUse the browser — carefully.');
  assert.equal(fake.requestsTo('/agents/deployments/a1/files/list').length, listed + 1);
  // One file grant serves the listing and the write.
  assert.equal(fake.requestsTo('/agents/deployments/a1/files/token').length, 1);

  // "Agent files" opens the file browser on the same files; Back returns to Details.
  await page.getByRole('button', { name: /^Agent files/ }).click();
  const browserPane = page.locator('[data-screen=files]').getByTestId('file-browser');
  await browserPane.locator('[data-testid=file-list] li[data-path=skills]').getByRole('button', { name: 'skills/', exact: true }).click();
  await browserPane.locator('[data-testid=file-list] li[data-path="skills/my-skill-web-search"]').waitFor();
  await page.getByRole('button', { name: 'Back to Details' }).click();

  // A shared workspace file opens its document on the knowledge screen; closing it returns to Details.
  fake.answer('/workspaces/w1/files/b.md', { body: { title: 'Bee notes', language: 'en', content: '# Bees\nThey hum.' } });
  await knowledge.getByRole('button', { name: 'b.md' }).click();
  const doc = page.getByTestId('inspector').getByTestId('document-preview');
  await doc.getByRole('heading', { name: 'Bee notes' }).waitFor();
  await doc.getByText('They hum.').waitFor();
  await doc.getByRole('button', { name: 'Close document preview' }).click();
  await knowledge.waitFor();

  // Soul editor: a draft fills the text area.
  await page.getByTestId('soul-card').click();
  const editor = page.getByTestId('soul-editor');
  await editor.getByRole('button', { name: 'Edit instructions' }).click();
  await editor.getByRole('button', { name: 'Generate with AI' }).click();
  await waitFor(async () => (await editor.getByLabel('Instructions').inputValue()) === 'Draft 1');
  const request = drafts[0];
  assert.equal(request.model, 'default-anthropic');
  assert.equal(request.response_format.json_schema.name, 'soul_draft');
  assert.match(request.messages[1].content, /"name":"Alpha"/);

  // The next draft is held; meanwhile another account signs in. Its answer is dropped.
  const gate = new Promise((resolve) => { release = resolve; });
  fake.answerOnce('/v1/chat/completions', { gate, body: { choices: [{ message: { content: '{"soul":"Other account draft"}' } }] } });
  await editor.getByRole('button', { name: 'Generate with AI' }).click();
  await editor.getByRole('button', { name: 'Drafting…' }).waitFor();
  await page.evaluate(() => localStorage.setItem('quellan_web_auth_token', 'tok-other'));
  release();
  await page.locator('[data-testid=soul-editor][data-drafting=false]').waitFor();
  assert.equal(await editor.getByLabel('Instructions').inputValue(), 'Draft 1');
  await page.screenshot({ path: `${artifacts}/frontend_inspector_soul.png` });
  await context.close();
});

test('agent settings: an icon that fails to save reverts; starters save trimmed and unique on leaving; a blank name is refused', async () => {
  const { fake, patches } = await backend({ state: 'STOPPED', handle: 'alpha', avatar_audio_url: 'https://cdn.example/voice.wav', meta: { ui: { avatar: { icon_index: 2 }, suggestions: ['old'] } } });
  const { page, context } = await inspect(fake);
  await page.getByRole('button', { name: 'Agent settings' }).click();
  const settings = page.getByTestId('agent-settings');
  const checked = () => settings.getByRole('radio', { checked: true }).getAttribute('aria-label');
  assert.equal(await checked(), 'Icon 3');

  fake.answerOnce('/agents/deployments/a1', { status: 500, body: { detail: 'icon store down' } });
  await settings.getByRole('radio', { name: 'Icon 7', exact: true }).click();
  await settings.getByRole('alert').getByText('icon store down').waitFor();
  assert.equal(await checked(), 'Icon 3');
  await settings.getByRole('radio', { name: 'Icon 8', exact: true }).click();
  await waitFor(async () => patches.length === 1);
  assert.deepEqual(patches[0], { ui: { avatar: { icon_index: 7 } } });
  assert.equal(await checked(), 'Icon 8');

  await settings.getByLabel('Starter 1').fill(' a');
  await settings.getByLabel('Starter 2').fill('a');
  await settings.getByLabel('Starter 4').fill('b');
  await settings.getByLabel('Starter 5').click();
  // Each input left writes the list when it changed: [a] after the first, [a, b] after the fourth.
  await waitFor(async () => patches.length === 3);
  assert.deepEqual(patches.slice(1), [{ ui: { suggestions: ['a'] } }, { ui: { suggestions: ['a', 'b'] } }]);
  // Leaving again without a change sends nothing.
  await settings.getByLabel('Starter 6').click();
  await settings.getByLabel('Name').click();

  await settings.getByLabel('Name').fill('   ');
  await settings.getByLabel('Description').click();
  await settings.getByRole('alert').getByText('Name is required.').waitFor();
  await settings.getByLabel('Name').fill('Alpha Prime');
  await settings.getByLabel('Description').click();
  await waitFor(async () => patches.length === 4);
  assert.deepEqual(patches[3], { handle: 'Alpha Prime' });
  // Preferences live in this browser only.
  await settings.getByRole('switch', { name: 'Notifications' }).click();
  await settings.getByRole('switch', { name: 'Voice replies' }).click();
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('desktop-ng-notify:a1'), localStorage.getItem('desktop-ng-voice-replies:a1')]), ['0', '1']);
  assert.equal(patches.length, 4);
  await page.screenshot({ path: `${artifacts}/frontend_inspector_settings.png` });
  await context.close();
});

test('Artifacts lists the cards of the open conversation: titles, lines, the first 8 fields, and Show in chat', async () => {
  const { fake } = await backend({ state: 'RUNNING', runtime: 'codex' });
  const acp = serveAcpAgent(fake);
  const revision = (sessionId, artifactId, artifact, extra = {}) => ({
    sessionId, artifactId, rev: 1, uri: `https://agents.example/sessions/${sessionId}/artifacts/${artifactId}/revisions/1`, decision: 'pending', artifact, ...extra,
  });
  const fields = Object.fromEntries(Array.from({ length: 10 }, (_, i) => [i === 0 ? '' : `f${i}`, i === 1 ? { n: 1 } : i === 2 ? 'y'.repeat(300) : `v${i}`]));
  acp.scripts.share = async ({ sessionId, notify, say }) => {
    await notify('_quellan/artifact', revision(sessionId, 'e1', { v: 1, title: 't'.repeat(257), data: fields }));
    await notify('_quellan/artifact', revision(sessionId, 'q1', {
      v: 1, title: 'Ship it?', data: { question: 'Deploy?' }, interaction: { kind: 'reply', options: [{ id: 'yes', label: 'Ship it' }, { id: 'no', label: 'Wait' }] },
    }, { decision: 'answered', receipt: { optionId: 'yes' } }));
    await say('shared');
  };
  const { page, context } = await inspect(fake);
  await page.locator('[data-testid=chat][data-phase=ready]').waitFor();
  await page.getByLabel('Message').fill('share');
  await page.getByRole('button', { name: 'Send' }).click();
  await page.getByText('shared', { exact: true }).waitFor();
  await page.getByRole('tab', { name: 'Artifacts' }).click();
  const tab = page.getByTestId('inspector-artifacts');
  await tab.getByText('In this chat 2').waitFor();
  assert.deepEqual(await tab.locator('li > button').allTextContents(), ['Evidence Evidence · 10 fields', 'Ship it? Question · Answered: Ship it']);
  await tab.locator('li > button').first().click();
  assert.deepEqual(await tab.locator('dt').allTextContents(), ['""', 'f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f7']);
  assert.deepEqual((await tab.locator('dd').allTextContents()).slice(0, 3), ['v0', '{"n":1}', `${'y'.repeat(256)}…`]);
  await tab.getByText('Showing 8 of 10 fields.').waitFor();
  await page.screenshot({ path: `${artifacts}/frontend_inspector_artifacts.png` });
  await tab.getByRole('button', { name: 'Show in chat' }).click();
  await waitFor(() => page.locator('[data-testid=pane] article[data-artifact=e1]').evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight;
  }));
  await context.close();
});

test('Change avatar: a generated avatar stays on this device; a file that is not an image is refused before sending; an image goes up once through the controller', async () => {
  const { fake } = await backend({ state: 'STOPPED' });
  fake.answer('/agents/deployments/a1/profile-image', { body: { avatar_url: `${fake.origin}/agents/avatar.png` } });
  const { page, context } = await inspect(fake);
  await page.getByRole('button', { name: 'Agent settings' }).click();
  await page.getByRole('button', { name: /^Advanced settings/ }).click();
  await page.getByRole('button', { name: 'Change avatar' }).click();
  const dialog = page.getByRole('dialog', { name: 'Change avatar' });
  // A generated avatar is a display override on this device: stored, drawn in the roster, never sent.
  const generated = dialog.getByRole('region', { name: 'Generated avatar' });
  await generated.getByText('Used whenever no uploaded avatar is set.').waitFor();
  await generated.getByRole('radio', { name: 'Generated avatar 5', exact: true }).click();
  await generated.locator('[aria-label="Generated avatar 5"][aria-checked=true]').waitFor();
  await page.getByTestId('roster').locator('[data-icon=dog]').waitFor();
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('desktop-ng-personas'))), { a1: { avatar: { icon_index: 4 } } });
  assert.equal(fake.requestsTo('/agents/deployments/a1').filter((r) => r.method === 'PATCH').length, 0);
  await dialog.getByLabel('Choose image').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') });
  await dialog.getByRole('alert').getByText('Pick an image (PNG, JPEG, WebP, GIF).').waitFor();
  await dialog.getByLabel('Choose image').setInputFiles({ name: 'empty.png', mimeType: 'image/png', buffer: Buffer.alloc(0) });
  await dialog.getByRole('alert').getByText('That file is empty — pick an image that has something in it.').waitFor();
  assert.equal(fake.requestsTo('/agents/deployments/a1/profile-image').length, 0);
  await dialog.getByLabel('Choose image').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: Buffer.from([0x89, 0x50, 0x4e, 0x47]) });
  await fake.waitForRequests('/agents/deployments/a1/profile-image', 1);
  const [upload] = fake.requestsTo('/agents/deployments/a1/profile-image');
  assert.equal(upload.method, 'POST');
  assert.equal(upload.headers['content-type'], 'image/png');
  assert.deepEqual([...upload.body], [0x89, 0x50, 0x4e, 0x47]);
  await dialog.getByRole('button', { name: 'Close' }).click();
  // Closed, it gives focus back to the button that opened it.
  await dialog.waitFor({ state: 'detached' });
  await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'Change avatar', null, { timeout: 5000 });

  // A backend without a voice API (405) says so in the voice dialog.
  fake.answer('/agents/deployments/a1/avatar-audio', { status: 405, body: { detail: 'Method Not Allowed' } });
  await page.getByRole('button', { name: 'Change voice' }).click();
  const voice = page.getByRole('dialog', { name: 'Change voice' });
  await voice.getByTestId('media-subtitle').getByText('No voice yet').waitFor();
  await voice.getByLabel('Choose audio').setInputFiles({ name: 'hello.mp3', mimeType: 'audio/mpeg', buffer: Buffer.from([1, 2, 3]) });
  await voice.getByTestId('media-subtitle').getByText('Voice upload is not available in this environment.').waitFor();
  await context.close();
});

test('Sessions: New session with {name} opens a new conversation, a listed session opens in the conversation view; Permissions sets its tool mode', async () => {
  const { fake } = await backend({ state: 'RUNNING', runtime: 'codex' });
  const acp = serveAcpAgent(fake);
  fake.answer('/agents/sessions', { body: { items: [{ id: 'native-1', agent_id: 'a1', title: 'First talk', updated_at: new Date().toISOString() }], has_more: false } });
  const { page, context } = await inspect(fake);
  const opened = (method) => acp.log.filter((e) => e.method === method).map((e) => e.sessionId);
  await waitFor(() => opened('session/new').length === 1);
  assert.deepEqual(opened('session/new'), ['native-1']);
  const tab = page.getByTestId('inspector-sessions');
  await tab.getByRole('button', { name: 'New session with Alpha' }).click();
  await waitFor(() => opened('session/new').length === 2);
  assert.deepEqual(opened('session/resume'), []);
  await page.locator('[data-testid=chat][data-phase=ready]').waitFor();
  await tab.getByRole('button', { name: 'First talk', exact: true }).click();
  await waitFor(() => opened('session/resume').length === 1);
  assert.deepEqual(opened('session/resume'), ['native-1']);
  assert.equal(opened('session/new').length, 2);

  // Permissions holds the open conversation's tool mode, and sets it for that session.
  await page.locator('[data-testid=chat][data-phase=ready]').waitFor();
  await page.getByRole('tab', { name: 'Details' }).click();
  const tools = page.getByTestId('tools-mode').getByRole('combobox', { name: 'Tools' });
  // The kit's select: the trigger shows the choice; its options list while it is open.
  const options = async () => {
    await tools.click();
    const list = await page.getByRole('listbox').getByRole('option').allTextContents();
    await page.keyboard.press('Escape');
    await page.getByRole('listbox').waitFor({ state: 'detached' });
    return list;
  };
  assert.equal(await tools.textContent(), 'Unknown');
  assert.deepEqual(await options(), ['Unknown', 'Ask first', "Don't ask", 'No tools']);
  await tools.click();
  await page.getByRole('listbox').getByRole('option', { name: "Don't ask" }).click();
  const posts = () => fake.requestsTo('/agents/sessions/native-1').filter((r) => r.method === 'POST');
  await waitFor(() => posts().length === 1);
  const [saved] = posts();
  assert.deepEqual(JSON.parse(saved.body.toString()), { mode: 'auto' });
  await waitFor(async () => (await page.getByRole('combobox', { name: 'Tools mode' }).textContent()) === 'auto');
  await waitFor(async () => (await tools.textContent()) === "Don't ask");
  assert.deepEqual(await options(), ['Ask first', "Don't ask", 'No tools']);
  await context.close();
});

test('somebody else’s agent: its settings are read-only, without advanced settings or lifecycle; People shows the owner and "Can use"', async () => {
  const { fake, patches } = await backend({ state: 'STOPPED', user_id: 'u-owner' });
  fake.answer('/agents/me', { body: { user_id: 'u-guest' } });
  fake.answer('/agents/users/profile', { body: { id: 'u-guest', display_name: 'Gail' } });
  const { page, context } = await inspect(fake);
  await page.getByRole('tab', { name: 'Details' }).click();
  const details = page.getByTestId('inspector-details');
  await details.getByTestId('user').getByText('Gail Can use').waitFor();
  assert.equal(await details.getByTestId('owner').textContent(), 'the owner Owner');

  await page.getByRole('button', { name: 'Agent settings' }).click();
  const settings = page.getByTestId('agent-settings');
  await settings.getByText('Only the owner can change these settings.').waitFor();
  for (const label of ['Name', 'Description', 'Intro message', 'Starter 1']) assert.equal(await settings.getByLabel(label, { exact: true }).getAttribute('readonly'), '', label);
  assert.equal(await settings.getByRole('radio', { name: 'Icon 3' }).isDisabled(), true);
  assert.equal(await settings.getByRole('button', { name: /^Advanced settings/ }).count(), 0);
  assert.equal(await settings.getByRole('button', { name: /^(Archive|Delete|Restore) agent/ }).count(), 0);
  await settings.getByLabel('Name', { exact: true }).press('x');
  await settings.getByLabel('Starter 1').focus();
  assert.equal(await settings.getByLabel('Name', { exact: true }).inputValue(), 'Alpha');
  assert.deepEqual(patches, []);
  await page.screenshot({ path: `${artifacts}/frontend_inspector_read_only.png` });
  await context.close();
});

test('Details keeps each agent’s open sections while the inspector lives, across tabs and agents', async () => {
  const { fake, agent } = await backend({ state: 'STOPPED' });
  const beta = { id: 'b1', name: 'Beta', runtime: 'opencode', state: 'STOPPED' };
  fake.answer('/agents/deployments', { handle: () => ({ body: [{ ...agent }, { ...beta }] }) });
  fake.answer('/agents/deployments/b1', { body: beta });
  const { page, context } = await inspect(fake);
  const details = page.getByTestId('inspector-details');
  const shown = async () => [await details.getByTestId('soul-card').count(), await details.getByTestId('skills').getByRole('button', { name: /Paste a skill/ }).count()];
  await page.getByRole('tab', { name: 'Details' }).click();
  assert.deepEqual(await shown(), [1, 1]);
  await details.getByRole('button', { name: 'Minimize Skills' }).click();
  assert.deepEqual(await shown(), [1, 0]);
  await page.getByRole('tab', { name: 'Sessions' }).click();
  await page.getByRole('tab', { name: 'Details' }).click();
  await details.getByRole('button', { name: 'Expand Skills' }).waitFor();
  assert.deepEqual(await shown(), [1, 0]);

  await page.getByTestId('roster').getByRole('button', { name: 'Beta' }).click();
  await page.locator('[data-testid=inspector][data-agent-id=b1]').waitFor();
  await page.getByRole('tab', { name: 'Details' }).click();
  await details.getByRole('button', { name: 'Minimize Skills' }).waitFor();
  await details.getByRole('button', { name: 'Minimize Soul & instructions' }).click();
  assert.deepEqual(await shown(), [0, 1]);

  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.locator('[data-testid=inspector][data-agent-id=a1]').waitFor();
  await page.getByRole('tab', { name: 'Details' }).click();
  await details.getByRole('button', { name: 'Expand Skills' }).waitFor();
  assert.deepEqual(await shown(), [1, 0]);
  await context.close();
});

test('a delete request from elsewhere opens settings then lifecycle with the confirmation armed, for its agent only', async () => {
  const { fake, agent } = await backend({ state: 'STOPPED' });
  const beta = { id: 'b1', name: 'Beta', runtime: 'opencode', state: 'STOPPED' };
  fake.answer('/agents/deployments', { handle: () => ({ body: [{ ...agent }, { ...beta }] }) });
  fake.answer('/agents/deployments/b1', { body: beta });
  const { page, context } = await inspect(fake);
  const inspector = page.getByTestId('inspector');
  const request = (agentId) => page.evaluate((id) => window.dispatchEvent(new CustomEvent('desktop-ng-delete-request', { detail: { agentId: id } })), agentId);
  await inspector.getByRole('tab', { name: 'Sessions' }).waitFor();
  await request('a1');
  const actions = inspector.getByTestId('agent-actions');
  await actions.getByText('Delete Alpha?').waitFor();
  await actions.getByRole('button', { name: 'Confirm delete' }).waitFor();
  await inspector.getByRole('button', { name: '← Back to Agent settings' }).click();
  await inspector.getByTestId('agent-settings').waitFor();
  await inspector.getByRole('button', { name: 'Restore agent' }).count().then((n) => assert.equal(n, 0));
  await inspector.getByRole('button', { name: 'Delete agent Permanently delete this agent' }).click();
  await actions.getByRole('button', { name: 'Delete agent' }).waitFor();
  assert.equal(await actions.getByRole('button', { name: 'Confirm delete' }).count(), 0);
  await inspector.getByRole('button', { name: '← Back to Agent settings' }).click();
  await inspector.getByRole('button', { name: '← Back to Sessions' }).click();

  // A request for another agent waits until the inspector shows that agent.
  await request('b1');
  await inspector.getByRole('tablist').waitFor();
  assert.equal(await inspector.locator('[data-screen]').count(), 0);
  await page.getByTestId('roster').getByRole('button', { name: 'Beta' }).click();
  await inspector.getByTestId('agent-actions').getByText('Delete Beta?').waitFor();
  assert.equal(await inspector.locator('[data-screen]').getAttribute('data-screen'), 'lifecycle');
  assert.equal(fake.requestsTo('/agents/deployments/b1').filter((r) => r.method === 'DELETE').length, 0);
  await page.screenshot({ path: `${artifacts}/frontend_inspector_delete_request.png` });
  await context.close();
});

test('session rows: the drawer\'s discovery line and its request, pins that lead the workspace search, a row\'s session settings, a rename shown at once and reverted, the stand-alone session screen, room sessions opening their room', async () => {
  // A runtime without a conversation view: the inspector stands alone.
  const { fake } = await backend({ state: 'RUNNING', runtime: 'custom' });
  const now = Date.now();
  fake.answer('/agents/sessions', { body: { items: [
    { id: 's1', agent_id: 'a1', title: 'First talk', source: 'slack', updated_at: new Date(now - 5 * 60_000).toISOString() },
    { id: 's2', agent_id: 'a1', title: null, updated_at: new Date(now - 3 * 3600_000).toISOString() },
    { id: 's3', agent_id: 'a1', title: 'Room talk', room_id: 'r9', updated_at: new Date(now - 4 * 3600_000).toISOString() },
  ], has_more: false } });
  fake.answer('/agents/sessions/s3/room', { body: { room_id: 'r9' } });
  const discovery = serveDiscovery(fake, { a1: { status: 'pending' } });
  discovery.failNext = 1;
  fake.answer('/agents/sessions/s1/budgets', { body: { settings: { token_limit: null, agent_turn_limit: 5, effective_token_limit: 20000, effective_agent_turn_limit: 25, editable: true } } });
  const { page, context } = await inspect(fake);
  const tab = page.getByTestId('inspector-sessions');
  const row = (id) => tab.locator(`[data-session-row="${id}"]`);
  await row('s2').waitFor();
  assert.equal(await row('s1').getByText('Source: Slack').count(), 1);
  assert.equal(await row('s1').getByText('5m ago').count(), 1);
  assert.equal(await row('s2').getByRole('button', { name: 'New session', exact: true }).count(), 1);
  assert.equal(await tab.getByRole('button', { name: 'Pin session' }).count(), 0);
  assert.equal(await tab.getByTestId('discovery-line').count(), 0);

  // The navigation drawer lists the selected agent's sessions with their pins and the discovery line.
  const drawer = page.getByTestId('nav-sessions');
  const navRow = (id) => drawer.locator(`[data-session-row="${id}"]`);
  await navRow('s3').waitFor();
  assert.equal(await drawer.getAttribute('data-agent-id'), 'a1');

  // Discovery: pending on a running agent offers the request; a failed request says so, a good one reloads the status.
  const line = drawer.getByTestId('discovery-line');
  await line.getByText('Native session discovery has not started').waitFor();
  await line.getByRole('button', { name: 'Discover sessions' }).click();
  await line.getByText('Native session discovery has not started Discovery request failed. Try again.').waitFor();
  await line.getByRole('button', { name: 'Discover sessions' }).click();
  await line.getByText('Discovering native sessions…').waitFor();
  assert.equal(await line.getByRole('button').count(), 0);
  assert.deepEqual(discovery.posts, ['a1', 'a1']);
  assert.ok(fake.requestsTo('/agents/sessions/discovery').filter((r) => r.method === 'POST').every((r) => r.query === '?agent_id=a1'));

  // Pins: stored by agent and session, and the pinned (older) session leads the workspace search.
  await navRow('s2').getByRole('button', { name: 'Pin session' }).click();
  await navRow('s2').getByRole('button', { name: 'Unpin session' }).waitFor();
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('desktop-ng-session-pins'))), { 'a1:s2': true });
  await page.screenshot({ path: `${artifacts}/frontend_nav_sessions.png` });
  await accountMenu(page, 'Search workspace');
  const overlay = page.getByRole('dialog', { name: 'Search workspace' });
  await overlay.getByText('First talk').waitFor();
  assert.match(await overlay.getByRole('group', { name: 'Sessions' }).getByRole('option').first().innerText(), /New session/);
  await page.keyboard.press('Escape');
  await overlay.waitFor({ state: 'detached' });

  // A row's gear opens the session settings of that session; Escape closes it and gives focus back.
  const gear = row('s1').getByRole('button', { name: 'Session settings for First talk' });
  await gear.click();
  const settings = page.getByRole('dialog', { name: 'Session settings' });
  await settings.getByText('Default: 20,000 tokens').waitFor();
  await page.keyboard.press('Escape');
  await settings.waitFor({ state: 'detached' });
  assert.equal(await gear.evaluate((el) => el === document.activeElement), true);

  // A rename shows in the row at once and reverts when its save fails.
  let release;
  fake.answer('/agents/sessions/s2', { handle: (r) => (r.method === 'PATCH' ? { status: 500, body: { detail: 'title store down' }, gate: new Promise((go) => { release = go; }) } : { body: { id: 's2', agent_id: 'a1', title: null } }) });
  await row('s2').getByRole('button', { name: 'Rename session' }).click();
  const edit = page.getByRole('dialog', { name: 'Edit session' });
  await edit.getByRole('button', { name: 'Name' }).click();
  await edit.getByRole('textbox').fill('Renamed talk');
  await edit.getByRole('textbox').press('Enter');
  // The row sits behind the modal dialog (hidden from the accessibility tree meanwhile): read its title button.
  const titleOf = (id) => row(id).locator('button[data-session-id]');
  await titleOf('s2').filter({ hasText: /^Renamed talk$/ }).waitFor();
  await waitFor(() => typeof release === 'function');
  release();
  await edit.getByRole('alert').waitFor();
  await titleOf('s2').filter({ hasText: /^New session$/ }).waitFor();
  await edit.getByRole('button', { name: 'Close' }).click();

  // Standing alone, a session opens as its screen first; "Open session" then opens it.
  await row('s1').getByRole('button', { name: 'First talk', exact: true }).click();
  const screen = page.getByTestId('session-screen');
  await screen.getByRole('heading', { name: 'First talk' }).waitFor();
  await page.getByTestId('inspector').getByRole('button', { name: '← Back to Sessions' }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('acp-session:a1')), null);
  await page.screenshot({ path: `${artifacts}/frontend_inspector_session_screen.png` });
  await screen.getByRole('button', { name: 'Open session' }).click();
  await waitFor(async () => (await page.evaluate(() => localStorage.getItem('acp-session:a1'))) === 's1');

  // A room session opens its room, from the drawer and from the inspector's session screen, and
  // leaves the agent's stored session alone.
  const pane = page.getByTestId('pane');
  const inRoom = async (count) => {
    await waitFor(async () => (await pane.getAttribute('data-view')) === 'rooms' && fake.requestsTo('/agents/sessions/s3/room').length === count);
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('desktop-ng-last-place'))).roomId, 'r9');
  };
  await navRow('s3').getByRole('button', { name: 'Room talk', exact: true }).click();
  await inRoom(1);
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await waitFor(async () => (await pane.getAttribute('data-view')) === 'chat');
  await page.getByTestId('inspector').getByRole('tab', { name: 'Sessions' }).click();
  await row('s3').getByRole('button', { name: 'Room talk', exact: true }).click();
  await screen.getByRole('button', { name: 'Open session' }).click();
  await inRoom(2);
  assert.equal(await page.evaluate(() => localStorage.getItem('acp-session:a1')), 's1');
  await context.close();
});
