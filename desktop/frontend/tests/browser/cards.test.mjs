// Conversation cards in chromium against the fake backend and its SDK agent: the tool trace with a
// large diff, a reply card answered through the resolution endpoint, an e-mail approval, three
// connection cards sharing one integrations read, a proposal run to its room, and a form schema
// refused back to the agent, and a form filled through its controls (an empty-string choice among them);
// the view's frame: placeholders, view-only sessions, the awaiting notice, the detail level and
// the "Connection lost." overlay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { serveAcpAgent } from '../../../../tests/support/fake_acp_agent.mjs';
import { browserSuite, openPage, serveEvents, signedIn } from './support.mjs';

const suite = browserSuite();
const { artifacts, fakes } = suite;

const revision = (sessionId, artifactId, data, extra = {}) => ({
  sessionId, artifactId, rev: 1, uri: `https://agents.example/sessions/${sessionId}/artifacts/${artifactId}/revisions/1`, decision: 'pending',
  artifact: { v: 1, title: data.title ?? 'Card', data }, ...extra,
});

test('tool trace, reply, e-mail and connection cards, and a refused form', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', {
    handle: (r) => (r.method === 'POST' ? { status: 201, body: { id: 'n1', name: 'made', state: 'CREATING', runtime: 'opencode' } }
      : { body: [{ id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }] }),
  });
  fake.answer('/agents/deployments/n1/start', { body: { id: 'n1', state: 'STARTING' } });
  fake.answer('/agents/rooms', { status: 201, body: { id: 'room1', title: 'Mail' } });
  fake.answer('/agents/entitlements', { body: { inventory: [{ tier: 'large', free: 1 }] } });
  serveEvents(fake);
  const agent = serveAcpAgent(fake);
  const big = Array.from({ length: 2000 }, (_, i) => `line ${i}`).join('\n');
  agent.scripts.cards = async ({ sessionId, notify, say }) => {
    const update = (u) => notify('session/update', { sessionId, update: u });
    await update({ sessionUpdate: 'tool_call', toolCallId: 'edit-1', title: 'Write big.txt', kind: 'edit', status: 'in_progress',
      rawInput: { command: 'gen > big.txt', cwd: '/work/agent' } });
    await update({ sessionUpdate: 'tool_call_update', toolCallId: 'edit-1', status: 'completed',
      content: [{ type: 'diff', path: '/work/agent/big.txt', newText: big }], rawOutput: { stdout: 'wrote', metadata: { exit: 0 } } });
    await notify('_quellan/artifact', { ...revision(sessionId, 'q1', { title: 'Ship it?', question: 'Deploy now?' }),
      artifact: { v: 1, title: 'Ship it?', data: { question: 'Deploy now?' }, interaction: { kind: 'reply', options: [{ id: 'yes', label: 'Ship it' }, { id: 'no', label: 'Wait' }] } } });
    await notify('_quellan/artifact', { ...revision(sessionId, 'm1', { type: 'quellan.mail-send', sendId: 'send-1' }),
      artifact: { v: 1, title: 'Mail', data: { type: 'quellan.mail-send', sendId: 'send-1' }, interaction: { kind: 'reply', options: [{ id: 'send', label: 'Send' }, { id: 'dont_send', label: 'Don’t send' }] } } });
    for (const [id, provider] of [['c1', 'github'], ['c2', 'linear'], ['c3', 'notion']]) {
      await notify('_quellan/artifact', revision(sessionId, id, { type: 'quellan.connection-request', provider, can: ['read issues'], cannot: ['delete'] }));
    }
    await notify('_quellan/artifact', { ...revision(sessionId, 'q2', {}),
      artifact: { v: 1, title: 'Which day?', data: { question: 'Which day?' }, interaction: { kind: 'reply', options: [{ id: 'mon', label: 'Monday' }, { id: 'tue', label: 'Tuesday' }] } } });
    await say('cards out');
  };
  agent.scripts.propose = async ({ say }) => {
    await say('Let me suggest one.\n```quellan-proposal\n' + JSON.stringify({ type: 'agent-and-room', agent: { name: 'Inbox Bot', goal: 'Triage my mail' }, room: { title: 'Mail' } }) + '\n```\nShall we?');
  };
  agent.scripts.badform = async ({ sessionId, client, say }) => {
    try {
      await client.request('elicitation/create', { sessionId, mode: 'form', message: 'Where?', requestedSchema: { type: 'object', properties: { ip: { type: 'string', format: 'ipv4' } } } });
    } catch (error) {
      agent.log.push({ method: 'elicitation-refused', message: error.message });
    }
    await say('form done');
  };
  fake.answer('/integrations/connections', { body: { github: { display_name: 'GitHub', connected: true, categories: ['Code'] }, linear: { connected: false } } });
  const mail = { from: 'me@example.com', to: ['you@example.com'], subject: 'Hi', body: 'Hello!' };
  fake.answer('/integrations/gmail/sends/send-1', { handle: (r) => (r.method === 'POST' ? { body: { ok: true } } : { body: mail }) });
  const resolutions = (id) => `/agents/sessions/native-1/artifacts/${id}/resolutions`;
  for (const id of ['q1', 'm1', 'q2']) {
    fake.answer(resolutions(id), {
      handle(r) {
        const body = JSON.parse(r.body.toString());
        return { body: { ...revision('native-1', id, {}), decision: 'answered', receipt: { requestId: body.requestId, optionId: body.optionId, actorId: 'owner', resolvedAt: '2026-01-01T00:00:00Z' },
          artifact: { v: 1, title: 'Ship it?', data: { question: 'Deploy now?' }, interaction: { kind: 'reply', options: [{ id: 'yes', label: 'Ship it' }, { id: 'no', label: 'Wait' }] } } } };
      },
    });
  }

  const { page } = await openPage(suite.browser, fake.origin, { storage: { ...signedIn(fake), 'desktop-ng-chat-mode': 'detailed' } });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.locator('[data-testid=chat][data-phase=ready]').waitFor();
  assert.equal(await page.getByLabel('Message').getAttribute('placeholder'), 'Ask Alpha anything…');
  await page.getByLabel('Message').fill('cards');
  await page.getByRole('button', { name: 'Send' }).click();
  await page.getByText('cards out').waitFor();
  // Three cards wait for an answer (two questions and the e-mail); the notice scrolls to them.
  await page.getByTestId('awaiting').getByText('Awaiting your answer · 3 — Review').click();

  // "Message detail": simple hides the tool calls, detailed (stored) shows them again.
  await page.getByRole('button', { name: 'Message detail' }).click();
  await page.getByRole('button', { name: 'Simple' }).click();
  await page.getByRole('button', { name: /Write big.txt/ }).waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('desktop-ng-chat-mode')), 'simple');
  await page.getByRole('button', { name: 'Message detail' }).click();
  await page.getByRole('button', { name: 'Detailed' }).click();

  // The tool trace: opened, its command and output, and a 2,000-line diff that starts collapsed.
  await page.getByRole('button', { name: /Write big.txt/ }).click();
  await page.getByText('$ gen > big.txt').waitFor();
  const diff = page.locator('.diff[data-file="/work/agent/big.txt"]');
  assert.equal(await diff.getAttribute('data-collapsed'), '1');
  assert.match(await diff.locator('.diff-header').textContent(), /big\.txt.*new file.*\+2000.*−0/);
  await diff.locator('.diff-header').click();
  assert.equal(await diff.locator('tr').count(), 400);
  await diff.getByRole('button', { name: 'Show 400 more of 1600 hidden lines' }).click();
  assert.equal(await diff.locator('tr').count(), 800);

  // Three connection cards, one integrations read.
  await page.getByRole('article', { name: 'GitHub connected' }).getByText('Connected', { exact: true }).waitFor();
  await page.getByRole('article', { name: 'Connect linear' }).getByText('Not connected').waitFor();
  await page.getByRole('article', { name: 'Connect notion' }).getByText('Unavailable').waitFor();
  const reads = fake.requests.filter((r) => r.path.endsWith('/integrations/connections'));
  assert.equal(reads.length, 1, JSON.stringify(reads.map((r) => r.path)));
  // "Connect linear" opens Settings at linear's page; closing it reads the state again.
  await page.getByRole('article', { name: 'Connect linear' }).getByRole('button', { name: 'Connect linear' }).click();
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await settings.getByRole('button', { name: 'Back to Integrations' }).waitFor();
  assert.equal(await settings.getByRole('tab', { selected: true }).innerText(), 'Integrations');
  const readsNow = () => fake.requests.filter((r) => r.path.endsWith('/integrations/connections')).length;
  const before = readsNow();
  await settings.getByRole('button', { name: 'Close settings' }).click();
  await page.waitForFunction(() => !document.querySelector('[role=dialog][aria-label=Settings]'));
  for (const end = Date.now() + 30_000; readsNow() <= before;) {
    assert.ok(Date.now() < end, 'the card never read the state again');
    await new Promise((r) => setTimeout(r, 50));
  }
  await page.getByRole('article', { name: 'GitHub connected' }).getByRole('button', { name: 'Manage in Settings' }).waitFor();

  // The e-mail approval: Send posts {"send":true} and resolves the card's `send` option.
  const mailCard = page.getByRole('article', { name: 'Send this email?' });
  await mailCard.getByText('Waiting for you').waitFor();
  await mailCard.getByText('you@example.com').waitFor();
  await mailCard.getByRole('button', { name: 'Send', exact: true }).click();
  await mailCard.getByText('Sent', { exact: true }).waitFor();
  const decision = fake.requests.find((r) => r.method === 'POST' && r.path.endsWith('/gmail/sends/send-1'));
  assert.deepEqual(JSON.parse(decision.body.toString()), { send: true });
  await fake.waitForRequests(resolutions('m1'), 1);
  assert.equal(JSON.parse(fake.requestsTo(resolutions('m1'))[0].body.toString()).optionId, 'send');

  // The quick reply: the newest pending card's first option in the placeholder; Tab fills it, and
  // sending exactly it answers the card without a message.
  const box = page.getByLabel('Message');
  assert.equal(await box.getAttribute('placeholder'), 'Monday  ·  Tab to accept');
  await box.press('Tab');
  assert.equal(await box.inputValue(), 'Monday');
  const promptsBefore = agent.log.filter((l) => l.method === 'session/prompt').length;
  await box.press('Enter');
  await fake.waitForRequests(resolutions('q2'), 1);
  assert.equal(JSON.parse(fake.requestsTo(resolutions('q2'))[0].body.toString()).optionId, 'mon');
  await page.getByRole('article', { name: 'Ship it?' }).first().waitFor();
  assert.equal(agent.log.filter((l) => l.method === 'session/prompt').length, promptsBefore);

  // The reply card: choosing an option resolves it, then says the label in the conversation.
  const question = page.locator('article[data-artifact=q1]');
  await question.getByText('Awaiting your reply').waitFor();
  await question.getByRole('button', { name: 'Ship it' }).click();
  await question.getByText('Chosen reply: Ship it').waitFor();
  const sent = JSON.parse(fake.requestsTo(resolutions('q1'))[0].body.toString());
  assert.deepEqual({ ...sent, requestId: typeof sent.requestId }, { v: 1, rev: 1, requestId: 'string', intent: 'choose', optionId: 'yes' });
  await page.getByText('echo: Ship it').waitFor();
  await page.screenshot({ path: `${artifacts}/frontend_cards.png`, fullPage: true });

  // A proposal: the block leaves the text, the card creates the agent (largest size), starts it, then the room.
  await page.getByLabel('Message').fill('propose');
  await page.getByRole('button', { name: 'Send' }).click();
  const proposal = page.getByRole('article', { name: 'Alpha suggests a new agent' });
  await proposal.getByText('One click creates and starts Inbox Bot, then creates Room Mail with Alpha and Inbox Bot.').waitFor();
  assert.ok(!(await page.getByTestId('transcript').textContent()).includes('quellan-proposal'));
  await proposal.getByRole('button', { name: 'Create agent, start it, and create room' }).click();
  await page.getByRole('article', { name: 'Agent and room created' }).getByText('Room Mail with Alpha and Inbox Bot').waitFor();
  const made = JSON.parse(fake.requests.find((r) => r.method === 'POST' && r.path === '/agents/deployments').body.toString());
  assert.deepEqual([made.runtime, made.size, made.handle, made.meta.soul], ['opencode', 'large', 'inbox-bot', 'Triage my mail']);
  assert.deepEqual(JSON.parse(fake.requestsTo('/agents/rooms').find((r) => r.method === 'POST').body.toString()), { title: 'Mail', agents: ['a1', 'n1'] });

  // A form whose schema the card cannot show is refused to the agent with the rule's text.
  await page.getByLabel('Message').fill('badform');
  await page.getByRole('button', { name: 'Send' }).click();
  await page.getByText('form done').waitFor();
  assert.deepEqual(agent.log.filter((l) => l.method === 'elicitation-refused').map((l) => l.message), ['Unsupported string format']);

  // The finished proposal opens its room.
  await page.getByRole('article', { name: 'Agent and room created' }).getByRole('button', { name: 'Open room' }).click();
  await page.locator('[data-testid="pane"][data-view="rooms"]').waitFor();
  const roomRead = () => fake.requests.some((r) => r.path === '/agents/rooms/room1/sessions');
  for (let i = 0; i < 600 && !roomRead(); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(roomRead());
});

