// Rooms in chromium against the fake backend: set up a room with a first message that mentions
// its agent, a history catch-up whose cursor repeats, a send with a mention, and an attachment
// one byte over the limit refused before any upload.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, openSync, ftruncateSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { launch, openPage, serveEvents, signedIn } from './support.mjs';

const artifacts = `${process.env.VRELL_BINARY_DIR ?? '/tmp'}/test-artifacts`;
mkdirSync(artifacts, { recursive: true });
let browser;
const fakes = [];
before(async () => { browser = await launch(); });
after(async () => {
  await browser?.close();
  for (const fake of fakes) await fake.close();
});

const row = (seq, body, sender = { id: 'u1', name: 'Ann', kind: 'user' }) => ({
  session_id: 'rs1', seq, role: 'user', acp: { type: 'room_message', messageId: `m${seq}`, body, sender, createdAt: new Date().toISOString() },
});

test('set up a room, read its history, send with a mention, refuse an oversized attachment', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }] });
  serveEvents(fake);
  const rooms = [];
  fake.answer('/agents/rooms', {
    handle(r) {
      if (r.method === 'POST') {
        const body = JSON.parse(r.body.toString());
        rooms.push({ id: 'r1', title: body.title, status: 'live', updated_at: '2026-01-01T00:00:00Z' });
        return { status: 201, body: { id: 'r1', title: body.title, sessions: [{ room_id: 'r1', session_id: 'rs1' }] } };
      }
      return { body: { items: rooms, next_cursor: null } };
    },
  });
  fake.answer('/agents/rooms/r1/sessions', { body: { items: [{ room_id: 'r1', session_id: 'rs1', title: 'Launch', owner_id: 'u1', status: 'live', agents: [{ agent_id: 'a1', name: 'Alpha' }] }] } });
  const messages = [];
  let heads = 0;
  fake.answer('/agents/sessions/rs1/messages', {
    handle(r) {
      const cursor = new URLSearchParams(r.query).get('cursor');
      const newest = [...messages].reverse();
      // The first catch-up is offered a cursor that repeats; later ones read everything at once.
      if (cursor === null && heads++ === 0) return { body: { items: newest.slice(0, 1), has_more: true, next_cursor: 'c1' } };
      if (cursor === 'c1') return { body: { items: newest.slice(1), has_more: true, next_cursor: 'c1' } };
      return { body: { items: newest, has_more: false, next_cursor: null } };
    },
  });
  fake.answer('/agents/sessions/rs1/room/messages', {
    handle(r) {
      const body = JSON.parse(r.body.toString());
      messages.push(row(messages.length + 1, body.body));
      return { status: 201, body: { ok: true } };
    },
  });
  messages.push(row(1, 'earlier note'));

  const { page } = await openPage(browser, fake.origin, { storage: signedIn(fake) });
  await page.getByRole('button', { name: 'Rooms', exact: true }).click();
  await page.getByText('No rooms yet. A room is one shared conversation with multiple agents.').waitFor();
  await page.getByRole('button', { name: 'New room' }).click();
  await page.getByLabel('Name this room').fill('Launch');
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByText('Pick at least one agent').waitFor();
  await page.getByRole('checkbox', { name: 'Alpha' }).check();
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByLabel('First message').fill('@alpha kick off');
  await page.getByRole('button', { name: 'Create room' }).click();

  await page.getByTestId('room-transcript').getByText('kick off').waitFor();
  const created = JSON.parse(fake.requests.find((r) => r.method === 'POST' && r.path === '/agents/rooms').body.toString());
  assert.deepEqual(created, { title: 'Launch', agents: ['a1'], token_limit: null, agent_turn_limit: null, rules: [] });
  const first = JSON.parse(fake.requestsTo('/agents/sessions/rs1/room/messages')[0].body.toString());
  assert.deepEqual(first.mentions, ['a1']);
  await page.getByTestId('room-error').getByText('History recovery incomplete: History cursor did not advance').waitFor();

  // A send with a mention (the picker fills the name); the catch-up after it succeeds.
  const box = page.getByLabel('Room message');
  assert.equal(await box.getAttribute('placeholder'), 'Message Launch or @mention');
  await box.pressSequentially('hello @al');
  await page.getByRole('listbox', { name: 'Mention an agent' }).getByRole('button', { name: 'Alpha' }).click();
  await box.press('Enter');
  await page.getByTestId('room-transcript').getByText('hello @Alpha').waitFor();
  const second = JSON.parse(fake.requestsTo('/agents/sessions/rs1/room/messages')[1].body.toString());
  assert.deepEqual([second.body, second.mentions], ['hello @Alpha ', ['a1']]);
  await page.getByTestId('room-error').waitFor({ state: 'detached' });
  await page.getByText('Every agent in this room sees what you send.').waitFor();

  // 52,428,801 bytes: refused with the room's text, nothing uploaded.
  const dir = mkdtempSync(join(tmpdir(), 'room-'));
  const big = join(dir, 'big.bin');
  const fd = openSync(big, 'w');
  ftruncateSync(fd, 52_428_801);
  closeSync(fd);
  await page.getByLabel('Attach files to the room').setInputFiles(big);
  await page.getByTestId('room-notice').getByText('big.bin is over 50 MiB, too large to attach.').waitFor();
  assert.equal(fake.requestsTo('/agents/sessions/rs1/room/attachments').length, 0);
  await page.screenshot({ path: `${artifacts}/frontend_rooms.png`, fullPage: true });
});
