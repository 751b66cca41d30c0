// Turning Mirel on for a stopped coding agent in desktop mode (a stand-in IPC whose relay-identity
// plugin is a nostr-tools model) against a relay intake on 127.0.0.1 that verifies each enrolment:
// `prepare`, `applied`, the agent PATCH (managed keys gone, the relay set), three verified POSTs,
// `finish`; then an intake that never answers: the setup fails after 15 s with the kept-agent
// text, and Retry from the card finishes it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { mirelDesktopModel, startMirelIntake } from '../../../../tests/support/fake_product/mirel_intake.mjs';
import { browserSuite, openPage } from './support.mjs';

const suite = browserSuite();
const { artifacts, fakes } = suite;

const INCOMPLETE = 'Mirel setup is incomplete. Your agent and identity are retained; retry in Integrations. Check secure storage and the relay connection.';
const bodyOf = (r) => JSON.parse(r.body.toString());

/** A stopped medium opencode agent whose record follows the PATCHes it gets; `log` gets 'PATCH'. */
function serveAgent(fake, id, name, log) {
  const record = {
    id, name, state: 'STOPPED', runtime: 'opencode', requested_size: 'medium', user_id: 'u1', meta: { integrations: {} },
    launch_config: { command: ['/bin/agent'], routes: { web: 8080 }, restart: true, env: { KEEP: 'yes', VRELL_AGENTS_API_KEY: 'old-key', MIREL_ACP_DISPLAY_NAME: 'x' }, secrets: { TOKEN: 's' } },
  };
  fake.answer(`/agents/deployments/${id}`, {
    handle(r) {
      if (r.method === 'PATCH') {
        log.push('PATCH');
        const body = bodyOf(r);
        record.launch_config = body.launch_config;
        record.meta = { integrations: { ...record.meta.integrations, ...body.integrations } };
      }
      return { body: record };
    },
  });
  return record;
}

test('Mirel enable flow: verified enrolments in order; a silent intake fails after 15 s and Retry finishes', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  const log = [];
  const intake = await startMirelIntake({ log });
  fakes.push(intake);
  const desktop = mirelDesktopModel({ intake, log });
  const agents = [serveAgent(fake, 'a1', 'Coder', log), serveAgent(fake, 'a2', 'Hung', log)];
  fake.answer('/agents/deployments', { handle: () => ({ body: agents }) });
  const { page } = await openPage(suite.browser, fake.origin, {
    standIn: {
      acp_credentials: { api_base: fake.apiBase, token: 'k1' },
      'plugin:deep-link|get_current': null,
      'plugin:mirel-identity|dispatch': { __error: 'the model answers' },
    },
  });
  // The relay-identity plugin is the nostr-tools model in this process.
  await page.exposeFunction('__mirelDispatch', (action) => desktop.dispatch(action));
  await page.evaluate(() => {
    const ipc = window.__QUELLAN_IPC__;
    const invoke = ipc.invoke.bind(ipc);
    ipc.invoke = (cmd, args) => (cmd === 'plugin:mirel-identity|dispatch' ? window.__mirelDispatch(args.action) : invoke(cmd, args));
  });

  const card = page.getByRole('region', { name: 'Mirel for this agent' });
  const line = card.getByTestId('mirel-agent-line');
  await page.getByTestId('roster').getByRole('button', { name: 'Coder' }).click();
  await card.getByRole('button', { name: 'Mirel' }).click();
  await line.getByText('Off for this agent.').waitFor();
  // The first relay is chosen; the trigger shows it by its host.
  const picker = card.getByRole('combobox', { name: 'Mirel relay' });
  await picker.click();
  const first = page.getByRole('option').first();
  assert.equal(await first.getAttribute('aria-selected'), 'true');
  const relay = `wss://${await first.textContent()}`;
  await page.keyboard.press('Escape');
  assert.equal(`wss://${await picker.textContent()}`, relay);
  log.length = 0;
  await card.getByRole('switch', { name: 'Mirel for this agent' }).click();
  await line.getByText('On for this agent.').waitFor();

  const steps = log.filter((s) => ['prepare', 'applied', 'PATCH', 'request', 'POST', 'finish'].includes(s));
  assert.deepEqual(steps, ['prepare', 'applied', 'PATCH', 'request', 'POST', 'request', 'POST', 'request', 'POST', 'finish']);
  assert.deepEqual([intake.accepted.length, intake.refused], [3, []]);
  assert.deepEqual(intake.posts.map((p) => [p.headers['x-auth-tag'] ?? null, p.headers.authorization.startsWith('Nostr ')]),
    [['owner-attests-agent', true], [null, true], ['owner-attests-agent', true]]);
  const patch = bodyOf(fake.requestsTo('/agents/deployments/a1').find((r) => r.method === 'PATCH'));
  assert.deepEqual(patch.integrations, { mirel: { enabled: true } });
  const env = patch.launch_config.env;
  assert.equal(env.MIREL_RELAY_URL, relay);
  assert.equal(env.KEEP, 'yes');
  assert.equal('VRELL_AGENTS_API_KEY' in env, false);
  assert.equal('MIREL_ACP_DISPLAY_NAME' in env, false);
  assert.match(patch.launch_config.secrets.MIREL_PRIVATE_KEY, /^nsec1/);
  assert.deepEqual([patch.launch_config.command, patch.launch_config.routes, patch.launch_config.restart], [['/usr/local/bin/vrell-acp'], {}, false]);
  // `applied` recorded exactly the configuration the agent got.
  assert.deepEqual(desktop.calls.find((c) => c.kind === 'applied').launch, patch.launch_config);
  await page.screenshot({ path: `${artifacts}/frontend_mirel_enabled.png`, fullPage: true });

  // An intake that never answers: the setup gives up after 15 s; the agent is kept and Retry finishes.
  intake.mode = 'hang';
  await page.getByTestId('roster').getByRole('button', { name: 'Hung' }).click();
  // The card stays open from one agent to the next.
  assert.equal(await card.getByRole('button', { name: 'Mirel' }).getAttribute('aria-expanded'), 'true');
  await line.getByText('Off for this agent.').waitFor();
  const posted = intake.posts.length;
  await card.getByRole('switch', { name: 'Mirel for this agent' }).click();
  for (const end = Date.now() + 20_000; intake.posts.length === posted;) {
    assert.ok(Date.now() < end, 'no enrolment arrived');
    await new Promise((r) => setTimeout(r, 20));
  }
  const started = Date.now();
  await card.getByTestId('mirel-agent-error').getByText(INCOMPLETE).waitFor({ timeout: 40_000 });
  assert.ok(Date.now() - started >= 14_000, `gave up after ${Date.now() - started} ms`);
  assert.equal(intake.posts.length, posted + 1);
  intake.mode = 'accept';
  await card.getByRole('button', { name: 'Retry' }).click();
  await line.getByText('On for this agent.').waitFor();
  assert.equal(intake.accepted.length, 6);
  await card.getByTestId('mirel-agent-error').waitFor({ state: 'detached' });
});
