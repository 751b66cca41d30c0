// Settings → Integrations → "This device" in the program's own window (tools/runner_window.cpp
// under with_display). Mac sharing with the real manager: enabling "@MBP" opens the host control
// socket to the fake host relay behind the page's backend, a reviewed connection is published for
// the roster's agent, and withdrawing it is acknowledged. The Mirel owner identity with the real
// relay-identity plugin on gnome-keyring: a key made by nostr-tools is imported, then removed.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import * as nip19 from 'nostr-tools/nip19';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';

import { createFakeHostRelay } from '../../tests/support/fake_host_relay.mjs';
import { startFakeProductBackend } from '../../tests/support/fake_product_backend.mjs';
import { KEY, Window, WindowBox, corsFront } from './support/program_window.mjs';
import { until } from './support/runner_driver.mjs';

const AGENT = '0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d';
const EXPOSURE = '6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b';

// Page helpers: elements by accessible name (their visible text: the kit's tabs hold a hidden copy
// of their label) inside the Mac sharing row, and typing into a React input.
const PAGE = `
  const named = (root, sel, name) => [...root.querySelectorAll(sel)].find((e) => (e.getAttribute('aria-label') ?? e.innerText.trim()) === name);
  const mac = () => document.querySelector('[aria-label="Mac sharing"]');
  const mirel = () => document.querySelector('section[aria-label="Mirel"]');
  const mirelStatus = () => mirel()?.querySelector('[data-testid=mirel-status]')?.textContent;
  // A mouse press, as a user's click begins: the kit's tabs switch on the press, not on the click.
  const press = (el) => { el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 })); el.click(); };
  const type = (el, value) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
`;

// Settings → Integrations once the window's workspace is up.
async function openIntegrations(win) {
  await win.until('the roster', `return !!document.querySelector('[data-testid=roster] button');`);
  // The account menu opens on a primary pointer press, then its "Settings" entry.
  await win.js(`${PAGE} named(document, 'button', 'Account menu').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' }));`);
  await win.until('the account menu', `${PAGE} return !!named(document, '[role=menuitem]', 'Settings');`);
  await win.js(`${PAGE} named(document, '[role=menuitem]', 'Settings').click();`);
  await win.until('the Integrations tab', `${PAGE} return !!named(document, '[role=tab]', 'Integrations');`);
  await win.js(`${PAGE} press(named(document, '[role=tab]', 'Integrations'));`);
}

