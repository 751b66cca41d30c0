// Rooms in chromium against the fake backend: set up a room with a first message that mentions
// its agent, a history catch-up whose cursor repeats, a send with a mention, and an attachment
// one byte over the limit refused before any upload; then an owned room: live messages, activity
// and typing through the observer, reactions, a reply, the inspector's tabs, an edit, an invite
// whose second step is retried, removing a person, a new session, archiving, and "Direct message
// instead"; and the room list's categories kept per account across a reload, with the transcript's
// added participants and a selection copied as Markdown.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, openSync, ftruncateSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { serveRoom } from '../../../../tests/support/fake_product/rooms.mjs';
import { browserSuite, openPage, serveEvents, signedIn } from './support.mjs';

const suite = browserSuite();
const { artifacts, fakes } = suite;

/** Picks an agent in "Set up this room": a press on its card, which holds the agent's checkbox. */
async function pickAgent(page, name) {
  const box = page.getByRole('checkbox', { name });
  await box.locator('xpath=..').click();
  assert.equal(await box.getAttribute('aria-checked'), 'true');
}

const row = (seq, body, sender = { id: 'u1', name: 'Ann', kind: 'user' }) => ({
  session_id: 'rs1', seq, role: 'user', acp: { type: 'room_message', messageId: `m${seq}`, body, sender, createdAt: new Date().toISOString() },
});

