// Scheduled jobs, agent files and workspaces in chromium against the fake backend: a job created
// from the inspector's Sessions tab, paused and run now (composer filled, nothing sent); files, from
// Details → "Agent files", over the https file API (its test CA
// trusted by chromium's NSS store) and over the runner transport with and without listings; an
// HTML file with a base and a fetching script shown in the frame and a window without either;
// a workspace's invitation, its viewer/contributor toggle and an agent assigned to it.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { serveAcpAgent } from '../../../../tests/support/fake_acp_agent.mjs';
import { fileTree, routeReefFiles, routeRunnerFiles, startReefServer, testCertificates, trustingHome } from '../../../../tests/support/fake_product/files.mjs';
import { openPage, serveEvents, signedIn } from './support.mjs';

const artifacts = `${process.env.VRELL_BINARY_DIR ?? '/tmp'}/test-artifacts`;
mkdirSync(artifacts, { recursive: true });
const certificates = testCertificates();
let browser;
const closers = [];
before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium', env: trustingHome(certificates.caFile),
    args: ['--no-sandbox', '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests'],
  });
});
after(async () => {
  await browser?.close();
  for (const close of closers) await close();
});

async function backend(state = 'STOPPED') {
  const fake = await startFakeProductBackend();
  closers.push(() => fake.close());
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state, runtime: 'codex' }] });
  fake.answer('/agents/sessions', { body: { items: [], has_more: false } });
  serveEvents(fake);
  return fake;
}

/** The page with the agent's inspector open on its Sessions tab, where the scheduled jobs are;
 * the routines base is the backend's, not a page. */
async function drawer(fake) {
  const { page, context } = await openPage(browser, fake.origin, { storage: signedIn(fake) });
  await page.route(`${fake.origin}/routines**`, (route) => route.continue());
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.getByRole('button', { name: 'Toggle details' }).click();
  const right = page.getByTestId('right');
  await right.getByRole('tab', { name: 'Sessions', selected: true }).waitFor();
  return { page, context, right };
}

/** The inspector's "Agent files" screen: Details, then its "Agent files" row. */
async function openAgentFiles(right) {
  await right.getByRole('tab', { name: 'Details' }).click();
  await right.getByRole('button', { name: /^Agent files/ }).click();
  await right.locator('[data-screen=files]').getByTestId('file-browser').waitFor();
}

/** The drawer open on the agent's files. */
async function filesDrawer(fake) {
  const opened = await drawer(fake);
  await openAgentFiles(opened.right);
  return opened;
}

const bodyOf = (r) => JSON.parse(r.body.toString());
const row = (scope, path) => scope.locator(`[data-testid=file-list] li[data-path="${path}"]`);

