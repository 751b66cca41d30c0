// Settings → Integrations → "This device" in desktop mode (stand-in IPC): Mac sharing enable,
// review and publish with the copied instructions read back from the clipboard, and the owner
// identity row's import with the key field emptied as the save starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { browserSuite, openPage, accountMenu } from './support.mjs';

const suite = browserSuite();
const { artifacts, fakes } = suite;

const EXPOSURE = '0b6c2a77-4f3e-4c55-9d55-1b8c4c3f9a10';
const snapshot = (handle, publications = []) => ({ supported: true, availability: handle ? 'online' : 'offline', requests_enabled: Boolean(handle), handle, detail: null, publications });
const published = (operation, exposure) => ({ exposure, agent_id: 'a1', operation, status: 'published', detail: null, published_at_ms: 0, expires_at_ms: 60000 });
const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.cmd === n).map((c) => c.args), name);

test('Mac sharing: enable "@MBP", review and publish exactly, copy both instructions; owner key import', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }] });
  const connect = { kind: 'connect', port: 5173 };
  const exec = { kind: 'exec', argv: ['/bin/echo', 'a b'], cwd: '/private/tmp', timeout: 30, piped_stdin: false };
  const { page, context } = await openPage(suite.browser, fake.origin, {
    standIn: {
      acp_credentials: { api_base: fake.apiBase, token: 'k1' },
      'plugin:deep-link|get_current': null,
      runner_status: { runner_id: null, supported: true, available: true, preference_enabled: false, enabled: false, state: 'stopped', error: null, modes: ['native'], mode: 'native', distributions: [], selected_distribution: null },
      mac_sharing_status: snapshot(null),
      mac_sharing_enable: snapshot('mbp'),
      mac_sharing_prepare: [connect, { ...connect, port: 8080 }, exec],
      mac_sharing_publish: [snapshot('mbp', [published({ ...connect, port: 8080 }, 'e-connect')]),
        snapshot('mbp', [published({ ...connect, port: 8080 }, 'e-connect'), published(exec, EXPOSURE)])],
      // In the desktop app copy buttons write through the shell's clipboard plugin.
      'plugin:clipboard-manager|write_text': null,
      'plugin:mirel-identity|dispatch': [{ supported: true, status: 'not-configured', public_key: null }, null,
        { supported: true, status: 'ready', public_key: 'a'.repeat(24) + 'b'.repeat(40) }],
    },
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: fake.origin });
  await page.getByTestId('roster').getByRole('button').first().waitFor();
  await accountMenu(page, 'Settings');
  await page.getByRole('tab', { name: 'Integrations' }).click();
  const mac = page.getByRole('region', { name: 'Mac sharing' });
  await mac.getByText('Offline · sharing disabled').waitFor();

  await mac.getByLabel('Handle on this Mac').fill('@MBP');
  await mac.getByLabel('Enable Mac publisher').check();
  await mac.getByText('Available · sharing enabled').waitFor();
  assert.deepEqual(await calls(page, 'mac_sharing_enable'), [{ handle: 'mbp' }]);

  // A review, then an edit that discards it; the second review is what gets published.
  await mac.getByRole('button', { name: 'Review connection' }).click();
  await mac.getByText('Not published yet').waitFor();
  await mac.getByLabel('Mac loopback port').fill('8080');
  await mac.getByText('Not published yet').waitFor({ state: 'detached' });
  await mac.getByRole('button', { name: 'Review connection' }).click();
  await mac.getByText('127.0.0.1:8080').waitFor();
  await mac.getByRole('button', { name: 'Publish connection' }).click();
  await mac.getByRole('listitem', { name: 'Connect to mbp:8080' }).waitFor();
  assert.deepEqual(await calls(page, 'mac_sharing_publish'), [{ agentId: 'a1', operation: { kind: 'connect', port: 8080 } }]);

  await mac.getByRole('combobox', { name: 'Kind' }).click();
  await page.getByRole('listbox').getByRole('option', { name: 'Run once' }).click();
  await mac.getByLabel('Executable').fill('/bin/echo');
  await mac.getByRole('button', { name: 'Add argument' }).click();
  await mac.getByLabel('Argument 1').fill('a b');
  await mac.getByLabel('Working directory (optional)').fill('/tmp');
  await mac.getByRole('button', { name: 'Review command' }).click();
  await mac.getByText('/private/tmp').waitFor();
  assert.deepEqual((await calls(page, 'mac_sharing_prepare'))[2], { operation: { kind: 'exec', argv: ['/bin/echo', 'a b'], cwd: '/tmp', timeout: 30, piped_stdin: false } });
  await mac.getByRole('button', { name: 'Publish command once' }).click();
  await mac.getByRole('listitem', { name: 'Run once on mbp' }).waitFor();
  assert.deepEqual((await calls(page, 'mac_sharing_publish'))[1], { agentId: 'a1', operation: exec });

  const copy = async (name) => {
    await mac.getByRole('listitem', { name }).getByRole('button', { name: 'Copy agent instruction' }).click();
    await mac.getByRole('listitem', { name }).getByRole('button', { name: 'Copied' }).waitFor();
    return (await calls(page, 'plugin:clipboard-manager|write_text')).at(-1).text;
  };
  assert.equal(await copy('Connect to mbp:8080'), 'Use the host_connect tool with {"host":"mbp","port":8080}. It returns a 127.0.0.1 address available only inside your runtime. Do not treat that bind as proof that the Mac service answered.');
  assert.equal(await copy('Run once on mbp'), `Use the host_exec tool once with {"exposure":"${EXPOSURE}"}. A second run needs a fresh owner publication and exposure.`);

  // The owner key: the field is empty as soon as Save is pressed.
  const mirel = page.getByRole('region', { name: 'Mirel' });
  await mirel.getByText('Not configured').waitFor();
  await mirel.getByRole('button', { name: 'Manage' }).click();
  const editor = page.getByRole('dialog', { name: 'Owner identity' });
  const field = editor.getByLabel('Owner key');
  await field.fill('nsec1secretvalue');
  // The import is held until the field has been seen empty while the save runs.
  await page.evaluate(() => {
    const ipc = window.__QUELLAN_IPC__;
    const invoke = ipc.invoke.bind(ipc);
    window.__release = null;
    ipc.invoke = async (cmd, args) => {
      if (args?.action?.kind === 'import') await new Promise((resolve) => { window.__release = resolve; });
      return invoke(cmd, args);
    };
  });
  await editor.getByRole('button', { name: 'Save' }).click();
  await page.waitForFunction(() => window.__release !== null);
  assert.equal(await field.inputValue(), '');
  await page.evaluate(() => window.__release());
  await mirel.getByText('Configured').waitFor();
  const dispatches = await calls(page, 'plugin:mirel-identity|dispatch');
  assert.deepEqual(dispatches.map((d) => d.action), [{ kind: 'status' }, { kind: 'import', nsec: 'nsec1secretvalue' }, { kind: 'status' }]);
  await page.screenshot({ path: `${artifacts}/frontend_this_device.png`, fullPage: true });
  await context.close();
});