test('simple mode shows no thinking in version A and one Thinking row per prompt in version B', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }] });
  serveEvents(fake);
  const agent = serveAcpAgent(fake);
  agent.scripts.think = async ({ sessionId, notify, say }) => {
    const thought = (text) => notify('session/update', { sessionId, update: { sessionUpdate: 'agent_thought_chunk', content: { type: 'text', text } } });
    await thought('Reading the question.');
    await thought('Answering briefly.');
    await say('thought it over');
  };
  const { page } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.locator('[data-testid=chat][data-phase=ready]').waitFor();
  for (const n of [1, 2]) {
    await page.getByLabel('Message').fill('think');
    await page.getByRole('button', { name: 'Send' }).click();
    await page.getByText('thought it over').nth(n - 1).waitFor();
    await page.locator('[data-testid="chat"][data-busy="0"]').waitFor();
  }
  const rows = page.getByTestId('transcript').locator('details.thinking');
  // Simple mode, version A (nothing stored): no thinking at all.
  assert.equal(await rows.count(), 0);
  await page.getByRole('button', { name: 'Account menu' }).click();
  await page.getByRole('menuitem', { name: 'Settings', exact: true }).click();
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await settings.getByRole('radio', { name: 'B: one Thinking row per prompt' }).click();
  await settings.getByRole('button', { name: 'Close settings' }).click();
  await rows.nth(1).waitFor();
  assert.equal(await rows.count(), 2);
  await rows.first().locator('summary').click();
  assert.equal(await rows.first().locator('p').innerText(), 'Reading the question. Answering briefly.');
  await page.screenshot({ path: `${artifacts}/frontend_simple_b.png` });
  assert.equal(await page.evaluate(() => localStorage.getItem('desktop-ng-simple-mode-version')), 'b');
});