test('set up a room, read its history, send with a mention, refuse an oversized attachment', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }] });
  serveEvents(fake);
  serveRoom(fake, { room: { id: 'r1', title: 'Launch', status: 'live' }, sessions: [{ session_id: 'rs1' }] });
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
  fake.answer('/agents/sessions/rs1/messages', {
    handle(r) {
      const cursor = new URLSearchParams(r.query).get('cursor');
      const newest = [...messages].reverse();
      // Until the room's second message, catch-ups are offered a cursor that repeats; later ones read everything at once.
      if (messages.length < 3 && cursor === null) return { body: { items: newest.slice(0, 1), has_more: true, next_cursor: 'c1' } };
      if (messages.length < 3 && cursor === 'c1') return { body: { items: newest.slice(1), has_more: true, next_cursor: 'c1' } };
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

  const { page } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await page.getByRole('button', { name: 'Rooms', exact: true }).click();
  await page.getByText('No rooms yet. A room is one shared conversation with multiple agents.').waitFor();
  await page.getByRole('button', { name: 'New room' }).click();
  await page.getByLabel('Name this room').fill('Launch');
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByText('Pick at least one agent').waitFor();
  await pickAgent(page, 'Alpha');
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
  await page.getByRole('listbox', { name: 'Mention an agent' }).getByRole('option', { name: 'Alpha' }).click();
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

/** Polls `check` until it holds (the fake's state moves with the page's requests). */
async function until(check, what, limitMs = 20_000) {
  const end = Date.now() + limitMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const bodyOf = (r) => JSON.parse(r.body.toString());

test('an owned room: live, reactions, reply, inspector, edit, invite, people, new session, archive, direct message', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [
    { id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }, { id: 'b1', name: 'Beta', state: 'RUNNING', runtime: 'codex' },
  ] });
  serveEvents(fake);
  fake.answer('/agents/rooms', { body: { items: [{ id: 'r2', title: 'Ops', status: 'live' }] } });
  const room = serveRoom(fake, {
    room: { id: 'r2', title: 'Ops', status: 'live', agents: ['a1'] },
    sessions: [{ session_id: 'rs1', title: 'Ops', agent_turn_limit: 25, agents: [{ agent_id: 'a1', name: 'Alpha' }],
      users: [{ user_id: 'u1', name: 'Ann', role: 'owner' }, { user_id: 'u2', name: 'Bo', role: 'member' }] }],
    grants: [{ id: 'g1', subject_id: 'u1', role: 'owner' }, { id: 'g2', subject_id: 'u2', role: 'member' }],
    member: { id: 'g9', subject_type: 'user', subject_id: 'u3', role: 'member' },
  });
  room.push('rs1', { body: 'first from Bo', sender: { id: 'u2', name: 'Bo', kind: 'user' } });
  fake.answer('/agents/rooms/r2/grants/g2/revoke', { body: { ok: true } });

  const { page } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  // The conversation grant of an invite: refused once, then accepted.
  const grantCalls = [];
  await page.route('**/agents/sessions/rs1/grants/*', (route) => {
    grantCalls.push({ url: route.request().url(), body: route.request().postDataJSON() });
    return route.fulfill(grantCalls.length === 1 ? { status: 500, json: { detail: 'grant store down' } } : { status: 201, json: { ok: true } });
  });
  await page.getByRole('button', { name: 'Rooms', exact: true }).click();
  await page.getByTestId('rooms').getByRole('button', { name: 'Ops' }).click();
  const transcript = page.getByTestId('room-transcript');
  await transcript.getByText('first from Bo').waitFor();
  await until(() => room.observed('rs1') > 0, 'the observer');

  // Live message and room activity through the observer.
  room.push('rs1', { body: 'live from Alpha', sender: { id: 'a1', name: 'Alpha', kind: 'agent' } });
  await transcript.locator('[data-sender="agent"]').getByText('live from Alpha').waitFor();
  room.activity('rs1', [{ kind: 'agent', id: 'a1', expiresInMs: 60_000 }]);
  await page.getByTestId('room-activity').getByText('Alpha is active').waitFor();

  // Two keystrokes send one typing signal.
  const box = page.getByLabel('Room message');
  await box.pressSequentially('on');
  await until(() => room.state.typing.length >= 1, 'a typing signal');

  // A reaction added, then removed by pressing it again.
  await page.getByRole('button', { name: 'React 👍 to m1' }).click();
  const mine = transcript.locator('[data-reaction="👍"]');
  await mine.and(page.locator('[aria-pressed="true"]')).waitFor();
  assert.deepEqual(bodyOf(fake.requestsTo('/agents/sessions/rs1/room/messages/m1/reactions')[0]), { emoji: '👍' });
  await mine.click();
  await mine.waitFor({ state: 'detached' });
  const removed = fake.requestsTo('/agents/sessions/rs1/room/messages/m1/reactions')[1];
  assert.deepEqual([removed.method, new URLSearchParams(removed.query).get('emoji')], ['DELETE', '👍']);

  // A reply names the message; the draft and the reply clear after the send.
  await page.getByRole('button', { name: 'Reply to m1' }).click();
  await page.getByTestId('replying').getByText('first from Bo').waitFor();
  await box.fill('on it');
  await box.press('Enter');
  await transcript.getByText('on it').waitFor();
  await page.getByTestId('replying').waitFor({ state: 'detached' });
  const sent = bodyOf(fake.requestsTo('/agents/sessions/rs1/room/messages')[0]);
  assert.deepEqual([sent.body, sent.reply_to], ['on it', 'm1']);
  // "on" (two keystrokes) went out as one signal, stopped when the box lost focus; "on it" the same, stopped by the send.
  assert.deepEqual(room.state.typing.map((f) => f.active), [true, false, true, false]);

  // The inspector's tabs move with the arrow keys.
  const inspector = page.getByRole('complementary', { name: 'Room inspector' });
  await inspector.getByRole('tab', { name: 'Sessions' }).focus();
  await page.keyboard.press('ArrowRight');
  await inspector.getByText('No room brief yet.').waitFor();
  await page.keyboard.press('ArrowRight');
  await inspector.getByText('25 agent turns per message (default) · unlimited tokens').waitFor();
  assert.equal(await inspector.getByRole('tab', { name: 'Room settings' }).getAttribute('aria-selected'), 'true');

  // Editing the shared brief: a bad budget is refused before any request, then saved.
  await inspector.getByRole('button', { name: 'Edit room' }).click();
  const edit = page.getByRole('complementary', { name: 'Edit room' });
  await edit.getByLabel('Token budget').fill('lots');
  await edit.getByRole('button', { name: 'Save room' }).click();
  await edit.getByText('Token budget must be a whole number of zero or more.').waitFor();
  await edit.getByLabel('Token budget').fill('5000');
  await edit.getByLabel('Purpose').fill('Ship the launch');
  await edit.getByLabel('Rules').fill('be brief\n\ncite sources');
  await edit.getByRole('button', { name: 'Save room' }).click();
  await inspector.getByRole('tab', { name: 'Room brief' }).click();
  await inspector.getByText('Ship the launch').waitFor();
  const patch = fake.requestsTo('/agents/rooms/r2').filter((r) => r.method === 'PATCH').map(bodyOf);
  assert.deepEqual(patch, [{ title: 'Ops', purpose: 'Ship the launch', style: '', rules: ['be brief', 'cite sources'], token_limit: 5000, agent_turn_limit: null }]);

  // Inviting: the conversation grant fails once; the retry repeats only that step, with the same grant id.
  await inspector.getByRole('tab', { name: 'People' }).click();
  await inspector.getByText('You').waitFor();
  await inspector.getByRole('button', { name: 'Invite people' }).click();
  const invite = page.getByRole('complementary', { name: 'Invite people to Ops' });
  await invite.getByLabel('E-mail address').fill('cy@example.com');
  await invite.getByRole('button', { name: 'Enroll and add to conversation' }).click();
  await invite.getByTestId('invite-error').getByText(/^Room membership confirmed; access to this conversation could not be confirmed\. Retry to finish\. .*grant store down/).waitFor();
  await invite.getByRole('button', { name: 'Enroll and add to conversation' }).click();
  await invite.waitFor({ state: 'detached' });
  assert.equal(fake.requestsTo('/agents/rooms/r2/members').length, 1);
  assert.deepEqual(bodyOf(fake.requestsTo('/agents/rooms/r2/members')[0]), { email: 'cy@example.com' });
  assert.equal(grantCalls.length, 2);
  assert.equal(grantCalls[0].url, grantCalls[1].url);
  assert.deepEqual(grantCalls[1].body, { subject_type: 'user', subject_id: 'u3', member_grant_id: 'g9' });

  // Removing a person revokes their member grant.
  await inspector.getByRole('tab', { name: 'People' }).click();
  await inspector.locator('[data-user="u2"]').getByRole('button', { name: 'Remove' }).click();
  await fake.waitForRequests('/agents/rooms/r2/grants/g2/revoke', 1);

  // "New session" with an agent outside the room enrols it first, then opens the new conversation.
  await page.getByRole('combobox', { name: 'Agent for a new session' }).click();
  await page.getByRole('option', { name: 'Beta' }).click();
  await page.getByTestId('room').getByRole('button', { name: 'New session' }).click();
  // The enrolment's toast shows for 2.4 s.
  await page.getByTestId('room-toast').getByText('Beta added to Ops').waitFor();
  await page.getByRole('heading', { name: 'With b1' }).waitFor();
  const enrol = fake.requestsTo('/agents/rooms/r2').filter((r) => r.method === 'PATCH').map(bodyOf)[1];
  assert.deepEqual(enrol, { agents: ['a1', 'b1'] });
  assert.deepEqual(bodyOf(fake.requestsTo('/agents/rooms/r2/sessions').find((r) => r.method === 'POST')), { agent_id: 'b1' });

  // Archiving: nothing can be sent; the owner can restore.
  await page.getByRole('button', { name: 'Archive room' }).click();
  await page.getByRole('button', { name: 'Restore room' }).waitFor();
  assert.equal(await box.getAttribute('placeholder'), 'This room is archived.');
  assert.equal(await box.isDisabled(), true);
  await page.screenshot({ path: `${artifacts}/frontend_room_owner.png`, fullPage: true });

  // Setting up a room with one agent offers a direct message instead.
  await page.getByTestId('room').getByRole('button', { name: 'Rooms', exact: true }).click();
  await page.getByRole('button', { name: 'New room' }).click();
  await pickAgent(page, 'Beta');
  await page.getByRole('button', { name: 'Direct message instead' }).click();
  await page.locator('[data-testid="pane"][data-view="chat"]').waitFor();
  assert.equal(await page.getByTestId('title').textContent(), 'Beta');
});

test('the drawer\'s Rooms entry carries the categories: new category, Move to…, collapse, rename, delete, and New room', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }] });
  fake.answer('/agents/me', { body: { user_id: 'u1' } });
  serveEvents(fake);
  fake.answer('/agents/rooms', { body: { items: [
    { id: 'r2', title: 'Ops', status: 'live', updated_at: '2026-01-02T00:00:00Z' }, { id: 'r3', title: 'Hiring', status: 'live', updated_at: '2026-01-01T00:00:00Z' },
    { id: 'r4', title: 'Old', status: 'archived', updated_at: '2026-01-01T00:00:00Z' },
  ] } });
  const { page, context } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  const rooms = page.getByTestId('nav-rooms');
  // Without categories the live rooms are listed as they are.
  await rooms.getByRole('button', { name: 'Hiring', exact: true }).waitFor();
  assert.equal(await rooms.getByRole('button', { name: 'Old', exact: true }).count(), 0);
  await page.getByRole('button', { name: 'Rooms menu' }).click();
  await page.getByRole('menuitem', { name: 'New category' }).click();
  await rooms.getByLabel('Category name').fill('Work');
  await rooms.getByLabel('Category name').press('Enter');
  await rooms.getByRole('button', { name: 'Move Hiring to…' }).click();
  await page.getByRole('menuitemradio', { name: 'Work' }).click();
  const work = rooms.getByRole('list', { name: 'Work' });
  await work.getByRole('button', { name: 'Hiring', exact: true }).waitFor();
  await rooms.getByRole('list', { name: 'No category' }).getByRole('button', { name: 'Ops', exact: true }).waitFor();
  const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('desktop-ng-room-categories:u1')));
  assert.deepEqual(Object.values((await stored()).placement), [(await stored()).categories[0].id]);
  // The Rooms view shows the same grouping.
  await page.getByRole('button', { name: 'Rooms', exact: true }).click();
  await page.getByTestId('room-categories').getByRole('group', { name: 'Work' }).getByRole('button', { name: 'Hiring', exact: true }).waitFor();
  // Collapsed, its rooms hide; a room opens from the drawer.
  const toggle = rooms.getByRole('button', { name: /^Work \d+$/ });
  await toggle.click();
  assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
  await work.waitFor({ state: 'detached' });
  await toggle.click();
  await rooms.getByRole('button', { name: 'Work options' }).click();
  await page.getByRole('menuitem', { name: 'Rename category' }).click();
  await rooms.getByLabel('Rename category').fill('Focus');
  await rooms.getByLabel('Rename category').press('Enter');
  await rooms.getByRole('list', { name: 'Focus' }).getByRole('button', { name: 'Hiring', exact: true }).waitFor();
  await rooms.getByRole('button', { name: 'Focus options' }).click();
  const remove = page.getByRole('menuitem', { name: 'Delete category' });
  assert.equal(await remove.getAttribute('title'), 'Its rooms move back to No category. No room is deleted.');
  await remove.click();
  await rooms.getByRole('list', { name: 'Focus' }).waitFor({ state: 'detached' });
  await rooms.getByRole('button', { name: 'Hiring', exact: true }).waitFor();
  assert.deepEqual(await stored(), { categories: [], placement: {} });
  await page.screenshot({ path: `${artifacts}/frontend_nav_rooms.png` });
  // "New room" opens the room creator.
  await page.getByRole('button', { name: 'Rooms menu' }).click();
  await page.getByRole('menuitem', { name: 'New room' }).click();
  await page.getByRole('region', { name: 'Set up this room' }).waitFor();
  await context.close();
});

