// Settings in the program's own window (tools/runner_window.cpp under with_display): Browser's
// extension export writes the bundled extension into ~/Downloads and copies its path through the
// shell's clipboard; Network refuses a backend address the window's content policy blocks, and
// Cancel leaves the backend as it was.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startFakeProductBackend } from '../../tests/support/fake_product_backend.mjs';
import { Window, WindowBox, corsFront } from './support/program_window.mjs';

const PAGE = `
  const named = (root, sel, name) => [...root.querySelectorAll(sel)].find((e) => (e.getAttribute('aria-label') ?? e.innerText.trim()) === name);
  const settings = () => document.querySelector('[role=dialog][aria-label=Settings]');
  // A mouse press, as a user's click begins: the kit's tabs switch on the press, not on the click.
  const press = (el) => { el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 })); el.click(); };
  const type = (el, value) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
`;

// What the window shows, kept beside the other screenshots for a person to look at.
function screenshot(name) {
  const dir = `${process.env.VRELL_BINARY_DIR ?? '/tmp'}/test-artifacts`;
  fs.mkdirSync(dir, { recursive: true });
  execFileSync('import', ['-window', 'root', path.join(dir, `window_${name}.png`)], { timeout: 30000 });
}

async function openSection(win, label) {
  await win.until('the roster', `return !!document.querySelector('[data-testid=roster] button');`);
  if (!(await win.js(`${PAGE} return !!settings();`))) {
    await win.js(`${PAGE} named(document, 'button', 'Account menu').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' }));`);
    await win.until('the account menu', `${PAGE} return !!named(document, '[role=menuitem]', 'Settings');`);
    await win.js(`${PAGE} named(document, '[role=menuitem]', 'Settings').click();`);
  }
  await win.until(`the ${label} tab`, `${PAGE} return !!settings() && !!named(settings(), '[role=tab]', ${JSON.stringify(label)});`);
  await win.js(`${PAGE} press(named(settings(), '[role=tab]', ${JSON.stringify(label)}));`);
}

test('Settings → Browser exports the extension into ~/Downloads; Network refuses a backend the window may not reach', async () => {
  const product = await startFakeProductBackend();
  product.answer('/agents/deployments', { body: [{ id: '0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d', name: 'Alpha', state: 'STOPPED', runtime: 'codex' }] });
  const front = await corsFront(product.port);
  const box = new WindowBox(front.apiBase);
  const win = new Window(box);
  const exported = path.join(box.root, 'home', 'Downloads', 'Quellan Selected Tab');
  try {
    await win.ready();
    await openSection(win, 'Browser');
    const card = `document.querySelector('[data-testid=extension-export]')`;
    await win.until('the export card', `return ${card}?.innerText.includes('Included with this app · Host transport unavailable');`);
    screenshot('settings_browser');
    await win.js(`${PAGE} named(${card}, 'button', 'Export Chrome extension').click();`);
    await win.until('the export', `return ${card}?.innerText.includes('Exported 8 files to');`);
    assert.equal(await win.js(`return document.querySelector('[data-testid=export-directory]').textContent;`), exported);
    const files = fs.readdirSync(exported).sort();
    assert.equal(files.length, 8, files.join(' '));
    const manifest = JSON.parse(fs.readFileSync(path.join(exported, 'manifest.json'), 'utf8'));
    assert.equal(manifest.manifest_version, 3);
    const text = await win.js(`return ${card}.innerText;`);
    for (const line of ['chrome://extensions', 'in regular Chrome.', 'Developer mode', 'Load unpacked', 'Select the exported',
      'Chrome Web Store distribution is separate. Export does not submit the extension or enable the unavailable host transport.']) {
      assert.ok(text.includes(line), `${line} in ${text}`);
    }

    // The path goes through the shell's clipboard.
    await win.js(`${PAGE} named(${card}, 'button', 'Copy export path').click();`);
    await win.until('the copy', `return ${card}.innerText.includes('Copied');`);
    assert.equal(await win.js(`return await window.__QUELLAN_IPC__.invoke('plugin:clipboard-manager|read_text', {});`), exported);

    // Again: the same files are found in place and kept.
    await win.js(`${PAGE} named(${card}, 'button', 'Export again').click();`);
    await win.until('the second export', `${PAGE} return !!named(${card}, 'button', 'Export again') && !named(${card}, 'button', 'Exporting…');`);
    assert.equal(fs.readdirSync(exported).length, 8);
    assert.equal(await win.js(`return !!${card}.querySelector('[role=alert]');`), false);

    // Network: an address outside the window's policy is refused, nothing is saved, Cancel leaves.
    const config = fs.readFileSync(path.join(box.root, 'vrell-home', 'config'), 'utf8');
    const before = await win.js(`return await window.__QUELLAN_IPC__.invoke('auth_status', {});`);
    await openSection(win, 'Network');
    await win.until('the backend row', `${PAGE} return !!named(settings(), 'button', 'Change backend');`);
    await win.js(`${PAGE} named(settings(), 'button', 'Change backend').click();`);
    await win.until('the backend editor', `${PAGE} return !!named(settings(), 'input', 'Backend');`);
    await win.js(`${PAGE} type(named(settings(), 'input', 'Backend'), 'https://api.example.org');`);
    await win.js(`${PAGE} named(settings(), 'button', 'Save').click();`);
    await win.until('the refusal', `return document.querySelector('[role=dialog][aria-label=Settings] [role=alert]')?.textContent.includes("can't connect to api.example.org");`);
    assert.equal(await win.js(`${PAGE} return named(settings(), 'input', 'Backend')?.value;`), 'https://api.example.org');
    await win.js(`${PAGE} named(settings(), 'button', 'Cancel').click();`);
    await win.until('the editor closed', `${PAGE} return !named(settings(), 'input', 'Backend') && !!named(settings(), 'button', 'Change backend');`);
    assert.equal(fs.readFileSync(path.join(box.root, 'vrell-home', 'config'), 'utf8'), config);
    assert.deepEqual(await win.js(`return await window.__QUELLAN_IPC__.invoke('auth_status', {});`), before);
    // The window's page is still the signed-in workspace.
    assert.ok(await win.js(`return !!document.querySelector('[data-testid=roster] button');`));
    await win.js(`document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));`);
    await win.until('Settings closed', `return !document.querySelector('[role=dialog][aria-label=Settings]');`);
    screenshot('workspace');
  } finally {
    await win.end();
    await front.close();
    await product.close();
    box.remove();
  }
});