test('desktop: a Mac access card follows the request list through its states and answers the owner', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }] });
  serveEvents(fake);
  const agent = serveAcpAgent(fake);
  const operation = { kind: 'exec', argv: ['/bin/ls'], cwd: '/w', timeout: 30, piped_stdin: false };
  agent.scripts.host = async ({ sessionId, notify, say }) => {
    await notify('_quellan/artifact', revision(sessionId, 'h1', { type: 'quellan.host-request', requestId: 'r1', host: { handle: 'mbp' }, operation }));
    await say('asked');
  };
  const view = (status, extra = {}) => ({
    request_id: 'r1', handle: 'x1', host: 'mbp', session_id: 'native-1', agent_id: 'a1', requested_operation: operation,
    operation: { ...operation, cwd: '/private/w' }, status, detail: null, bound_port: null, expires_at_ms: null, ...extra,
  });
  const { page, context } = await openPage(suite.browser, fake.origin, {
    standIn: {
      acp_credentials: { api_base: fake.apiBase, token: 'tok1' },
      'plugin:deep-link|get_current': null,
      runner_status: { runner_id: null, supported: true, available: true, preference_enabled: false, enabled: false, state: 'stopped', error: null, modes: ['native'], mode: 'native', distributions: [], selected_distribution: null },
      mac_sharing_requests: [[view('pending')]],
      mac_sharing_allow_once: [[view('approved')]],
    },
  });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.locator('[data-testid=chat][data-phase=ready]').waitFor();
  await page.getByLabel('Message').fill('host');
  await page.getByRole('button', { name: 'Send' }).click();
  const card = page.getByRole('article', { name: 'Run once on mbp' });
  await card.getByText('Waiting for Mac owner').waitFor();
  await card.getByText('Only this exact operation is being requested. Approval does not prove a listener or process started.').waitFor();
  await card.getByRole('button', { name: 'Allow once' }).click();
  await card.getByText('Approved · waiting for agent').waitFor();
  assert.deepEqual(await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'mac_sharing_allow_once').map((c) => c.args)), [{ handle: 'x1' }]);
  await page.evaluate((v) => window.__fire('mac-sharing-request-changed', [v]), view('ready', { bound_port: 40123 }));
  await card.getByText('Relay ready').waitFor();
  await card.getByText('127.0.0.1:40123').waitFor();
  await card.getByRole('button', { name: 'Revoke access' }).waitFor();
  await page.evaluate((v) => window.__fire('mac-sharing-request-changed', [v]), view('closed', { detail: 'The process exited with status 0' }));
  await card.getByText('Process exited').waitFor();
  assert.equal(await card.getByRole('button').count(), 0);
  // A request whose working directory differs is not this card's.
  await page.evaluate((v) => window.__fire('mac-sharing-request-changed', [v]), view('pending', { requested_operation: { ...operation, cwd: '/elsewhere' } }));
  await card.getByText('Publisher state unavailable').waitFor();
  await card.getByText('No live publisher state matches this request. Owner controls stay unavailable.').waitFor();
  await context.close();
});