test('room categories survive a reload; added participants in the transcript; a selection copied as Markdown', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }] });
  serveEvents(fake);
  fake.answer('/agents/rooms', { body: { items: [
    { id: 'r2', title: 'Ops', status: 'live', updated_at: '2026-01-02T00:00:00Z' }, { id: 'r3', title: 'Hiring', status: 'live', updated_at: '2026-01-01T00:00:00Z' },
  ] } });
  const room = serveRoom(fake, {
    room: { id: 'r2', title: 'Ops', status: 'live', agents: ['a1'], created_at: '2026-01-05T09:00:00' },
    sessions: [{ session_id: 'rs1', title: 'Ops', agents: [{ agent_id: 'a1', name: 'Alpha' }] }],
    grants: [{ id: 'g1', subject_id: 'u1', role: 'owner' }],
  });
  // Local times, read alike by the page and by this test.
  room.push('rs1', { body: 'plan first', createdAt: '2026-01-05T15:04:00' });
  room.push('rs1', { body: 'on it\nnow', createdAt: '2026-01-05T16:30:00', sender: { id: 'a1', name: 'Alpha', kind: 'agent' } });
  fake.answer('/agents/sessions/rs1/room/events', { body: { items: [
    { id: 'e1', type: 'participant_added', participant: { kind: 'agent', id: 'a1', name: 'Alpha' }, created_at: '2026-01-05T16:00:00' },
    { id: 'e2', type: 'room_message', created_at: '2026-01-05T16:10:00' },
  ] } });

  const { page, context } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: fake.origin });
  await page.getByRole('button', { name: 'Rooms', exact: true }).click();
  const list = page.getByTestId('room-categories');
  await list.getByRole('button', { name: 'New category' }).click();
  await list.getByLabel('Category name').fill('  ');
  await list.getByRole('button', { name: 'Save' }).click();
  await list.getByText('Name the category.').waitFor();
  await list.getByLabel('Category name').fill('Work');
  await list.getByLabel('Category name').press('Enter');
  await list.getByRole('combobox', { name: 'Move Hiring to…' }).click();
  await page.getByRole('option', { name: 'Work' }).click();
  await list.getByRole('group', { name: 'Work' }).getByRole('button', { name: 'Hiring' }).waitFor();
  const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('desktop-ng-room-categories:u1')));
  const saved = await stored();
  assert.deepEqual([saved.categories.map((c) => c.name), Object.keys(saved.placement)], [['Work'], ['r3']]);

  // The grouping is the account's: it is there again after a reload, and a rename keeps its rooms.
  await page.reload();
  await page.getByRole('button', { name: 'Rooms', exact: true }).click();
  await list.getByRole('group', { name: 'Work' }).getByRole('button', { name: 'Hiring' }).waitFor();
  await list.getByRole('button', { name: 'Rename category' }).click();
  await list.getByLabel('Rename category').fill('Focus');
  await list.getByRole('button', { name: 'Save' }).click();
  await list.getByRole('group', { name: 'Focus' }).getByRole('button', { name: 'Hiring' }).waitFor();
  // Deleting the category deletes no room: Hiring is back under "No category".
  const remove = list.getByRole('button', { name: 'Delete category' });
  assert.equal(await remove.getAttribute('title'), 'Its rooms move back to No category. No room is deleted.');
  await remove.click();
  await list.getByRole('group', { name: 'Focus' }).waitFor({ state: 'detached' });
  await list.getByRole('button', { name: 'Hiring' }).waitFor();
  assert.deepEqual(await stored(), { categories: [], placement: {} });

  // The transcript: the added participant between the two messages, by time; the creation time.
  await list.getByRole('button', { name: 'Ops' }).click();
  const transcript = page.getByTestId('room-transcript');
  await transcript.getByText('Alpha was added to the room').waitFor();
  const order = await transcript.locator('li:not(.day)').evaluateAll((rows) => rows.map((r) => (r.dataset.added ? `+${r.dataset.added}` : `m${r.dataset.seq}`)));
  assert.deepEqual(order, ['m1', '+a1', 'm2']);
  await page.getByTestId('room-created').getByText('Created 5 January 2026 at 9:00 AM').waitFor();

  await transcript.getByRole('checkbox', { name: 'Select message 1' }).check();
  await transcript.getByRole('checkbox', { name: 'Select message 2' }).check();
  await page.getByTestId('room-selection').getByRole('button', { name: 'Copy as Markdown' }).click();
  await page.getByTestId('room-selection').getByRole('button', { name: 'Copied' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
    '**Ann** (5 January 2026 at 3:04 PM):\n\nplan first\n\n**Alpha** (5 January 2026 at 4:30 PM):\n\non it\nnow');
  await page.screenshot({ path: `${artifacts}/frontend_room_categories.png`, fullPage: true });
});