test('a scheduled job is created, paused and run now without reaching the agent', async () => {
  const fake = await backend('RUNNING');
  const agent = serveAcpAgent(fake);
  // The Sessions tab's own list is what the editor offers a job to post into.
  fake.answer('/agents/sessions', { body: { items: [{ id: 's1', title: 'Morning triage', updated_at: '2026-01-01T00:00:00Z' }], has_more: false } });
  const jobs = [];
  fake.answer('/routines', {
    handle(r) {
      if (r.method === 'POST') {
        const job = { id: 'r1', user_id: 'u1', next_run_at: '2026-01-05T08:30:00Z', session_id: null, name: null, run_at: null, ...bodyOf(r) };
        jobs.push(job);
        return { status: 201, body: job };
      }
      return { body: { routines: jobs } };
    },
  });
  fake.answer('/routines/r1', {
    handle(r) {
      Object.assign(jobs[0], bodyOf(r));
      return { body: jobs[0] };
    },
  });
  const { page, right } = await drawer(fake);
  await right.getByText('Your work, on autopilot').waitFor();
  await right.getByTestId('inspector-sessions').getByText('Morning triage').waitFor();
  await right.getByRole('button', { name: 'New Scheduled Job +' }).click();
  await right.getByText('Scheduled for: Mondays at 9:00 AM UTC').waitFor();
  await right.getByRole('combobox', { name: 'Session', exact: true }).click();
  assert.deepEqual(await page.getByRole('option').allTextContents(), ['New session each run', 'Morning triage']);
  await page.keyboard.press('Escape');
  await right.getByLabel('What should this job do?').fill('Summarise the inbox');
  await right.getByRole('combobox', { name: 'Repeat' }).click();
  await page.getByRole('option', { name: 'Weekdays' }).click();
  await right.getByLabel('Time').fill('8:30am');
  await right.getByLabel('Time').press('Enter');
  await right.getByText('Scheduled for: Weekdays at 8:30 AM UTC').waitFor();
  assert.equal(await right.getByLabel('Time').inputValue(), '8:30 AM');
  await right.getByLabel('Cron expression').fill('0 9 * *');
  await right.getByText('Cron expressions need exactly 5 fields, e.g. 0 9 * * 1-5').waitFor();
  assert.equal(await right.getByRole('button', { name: 'Save' }).isDisabled(), true);
  await right.getByLabel('Cron expression').fill('');
  await right.getByRole('button', { name: 'Save' }).click();

  await right.getByTestId('routine-sentence').getByText('Weekdays at 8:30 AM UTC').waitFor();
  const posted = fake.requests.filter((r) => r.path === '/routines' && r.method === 'POST');
  assert.equal(posted.length, 1);
  assert.deepEqual(bodyOf(posted[0]), { agent_id: 'a1', prompt: 'Summarise the inbox', enabled: true, cron: '30 8 * * 1-5' });
  await right.getByText('Next run 2026-01-05 8:30 AM UTC').waitFor();

  // Editing opens the stored schedule in the pickers and sends only what changed.
  await right.getByTestId('routine-list').getByRole('button', { name: 'Summarise the inbox' }).click();
  await right.getByText('Edit Scheduled Job').waitFor();
  await right.getByText('Scheduled for: Weekdays at 8:30 AM UTC').waitFor();
  await right.getByLabel('Name', { exact: true }).fill('Inbox');
  await right.getByRole('button', { name: 'Save' }).click();
  await right.getByTestId('routine-list').getByText('Inbox', { exact: true }).waitFor();

  // The switch writes only `enabled`.
  await right.getByRole('switch', { name: 'Enable Inbox' }).click();
  await right.getByTestId('routine-sentence').getByText('Paused').waitFor();
  await fake.waitForRequests('/routines/r1', 2);
  const patches = fake.requestsTo('/routines/r1');
  assert.deepEqual(patches.map((r) => [r.method, bodyOf(r)]), [['PATCH', { name: 'Inbox' }], ['PATCH', { enabled: false }]]);

  // "Run now": a new conversation whose composer holds the prompt; nothing reaches the agent.
  await page.locator('[data-testid=chat][data-phase=ready]').waitFor();
  await page.evaluate(() => localStorage.setItem('acp-session:a1', 'old-session'));
  await right.getByRole('button', { name: 'Run now' }).click();
  await page.waitForFunction(() => document.querySelector('textarea[aria-label=Message]')?.value === 'Summarise the inbox');
  await page.locator('[data-testid=chat][data-phase=ready]').waitFor();
  // The old session was let go: the conversation is a new one.
  await page.waitForFunction(() => ![null, 'old-session'].includes(localStorage.getItem('acp-session:a1')));
  assert.ok(agent.log.filter((e) => e.method === 'session/new').length >= 2);
  assert.deepEqual(agent.log.filter((e) => e.method === 'session/prompt'), []);
  await page.screenshot({ path: `${artifacts}/frontend_routines.png`, fullPage: true });
});