test('view-only sessions, and a refused connection shows "Connection lost." with its details', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: ['Alpha', 'Beta', 'Gamma'].map((name, i) => ({ id: `a${i + 1}`, name, state: 'RUNNING', runtime: 'codex' })) });
  serveEvents(fake);
  fake.answer('/agents/sessions', {
    handle: (r) => ({ body: { items: new URLSearchParams(r.query).get('agent_id') === 'a1' ? [{ id: 'ext-1', source: 'slack' }] : [], has_more: false } }),
  });
  fake.socket('/ws/acp', { status: 502 });
  const { page } = await openPage(suite.browser, fake.origin, { storage: { ...signedIn(fake), 'acp-session:a1': 'ext-1', 'acp-session:a2': 'gone-1' } });
  const box = page.getByLabel('Message');
  for (const [name, text] of [['Alpha', 'External session — view-only'], ['Beta', 'Session provenance unavailable — view-only']]) {
    await page.getByTestId('roster').getByRole('button', { name }).click();
    await page.locator(`textarea[placeholder="${text}"]`).waitFor();
    assert.equal(await box.isDisabled(), true);
  }
  await page.getByTestId('roster').getByRole('button', { name: 'Gamma' }).click();
  // The conversation connects on open; the refused socket fails its setup.
  const overlay = page.getByRole('alertdialog', { name: 'Connection lost.' });
  await overlay.getByRole('button', { name: 'Retry' }).waitFor();
  assert.equal(await overlay.getByRole('button', { name: 'Create another session' }).count(), 0);
  await overlay.getByText('Details', { exact: true }).click();
  assert.ok(!(await page.getByTestId('failure-details').textContent()).includes('token='), 'details are redacted');
  assert.equal(await box.getAttribute('placeholder'), 'Chat setup failed — review the error and retry');
  assert.equal(await page.getByRole('button', { name: 'Send' }).getAttribute('title'), 'Chat setup failed');
  await overlay.getByRole('button', { name: 'Dismiss error' }).click();
  await overlay.waitFor({ state: 'detached' });
});