test('Mac sharing in the window: enable "@MBP", publish a connect, withdraw it', async () => {
  const relay = createFakeHostRelay({ prefix: '' });
  const frames = [];
  relay.onControl = async (conn) => {
    conn.ws.on('message', (data, binary) => {
      if (binary) return;
      const frame = JSON.parse(data.toString());
      frames.push(frame);
      if (frame.type === 'ping') conn.send({ type: 'pong' });
      if (frame.type === 'publish') conn.send({ type: 'published', publisher: frame.publisher, exposure: EXPOSURE });
    });
    await conn.helloMessage();
    conn.send({ type: 'advertised', host_proof: 'proof-1' });
  };
  const product = await startFakeProductBackend();
  product.answer('/agents/deployments', { body: [{ id: AGENT, name: 'Alpha', state: 'RUNNING', runtime: 'codex' }] });
  // The relay lives beside the backend: its host sockets are taken off the front.
  const upgraded = [];
  const front = await corsFront(product.port, {
    upgrade(req, socket, head) {
      const at = req.url.indexOf('/hosts/');
      if (at < 0) return false;
      upgraded.push(req.url);
      req.url = req.url.slice(at);
      return relay.handleUpgrade(req, socket, head);
    },
  });
  const box = new WindowBox(front.apiBase);
  const win = new Window(box);
  try {
    await win.ready();
    await openIntegrations(win);
    await win.until('the Mac sharing row', `${PAGE} return mac()?.innerText.includes('sharing disabled');`);

    await win.js(`${PAGE} type(named(mac(), 'input', 'Handle on this Mac'), '@MBP');`);
    await win.js(`${PAGE} named(mac(), '[role=checkbox]', 'Enable Mac publisher').click();`);
    await win.until('sharing enabled', `${PAGE} return mac()?.innerText.includes('Available · sharing enabled');`);
    const control = await relay.connection('control');
    const hello = (await control.helloMessage()).json;
    assert.deepEqual([hello.name, hello.role, hello.bearer], ['mbp', 'host', KEY]);
    assert.match(upgraded[0], /\/ws\/hosts\/control$/);

    await win.js(`${PAGE} named(mac(), 'button', 'Review connection').click();`);
    await win.until('the review', `${PAGE} return mac()?.innerText.includes('127.0.0.1:5173');`);
    await win.js(`${PAGE} named(mac(), 'button', 'Publish connection').click();`);
    const item = `mac()?.querySelector('li[data-exposure="${EXPOSURE}"]')`;
    await win.until('the publication', `${PAGE} return ${item}?.innerText.includes('Published');`);
    assert.equal(await win.js(`${PAGE} return ${item}.getAttribute('aria-label');`), 'Connect to mbp:5173');
    const publish = frames.find((f) => f.type === 'publish');
    assert.ok(publish, JSON.stringify(frames));

    await win.js(`${PAGE} named(${item}, 'button', 'Withdraw publication').click();`);
    await win.until('the withdrawal', `${PAGE} return ${item}?.innerText.includes('Withdraw acknowledged');`);
    await until('the withdraw frame', () => frames.find((f) => f.type === 'withdraw'), 30000);
    assert.deepEqual(frames.find((f) => f.type === 'withdraw'), { type: 'withdraw', exposure: EXPOSURE });
  } finally {
    await win.end();
    await front.close();
    await product.close();
    box.remove();
  }
});

test('the Mirel owner identity in the window: a nostr-tools key imported into gnome-keyring, then removed', async () => {
  const secret = generateSecretKey();
  const nsec = nip19.nsecEncode(secret);
  const publicKey = getPublicKey(secret);
  const product = await startFakeProductBackend();
  product.answer('/agents/deployments', { body: [{ id: AGENT, name: 'Alpha', state: 'RUNNING', runtime: 'codex' }] });
  const front = await corsFront(product.port);
  const box = new WindowBox(front.apiBase);
  const win = new Window(box, { keyring: true });
  try {
    await win.ready();
    await openIntegrations(win);
    await win.until('the identity row', `${PAGE} return mirelStatus() === 'Not configured';`);
    await win.js(`${PAGE} named(mirel(), 'button', 'Manage').click();`);
    const dialog = `document.querySelector('[role=dialog][aria-label="Owner identity"]')`;
    await win.js(`${PAGE} type(named(${dialog}, 'input', 'Owner key'), ${JSON.stringify(nsec)});`);
    await win.js(`${PAGE} named(${dialog}, 'button', 'Save').click();`);
    await win.until('the saved identity', `${PAGE} return mirelStatus() === 'Configured';`);
    // A save that went through closes the dialog; opened again, it names the saved key.
    await win.js(`${PAGE} named(mirel(), 'button', 'Manage').click();`);
    const line = `Saved identity · ${publicKey.slice(0, 8)}…${publicKey.slice(-8)}`;
    await win.until('the key line', `${PAGE} return ${dialog}?.innerText.includes(${JSON.stringify(line)});`);
    assert.equal(await win.js(`${PAGE} return named(${dialog}, 'input', 'Owner key').value;`), '');

    await win.js(`${PAGE} named(${dialog}, 'button', 'Remove').click();`);
    await win.until('the removed identity', `${PAGE} return mirelStatus() === 'Not configured';`);
  } finally {
    await win.end();
    await front.close();
    await product.close();
    box.remove();
  }
});