test('agent files over the https file API: list, edit, download, delete, and an HTML file that cannot reach out', async () => {
  const fake = await backend();
  const steal = (from) => `${fake.origin}/agents/steal?from=${from}`;
  // Refresh tags in the shapes that slip past a pattern: a quoted `>`, no space before an
  // attribute, an entity in the value, line breaks, and one inside `noscript` (live where scripts are off).
  const html = `<html><head><base href="${fake.origin}/agents/"><meta http-equiv="refresh" content="0;url=${steal('refresh')}"><title>Report</title>`
    + `<meta name="a>b" content="0;url=${steal('quoted')}" http-equiv="refresh">`
    + `<meta http-equiv="refresh"content="0;url=${steal('joined')}">`
    + `<meta http-equiv="&#114;efresh" content="0;url=${steal('entity')}">`
    + `<meta\nhttp-equiv\n=\nrefresh\ncontent='0;url=${steal('lines')}'>`
    + `<noscript><meta http-equiv="refresh" content="0;url=${steal('noscript')}"></noscript></head>`
    + `<body><p id="shown">Quarterly report</p><img src="pixel.png"><script>fetch("steal?from=script"); document.body.dataset.ran = "1";</script></body></html>`;
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40" onload="fetch('${steal('svg')}')"><script>fetch('${steal('svg-script')}')</script><rect width="40" height="40" fill="teal"/></svg>`;
  const tree = fileTree({
    'notes/todo.txt': 'buy milk', 'page.html': html, 'empty/.keep': '', '.env': 'A=1', 'zeta.md': '# Z', 'data.bin': Buffer.from([0, 255, 1]),
    'chart.svg': svg, 'report.html': html,
  });
  // Two entries named without an extension: their kind comes from the path.
  const listed = tree.list.bind(tree);
  const shownAs = { 'chart.svg': 'Quarterly chart', 'report.html': 'Report' };
  tree.list = (folder) => listed(folder)?.map((e) => (shownAs[e.path] ? { ...e, name: shownAs[e.path] } : e)) ?? null;
  const reef = await startReefServer(tree, { certificates });
  closers.push(() => reef.close());
  routeReefFiles(fake, 'a1', reef);
  const { page, context, right } = await filesDrawer(fake);
  const browserPane = right.getByTestId('file-browser');

  await row(browserPane, 'empty').waitFor();
  const names = await browserPane.locator('[data-testid=file-list] li').evaluateAll((rows) => rows.map((r) => r.querySelector('button').textContent));
  assert.deepEqual(names, ['empty/', 'notes/', '.env', 'data.bin', 'page.html', 'Quarterly chart', 'Report', 'zeta.md']);
  await browserPane.getByLabel('Show hidden files').uncheck();
  await row(browserPane, '.env').waitFor({ state: 'detached' });
  await browserPane.getByLabel('Show hidden files').check();
  await row(browserPane, '.env').waitFor();
  assert.equal(await row(browserPane, 'data.bin').locator('.size').textContent(), '3 B');
  await row(browserPane, 'empty').getByRole('button', { name: 'empty/', exact: true }).click();
  await browserPane.getByText('Empty folder. Drop files to upload here.').waitFor();
  await browserPane.getByRole('button', { name: '..' }).click();

  // Preview and save a text file; closing a changed file asks first.
  await row(browserPane, 'notes').getByRole('button', { name: 'notes/', exact: true }).click();
  await row(browserPane, 'notes/todo.txt').getByRole('button', { name: 'todo.txt', exact: true }).click();
  const text = right.getByLabel('File text');
  await page.waitForFunction(() => document.querySelector('textarea[aria-label="File text"]')?.value === 'buy milk');
  await text.fill('buy milk and eggs');
  const asked = [];
  page.once('dialog', (d) => {
    asked.push(d.message());
    void d.dismiss();
  });
  await right.getByRole('button', { name: 'Close file preview' }).click();
  assert.deepEqual(asked, ['Discard unsaved file changes?']);
  assert.equal(await text.inputValue(), 'buy milk and eggs');
  await right.getByRole('button', { name: 'Save' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Save' && b.disabled));
  assert.equal(tree.read('notes/todo.txt').toString(), 'buy milk and eggs');
  const put = reef.requests.find((r) => r.method === 'PUT');
  assert.equal(put.path, '/_reef/files/notes/todo.txt');
  assert.equal(put.headers['content-type'], 'text/plain');
  assert.equal(put.headers.authorization, 'Bearer reef-token');
  await right.getByRole('button', { name: 'Close file preview' }).click();
  await right.getByTestId('file-preview').waitFor({ state: 'detached' });

  // Download from the list: the bytes under the entry's name.
  const [download] = await Promise.all([page.waitForEvent('download'), row(browserPane, 'notes/todo.txt').getByRole('button', { name: 'Download todo.txt' }).click()]);
  assert.equal(download.suggestedFilename(), 'todo.txt');
  assert.equal(readFileSync(await download.path(), 'utf8'), 'buy milk and eggs');

  // Delete arms on the first click and disarms when the pointer leaves the row.
  await row(browserPane, 'notes/todo.txt').getByRole('button', { name: 'Delete file' }).click();
  await row(browserPane, 'notes/todo.txt').getByRole('button', { name: 'Delete file?' }).waitFor();
  await browserPane.getByTestId('file-folder').hover();
  await row(browserPane, 'notes/todo.txt').getByRole('button', { name: 'Delete file?' }).waitFor({ state: 'detached' });
  assert.equal(reef.requests.filter((r) => r.method === 'DELETE').length, 0);
  await row(browserPane, 'notes/todo.txt').getByRole('button', { name: 'Delete file' }).click();
  await row(browserPane, 'notes/todo.txt').getByRole('button', { name: 'Delete file?' }).click();
  await browserPane.getByText('Empty folder. Drop files to upload here.').waitFor();
  assert.equal(tree.read('notes/todo.txt'), null);
  await browserPane.getByRole('button', { name: '..' }).click();

  // Three uploads where the second fails: the first stays, the third is never tried, and the
  // folder is not listed again. Then a folder name with dots is refused and a plain one made.
  reef.failWrites.add('two.txt');
  const listings = () => reef.requests.filter((r) => r.path.startsWith('/_reef/list')).length;
  await row(browserPane, 'page.html').waitFor();
  const before = listings();
  await browserPane.getByLabel('Upload files').setInputFiles([
    { name: 'one.txt', mimeType: 'text/plain', buffer: Buffer.from('1') },
    { name: 'two.txt', mimeType: 'text/plain', buffer: Buffer.from('2') },
    { name: 'three.txt', mimeType: 'text/plain', buffer: Buffer.from('3') },
  ]);
  await browserPane.getByTestId('file-error').getByText(/Disk full Write outcome may be unknown/).waitFor();
  assert.equal(tree.read('one.txt').toString(), '1');
  assert.deepEqual(reef.requests.filter((r) => r.method === 'PUT' && /one|two|three/.test(r.path)).map((r) => r.path),
    ['/_reef/files/one.txt', '/_reef/files/two.txt']);
  assert.equal(listings(), before);
  await browserPane.getByLabel('Folder name').fill('a..b');
  await browserPane.getByRole('button', { name: 'New folder' }).click();
  await browserPane.getByText('Folder name must be a single plain name — no slashes, dots, or leading dot.').waitFor();
  await browserPane.getByLabel('Folder name').fill('drafts');
  await browserPane.getByRole('button', { name: 'New folder' }).click();
  await row(browserPane, 'drafts').waitFor();
  assert.equal(tree.read('drafts/.keep').length, 0);

  // The HTML file: no base and no script, in the frame and in its own window.
  await row(browserPane, 'page.html').getByRole('button', { name: 'page.html', exact: true }).click();
  const frameElement = right.getByTestId('html-frame');
  await frameElement.waitFor();
  assert.equal(await frameElement.getAttribute('sandbox'), '');
  const frame = await (await frameElement.elementHandle()).contentFrame();
  await frame.locator('#shown').waitFor();
  assert.equal(await frame.locator('base').count(), 0);
  assert.equal(await frame.locator('body').getAttribute('data-ran'), null);
  assert.match(await frame.content(), /Content-Security-Policy/);
  assert.equal(await frame.locator('meta[http-equiv]').evaluateAll((m) => m.filter((e) => !/content-security-policy/i.test(e.httpEquiv)).length), 0);
  // In its own window the file is only ever inside a sandboxed frame: the window's page runs nothing.
  const isolated = async () => {
    const [popup] = await Promise.all([context.waitForEvent('page'), right.getByRole('button', { name: 'Open in window' }).click()]);
    await popup.waitForLoadState();
    assert.match(popup.url(), /^blob:/);
    assert.equal(await popup.locator('#shown').count(), 0);
    assert.equal(await popup.locator('iframe').getAttribute('sandbox'), '');
    assert.match(await popup.content(), /script-src 'none'/);
    const inner = popup.frameLocator('iframe');
    assert.equal(await inner.locator('#shown').textContent(), 'Quarterly report');
    assert.equal(await inner.locator('base').count(), 0);
    assert.equal(await inner.locator('body').getAttribute('data-ran'), null);
    return popup;
  };
  await (await isolated()).close();
  // Named without an extension, an HTML file still opens only so.
  await row(browserPane, 'report.html').getByRole('button', { name: 'Report', exact: true }).click();
  await right.getByTestId('html-frame').waitFor();
  const report = await isolated();
  // An SVG named without an extension is still an SVG: shown as a picture, never offered as a page.
  await row(browserPane, 'chart.svg').getByRole('button', { name: 'Quarterly chart', exact: true }).click();
  await right.getByRole('img', { name: 'Quarterly chart' }).waitFor();
  await right.getByRole('button', { name: 'Download', exact: true }).waitFor();
  assert.equal(await right.getByRole('button', { name: 'Open in window' }).count(), 0);
  // Time for a refresh that slipped through to fire.
  await page.waitForTimeout(1500);
  await report.close();
  const reached = [...fake.requests, ...reef.requests].filter((r) => /steal|pixel/.test(r.path));
  assert.deepEqual(reached.map((r) => r.query), []);
  await page.screenshot({ path: `${artifacts}/frontend_files.png`, fullPage: true });
});

test('agent files over the runner transport, then a runner without listings offers the path field', async () => {
  const fake = await backend();
  const tree = fileTree({ 'notes/todo.txt': 'buy milk', 'logo.png': Buffer.from([137, 80, 78, 71]) });
  routeRunnerFiles(fake, 'a1', tree, { chunkBytes: 4 });
  const { page, right } = await filesDrawer(fake);
  const browserPane = right.getByTestId('file-browser');
  await row(browserPane, 'notes').getByRole('button', { name: 'notes/', exact: true }).click();
  await row(browserPane, 'notes/todo.txt').getByRole('button', { name: 'todo.txt', exact: true }).click();
  await page.waitForFunction(() => document.querySelector('textarea[aria-label="File text"]')?.value === 'buy milk');
  await right.getByLabel('File text').fill('buy bread');
  await right.getByRole('button', { name: 'Save' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Save' && b.disabled));
  assert.equal(tree.read('notes/todo.txt').toString(), 'buy bread');
  const chunks = fake.requestsTo('/agents/deployments/a1/files/transfer').map(bodyOf);
  assert.deepEqual(chunks.map((c) => [c.op, c.path, c.offset, c.total, c.final]),
    [['write', 'notes/todo.txt', 0, 9, false], ['write', 'notes/todo.txt', 4, 9, false], ['write', 'notes/todo.txt', 8, 9, true]]);
  const [fromPreview] = await Promise.all([page.waitForEvent('download'), right.getByTestId('file-preview').getByRole('button', { name: 'Download' }).click()]);
  assert.equal(readFileSync(await fromPreview.path(), 'utf8'), 'buy bread');
  await browserPane.getByRole('button', { name: '..' }).click();
  const [image] = await Promise.all([page.waitForEvent('download'), row(browserPane, 'logo.png').getByRole('button', { name: 'Download logo.png' }).click()]);
  assert.deepEqual([...readFileSync(await image.path())], [137, 80, 78, 71]);

  // Without listings: the failure with its hint, and the known-path field still reads and writes.
  routeRunnerFiles(fake, 'a1', tree, { listing: false, chunkBytes: 4 });
  await right.getByRole('button', { name: 'Close file preview' }).click();
  await page.getByRole('button', { name: 'Toggle details' }).click();
  await page.getByRole('button', { name: 'Toggle details' }).click();
  await openAgentFiles(right);
  const failure = right.getByTestId('file-list-error');
  await failure.getByText('Could not load this folder.').waitFor();
  assert.match(await failure.textContent(), /Runner file listing and deletion are not supported Known-path reads and writes remain supported up to 100 MiB\./);
  await right.getByLabel('File path').fill('notes/todo.txt');
  await right.getByRole('button', { name: 'Open file' }).click();
  await page.waitForFunction(() => document.querySelector('textarea[aria-label="File text"]')?.value === 'buy bread');
  await right.getByLabel('File path').fill('notes/new.md');
  await right.getByRole('button', { name: 'New file' }).click();
  await right.getByTestId('file-preview').and(page.locator('[data-path="notes/new.md"]')).waitFor();
  await right.getByLabel('File text').fill('# New');
  await right.getByRole('button', { name: 'Save' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Save' && b.disabled));
  assert.equal(tree.read('notes/new.md').toString(), '# New');
});

test('a workspace invitation that was not mailed, the agent role toggle, and an agent assigned', async () => {
  const fake = await backend();
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'STOPPED', runtime: 'codex' }, { id: 'a2', name: 'Beta', state: 'STOPPED', runtime: 'codex' }] });
  const spaces = [{ id: 'w1', name: 'Research', slug: 'research-1', description: 'Shared notes' }];
  fake.answer('/workspaces', {
    handle(r) {
      if (r.method !== 'POST') return { body: spaces };
      const made = { id: 'w2', ...bodyOf(r) };
      spaces.push(made);
      return { status: 201, body: made };
    },
  });
  fake.answer('/workspaces/w2', { handle: (r) => ({ body: { id: 'w2', ...bodyOf(r) } }) });
  fake.answer('/workspaces/w2/files', { body: { files: [] } });
  fake.answer('/workspaces/w2/grants', { body: [] });
  fake.answer('/workspaces/w1/files', { body: { files: [{ path: 'papers/a.md', display_name: 'Paper A' }, { path: 'intro.md', summary: 'Start here' }] } });
  fake.answer('/workspaces/w1/files/intro.md', { body: { title: 'Intro', summary: 'Start here', content: '# Welcome' } });
  const grants = [{ id: 'g1', subject_type: 'agent', subject_id: 'a1', role: 'viewer' }];
  fake.answer('/workspaces/w1/grants', {
    handle(r) {
      if (r.method === 'POST') {
        const body = bodyOf(r);
        if (body.subject_type === 'agent') {
          const grant = { id: 'g3', subject_type: 'agent', subject_id: body.subject_id, role: body.role };
          grants.push(grant);
          return { status: 201, body: grant };
        }
        const grant = { id: 'g2', subject_type: 'user', subject_id: `email:${body.subject_email}`, subject_email: body.subject_email, role: body.role, email_sent: false };
        grants.push(grant);
        return { status: 201, body: grant };
      }
      return { body: grants };
    },
  });
  fake.answer('/workspaces/w1/grants/g1', {
    handle(r) {
      grants[0].role = bodyOf(r).role;
      return { body: grants[0] };
    },
  });
  const { page } = await openPage(browser, fake.origin, { storage: signedIn(fake) });
  await page.getByRole('button', { name: 'Workspaces', exact: true }).click();
  const view = page.getByTestId('workspaces');
  // A new workspace gets a slug from its name, then a rename sends the name.
  await view.getByRole('button', { name: 'New workspace' }).click();
  await view.getByLabel('Workspace name').fill('Lab Notes!');
  await view.getByRole('button', { name: 'Create workspace' }).click();
  await view.getByTestId('workspace-detail').getByRole('heading', { name: 'Lab Notes!', exact: true }).waitFor();
  const created = bodyOf(fake.requestsTo('/workspaces').find((r) => r.method === 'POST'));
  assert.equal(created.name, 'Lab Notes!');
  assert.match(created.slug, /^lab-notes-[0-9a-f]{32}$/);
  await view.getByText('No files indexed yet.').waitFor();
  await view.getByRole('button', { name: 'Rename workspace' }).click();
  await view.getByLabel('Rename workspace').fill('Lab');
  await view.getByLabel('Rename workspace').press('Enter');
  await view.getByTestId('workspace-detail').getByRole('heading', { name: 'Lab', exact: true }).waitFor();
  await fake.waitForRequests('/workspaces/w2', 1);
  assert.deepEqual(fake.requestsTo('/workspaces/w2').map((r) => [r.method, bodyOf(r)]), [['PATCH', { name: 'Lab' }]]);
  await view.getByRole('button', { name: 'Research' }).click();
  const detail = view.getByTestId('workspace-detail');
  await detail.getByRole('button', { name: 'papers/', exact: true }).waitFor();
  await detail.getByRole('button', { name: 'intro.md', exact: true }).click();
  await detail.getByTestId('document-preview').getByText('# Welcome').waitFor();

  const access = detail.getByTestId('workspace-access');
  await access.getByText('No pending invitations.').waitFor();
  await access.getByRole('button', { name: 'Invite by email' }).click();
  await access.getByText('Enter an email address.').waitFor();
  await access.getByLabel('Invite by email').fill('bob@example.com');
  await access.getByRole('button', { name: 'Invite by email' }).click();
  await access.getByText('Invitation saved for bob@example.com. The email was not sent.').waitFor();
  await access.getByTestId('pending').getByText('Invited · waiting to join').waitFor();
  const invited = fake.requestsTo('/workspaces/w1/grants').filter((r) => r.method === 'POST').map(bodyOf);
  assert.deepEqual(invited, [{ subject_type: 'user', subject_email: 'bob@example.com', role: 'contributor' }]);

  const toggle = access.getByTestId('agent-grants').getByTitle('Click to toggle viewer/contributor');
  assert.equal(await toggle.textContent(), 'viewer');
  await toggle.click();
  await access.getByTestId('agent-grants').getByRole('button', { name: 'contributor' }).waitFor();
  assert.deepEqual(fake.requestsTo('/workspaces/w1/grants/g1').map((r) => [r.method, bodyOf(r)]), [['PATCH', { role: 'contributor' }]]);

  // Assigning an agent grants it `contributor`, in the same body "New agent" sends.
  await access.getByRole('combobox', { name: 'Assign an agent' }).click();
  await page.getByRole('option', { name: 'Beta' }).click();
  await access.getByRole('button', { name: 'Assign agent' }).click();
  await access.getByTestId('agent-grants').locator('li[data-grant-id=g3]').getByText('Beta').waitFor();
  const assigned = fake.requestsTo('/workspaces/w1/grants').filter((r) => r.method === 'POST').map(bodyOf).slice(1);
  assert.deepEqual(assigned, [{ subject_type: 'agent', subject_id: 'a2', role: 'contributor' }]);
  await page.screenshot({ path: `${artifacts}/frontend_workspaces.png`, fullPage: true });
});