test('a form filled through its kit controls: an empty-string choice, a checkbox list with "Select none", yes/no and "Omit"', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }] });
  serveEvents(fake);
  const agent = serveAcpAgent(fake);
  agent.scripts.prefs = async ({ sessionId, client, say }) => {
    const answer = await client.request('elicitation/create', {
      sessionId, mode: 'form', message: 'Your preferences',
      requestedSchema: {
        type: 'object',
        properties: {
          when: { type: 'string', title: 'When', oneOf: [{ const: '', title: 'Any time' }, { const: 'am', title: 'Morning' }] },
          topics: { type: 'array', title: 'Topics', items: { type: 'string', enum: ['news', 'sport'] } },
          ok: { type: 'boolean', title: 'Confirm' },
          note: { type: 'string', title: 'Note' },
        },
      },
    });
    agent.log.push({ method: 'prefs-answer', answer });
    await say('thanks');
  };
  const { page, context } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.locator('[data-testid=chat][data-phase=ready]').waitFor();
  await page.getByLabel('Message').fill('prefs');
  await page.getByRole('button', { name: 'Send' }).click();
  const form = page.getByRole('form', { name: 'Your preferences' });
  const choose = async (name, option) => {
    await form.getByRole('combobox', { name }).click();
    await page.getByRole('option', { name: option }).click();
    await page.getByRole('listbox').waitFor({ state: 'detached' });
  };
  await choose('When', 'Any time');
  const topics = form.getByRole('group', { name: 'Topics' });
  await topics.getByRole('checkbox', { name: 'news' }).click();
  await topics.getByRole('checkbox', { name: 'sport' }).click();
  await topics.getByRole('button', { name: 'Select none' }).click();
  assert.equal(await topics.getByRole('checkbox', { checked: true }).count(), 0);
  await topics.getByRole('checkbox', { name: 'sport' }).click();
  await choose('Confirm', 'No');
  await form.getByLabel('Note').fill('later');
  const note = form.locator('.kit-field', { has: page.getByLabel('Note') });
  await note.getByRole('button', { name: 'Omit' }).click();
  assert.equal(await form.getByLabel('Note').inputValue(), '');
  // A choice can change, and "Choose…" takes it back.
  await choose('When', 'Morning');
  assert.equal(await form.getByRole('combobox', { name: 'When' }).textContent(), 'Morning');
  await choose('When', 'Choose…');
  assert.equal(await form.getByRole('combobox', { name: 'When' }).textContent(), 'Choose…');
  await choose('When', 'Any time');
  await form.getByRole('button', { name: 'Accept' }).click();
  await page.getByText('thanks').waitFor();
  assert.deepEqual(agent.log.find((l) => l.method === 'prefs-answer').answer, { action: 'accept', content: { when: '', topics: ['sport'], ok: false } });
  await context.close();
});
