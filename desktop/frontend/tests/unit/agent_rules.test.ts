// The rules the agent, file and room screens apply before they send anything.
import { describe, expect, it } from 'vitest';
import { APIError, TimeoutError } from '../../src/api/errors';
import {
  AGENT_NOT_FOUND_HINT, LISTING_UNSUPPORTED_HINT, NOT_TEXT, RUNNER_OFFLINE, WRITE_UNKNOWN, attachmentBlocks, attachmentLimit,
  attachmentName, checkAttachmentSize, decodeText, fileFailureText, imageMimeType, imageReference, inboxPath, parseFileToken,
  workingDirectory,
} from '../../src/rules/files';
import { checkAvatar, checkFeedback, checkVoice, feedbackFailure } from '../../src/rules/uploads';
import { checkRoom, checkRoomMessage, workspaceSlug } from '../../src/rules/rooms';
import { checkCreated, checkRole, checkTavrikMaterialised, creationBody, parseTavrikLaunch, parseTavrikSlot } from '../../src/rules/creation';
import { MIREL_SETTING_CHANGED, mirelLaunchConfig, restoreLaunchConfig, type LaunchConfig } from '../../src/rules/mirel';
import { checkMcpServers, checkPlatform, platformWrites } from '../../src/rules/chat_platforms';
import { compactCount, historyNotice, redact, redactedMessage, usageNote } from '../../src/rules/text';
import { diffLines } from '../../src/rules/diff';
import { desktopViewUrl, logsSocketUrl, shellSocketUrl } from '../../src/rules/views';

const api = (status: number, detail: string) => new APIError({ statusCode: status, detail });

describe('file token answers', () => {
  const url = { url: 'https://files.example/_reef/', token: 'ft', expires_at: '2026-01-01T00:00:00Z' };
  const runner = { transport: 'runner', executor: 'docker', max_bytes: 60 * 1024 * 1024, chunk_bytes: 1048576 };
  it.each([
    [url, false, { transport: 'url', url: 'https://files.example/_reef', token: 'ft', expiresAt: '2026-01-01T00:00:00Z' }],
    [{ ...url, url: 'http://127.0.0.1:9/_reef' }, true, { transport: 'url', url: 'http://127.0.0.1:9/_reef', token: 'ft', expiresAt: url.expires_at }],
    [runner, false, { transport: 'runner', executor: 'docker', maxBytes: 52428800, chunkBytes: 1048576 }],
    [{ ...runner, executor: null }, false, { transport: 'runner', executor: null, maxBytes: 52428800, chunkBytes: 1048576 }],
  ])('accepts %#', (body, desktop, expected) => {
    expect(parseFileToken(body, desktop)).toEqual(expected);
  });
  const bad = 'Backend returned an invalid agent file token response';
  it.each([
    [{ ...url, url: 'http://files.example/_reef' }, bad],
    [{ ...url, url: 'http://127.0.0.1:9/_reef' }, bad],
    [{ ...url, url: 'https://files.example/_reef/x' }, bad],
    [{ ...url, url: 'https://u:p@files.example/_reef' }, bad],
    [{ ...url, url: 'https://files.example/_reef?a=1' }, bad],
    [{ ...url, url: 'https://files.example/_reef#f' }, bad],
    [{ ...url, token: '' }, bad],
    [{ ...url, expires_at: '' }, bad],
    [{ ...url, extra: 1 }, bad],
    [null, bad],
    [{ ...runner, transport: 'relay' }, 'Backend returned an invalid runner file transport'],
    [{ ...runner, executor: 'vm' }, 'Backend returned an invalid runner file transport'],
    [{ ...runner, max_bytes: 0 }, 'Backend returned an invalid runner file transport'],
    [{ ...runner, chunk_bytes: runner.max_bytes + 1 }, 'Backend returned an invalid runner chunk size'],
    [{ ...runner, chunk_bytes: 0 }, 'Backend returned an invalid runner chunk size'],
  ])('refuses %#', (body, text) => {
    expect(() => parseFileToken(body)).toThrow(text);
  });

  it('a runner agent attaches up to the token limit, a hosted one up to 100 MiB', () => {
    const access = parseFileToken({ ...runner, max_bytes: 52428800 });
    expect(attachmentLimit(access)).toBe(52428800);
    expect(checkAttachmentSize('big.bin', 52428801, attachmentLimit(access))).toBe('big.bin is over 50 MiB — too large to attach.');
    expect(checkAttachmentSize('ok.bin', 52428800, attachmentLimit(access))).toBeNull();
    expect(checkAttachmentSize('big.bin', 104857601, attachmentLimit(null))).toBe('big.bin is over 100 MiB — too large to attach.');
  });
});

describe('file texts', () => {
  it.each([
    [new TypeError('Failed to fetch'), true, `Failed to fetch ${WRITE_UNKNOWN}`],
    [new TimeoutError(30000), true, `Request timed out after 30 seconds ${WRITE_UNKNOWN}`],
    [new TimeoutError(30000), false, 'Request timed out after 30 seconds'],
    [api(502, 'bad gateway'), true, `API Error 502: bad gateway ${WRITE_UNKNOWN}`],
    [api(501, 'Runner file listing and deletion are not supported'), true,
      `API Error 501: Runner file listing and deletion are not supported ${LISTING_UNSUPPORTED_HINT}`],
    [api(404, 'agent not found'), true, `API Error 404: agent not found ${AGENT_NOT_FOUND_HINT}`],
    [api(409, 'conflict'), false, RUNNER_OFFLINE],
    [api(503, 'The runner is offline'), true, RUNNER_OFFLINE],
    [api(400, 'bad path'), true, 'API Error 400: bad path'],
  ])('%#', (error, write, text) => {
    expect(fileFailureText(error, write)).toBe(text);
  });

  it('text reads take UTF-8 without NUL', () => {
    expect(decodeText(new TextEncoder().encode('héllo'))).toBe('héllo');
    expect(() => decodeText(new Uint8Array([0xff, 0xfe]))).toThrow(NOT_TEXT);
    expect(() => decodeText(new Uint8Array([0x61, 0]))).toThrow(NOT_TEXT);
  });
});

describe('attachments', () => {
  it.each([
    ['../report.txt', 'report.txt'],
    ['a/./b//c.txt', 'a-b-c.txt'],
    ['C:\\x:y', 'C--x-y'],
    ['name. . ', 'name'],
    ['..', 'attachment'],
    ['x'.repeat(250), 'x'.repeat(200)],
  ])('%s → %s', (path, name) => {
    expect(attachmentName(path)).toBe(name);
  });

  it('goes under .inbox/ with 8 hex digits', () => {
    expect(inboxPath('../report.txt', () => new Uint8Array([0xde, 0xad, 0x0b, 0xef]))).toBe('.inbox/dead0bef-report.txt');
    expect(inboxPath('x')).toMatch(/^\.inbox\/[0-9a-f]{8}-x$/);
  });

  it('prompt blocks: text, image when accepted and small, resource link for text, note last', () => {
    const cwd = workingDirectory(null, '/work/space/');
    expect(cwd).toBe('/work/space');
    expect(workingDirectory('/srv/run', '/x')).toBe('/srv/run');
    expect(workingDirectory(null, null)).toBe('/home/node');
    const blocks = attachmentBlocks([
      { name: 'my report.txt', relativePath: '.inbox/00000000-my report.txt', mimeType: 'text/plain', size: 12 },
      { name: 'p.png', relativePath: '.inbox/11111111-p.png', mimeType: 'image/png', size: 3, dataBase64: 'AAA=' },
      { name: 'huge.png', relativePath: '.inbox/22222222-huge.png', mimeType: 'image/png', size: 5 * 1024 * 1024, dataBase64: 'AAA=' },
    ], cwd, true, 'look');
    expect(blocks).toEqual([
      { type: 'text', text: 'Attached my report.txt: /work/space/.inbox/00000000-my report.txt' },
      { type: 'resource_link', uri: 'file:///work/space/.inbox/00000000-my%20report.txt', name: 'my report.txt', mimeType: 'text/plain', size: 12 },
      { type: 'text', text: 'Attached p.png: /work/space/.inbox/11111111-p.png' },
      { type: 'image', mimeType: 'image/png', data: 'AAA=' },
      { type: 'text', text: 'Attached huge.png: /work/space/.inbox/22222222-huge.png' },
      { type: 'text', text: 'look' },
    ]);
    expect(attachmentBlocks([{ name: 'p.png', relativePath: 'p.png', mimeType: 'image/png', size: 3, dataBase64: 'A' }], '/w', false))
      .toEqual([{ type: 'text', text: 'Attached p.png: /w/p.png' }]);
  });

  it.each([
    ['https://f.example/_reef/files/img/a.png', 'img/a.png'],
    ['https://f.example/_reef/files/a%20b.png', 'a b.png'],
    ['https://f.example/_reef/files/../secret', null],
    ['https://other.example/_reef/files/a.png', null],
    ['https://f.example/_reef/a.png', null],
    ['https://f.example/_reef/files//etc/passwd', null],
    ['pics/a.png', '/work/pics/a.png'],
    ['./a.png', '/work/a.png'],
    ['../a.png', null],
    ['a\\b.png', null],
    ['file:///etc/passwd', null],
  ])('image reference %s', (ref, expected) => {
    expect(imageReference(ref, 'https://f.example/_reef', '/work')).toBe(expected);
  });

  it('image types: declared, metadata, then extension', () => {
    expect(imageMimeType('a.png', 'image/webp', 'image/gif')).toBe('image/webp');
    expect(imageMimeType('a.png', null, 'image/gif')).toBe('image/gif');
    expect(['a.JPG', 'a.jpeg', 'a.svg', 'a.avif', 'a.bin'].map((n) => imageMimeType(n))).toEqual(['image/jpeg', 'image/jpeg', 'image/svg+xml', 'image/avif', null]);
  });
});

describe('uploads', () => {
  it.each([
    [{ name: 'v.wav', type: '', size: 15728640 }, null],
    [{ name: 'v.wav', type: '', size: 15728641 }, 'Audio is capped at 15 MB — trim the clip and try again.'],
    [{ name: 'v', type: 'video/webm', size: 10 }, null],
    [{ name: 'v.txt', type: 'text/plain', size: 10 }, 'Pick an audio or video clip (MP3, WAV, M4A, OGG, WebM, MP4).'],
    [{ name: 'v.m4a', type: '', size: 0 }, 'That file is empty — pick a clip that has sound recorded.'],
  ])('voice %#', (file, text) => {
    expect(checkVoice(file)).toBe(text);
  });
  it('avatar and feedback', () => {
    expect(checkAvatar({ name: 'a.GIF', type: '', size: 1 })).toBeNull();
    expect(checkAvatar({ name: 'a.bmp', type: 'image/bmp', size: 1 })).toBe('Pick an image (PNG, JPEG, WebP, GIF).');
    expect(checkAvatar({ name: 'a.png', type: 'image/png', size: 0 })).toBe('That file is empty — pick an image that has something in it.');
    const clip = { name: 'c.mov', type: 'video/quicktime', size: 26214400 };
    expect(checkFeedback('broken', [clip])).toBeNull();
    expect(checkFeedback('  ', [])).toBe('Describe what went wrong before sending the report.');
    expect(checkFeedback('x', Array(6).fill(clip))).toBe('A report can include at most 5 attachments.');
    expect(checkFeedback('x', [{ ...clip, size: 26214401 }])).toBe('Attachments are capped at 25 MB each.');
    expect(checkFeedback('x', [{ name: 'a.zip', type: 'application/zip', size: 1 }])).toBe('Pick a PNG, JPEG, WebP, GIF, MP4, WebM, or MOV file.');
    expect([feedbackFailure(500), feedbackFailure(null)]).toEqual([
      'Bug report submission failed (500).', 'Bug report could not be sent — check your connection and try again.']);
  });
});

describe('agent creation', () => {
  const docker = { tags: ['gpu'], runner_id: 'r1', executor: 'docker' as const, cwd: ' /srv/a ' };
  it('hosted coding agent', () => {
    expect(creationBody({ runtime: 'codex', name: 'A', role: 'release-manager', size: 'medium' })).toEqual({
      body: {
        runtime: 'codex', name: 'A', meta: { soul: '', role: 'release-manager' }, size: 'medium',
        image: 'ghcr.io/quellan/agents/codex:stable', command: ['/usr/local/bin/vrell-acp'],
        workspace_sync: { root: '/home/node', uid: 1000, gid: 1000, include: ['.codex'], exclude: [] },
      },
    });
  });
  it('on a runner with the process executor', () => {
    const out = creationBody({ runtime: 'opencode', description: 'helps', runner: { ...docker, executor: 'process' } });
    expect(out).toEqual({
      body: {
        runtime: 'opencode', meta: { soul: 'helps' }, runner: { tags: ['gpu'], runner_id: 'r1', executor: 'process', cwd: '/srv/a' },
        environment: { VRELL_ACP_CONFIG_MODE: 'user' },
        command: ['vrell-acp', '--agent-command', 'opencode', '--agent-arg', 'acp'],
        workspace_sync: {
          root: '/home/node', uid: 1000, gid: 1000, exclude: [],
          include: ['.config/opencode', '.local/share/opencode', '.local/state/opencode', '.cache/opencode'],
        },
      },
    });
    expect((creationBody({ runtime: 'openclaw' }) as { body: Record<string, unknown> }).body)
      .toEqual({ runtime: 'openclaw', meta: { soul: '' }, image: 'ghcr.io/quellan/agents/openclaw:stable' });
  });
  it.each([
    [{ runtime: 'hermes', runner: docker }, 'Self-hosted runner placement currently supports ACP runtimes only. Choose Hosted Quellan for OpenClaw or Hermes.'],
    [{ runtime: 'codex', image: 'x:1', runner: { ...docker, executor: 'process' as const } }, 'A custom container image requires the Docker executor.'],
    [{ runtime: 'cobol' }, 'Unknown runtime: cobol'],
    [{ runtime: 'codex', size: 'tavrik' }, 'The tavrik size is reserved for the Tavrik launch.'],
    [{ runtime: 'codex', role: ' ' }, 'Agent role must be a nonblank string.'],
    [{ runtime: 'openclaw', mirel: { ready: true }, size: 'large' }, 'Mirel supports coding agents in containers only.'],
    [{ runtime: 'codex', mirel: { ready: true }, runner: { ...docker, executor: 'process' as const } }, 'Mirel supports coding agents in containers only.'],
    [{ runtime: 'codex', mirel: { ready: false }, size: 'large' }, 'Configure and unlock Mirel in desktop Settings → Integrations first.'],
    [{ runtime: 'codex', mirel: { ready: true }, size: 'small' }, 'Mirel requires a medium or large hosted agent.'],
  ])('refuses %#', (input, text) => {
    expect(creationBody(input)).toEqual({ error: text });
  });
  it('role limits and the created runtime', () => {
    expect(checkRole('r'.repeat(64))).toBeNull();
    expect(checkRole('r'.repeat(65))).toBe('Agent role must be at most 64 characters.');
    expect(checkCreated('codex', { runtime: 'codex' })).toBeNull();
    expect(checkCreated('codex', { runtime: 'goose' })).not.toBeNull();
  });
});

describe('Tavrik', () => {
  const id = '0d6f7d62-5b3c-4b8e-9a59-3b1f0f7c2a11';
  it.each([
    [{ used: false, deployment_id: null }, { used: false, deploymentId: null }],
    [{ used: true, deployment_id: id }, { used: true, deploymentId: id }],
  ])('slot %#', (body, expected) => expect(parseTavrikSlot(body)).toEqual(expected));
  it.each([[{ used: true, deployment_id: null }], [{ used: false, deployment_id: id }], [{ used: 'yes', deployment_id: null }],
    [{ used: true, deployment_id: 'short' }], [{}]])('refuses slot %#', (body) => {
    expect(() => parseTavrikSlot(body)).toThrow('Invalid Tavrik slot response: expected a boolean used flag and matching deployment_id');
  });
  it('launch and materialisation', () => {
    expect(parseTavrikLaunch({ created: true, deployment: { id, state: 'STOPPED', slot_type: 'tavrik' } }).created).toBe(true);
    expect(() => parseTavrikLaunch({ created: true, deployment: { id, state: 'STOPPED', slot_type: 'saved' } }))
      .toThrow('The Tavrik launch did not return a reserved Tavrik agent.');
    expect(() => parseTavrikLaunch({ created: 1, deployment: { id, state: 'S' } })).toThrow();
    expect(checkTavrikMaterialised({ state: 'STOPPED' })).toBe('Tavrik CREATE did not return a materialized reservation.');
    expect(checkTavrikMaterialised({ state: 'STOPPED', stopped_at: 'now' })).toBeNull();
  });
});

describe('Mirel launch configuration', () => {
  const current: LaunchConfig = {
    command: ['/usr/local/bin/vrell-acp', '--x'], routes: { web: 1 }, restart: true, image: 'img',
    env: { KEEP: '1', MIREL_ACP_DISPLAY_NAME: 'old', VRELL_ACP_WS_URL: 'old' }, secrets: { S: 's', NOSTR_PRIVATE_KEY: 'k' },
  };
  const reply = { relayUrl: 'wss://relay.example', privateKeyNsec: 'nsec1x', authTag: 'tag', model: 'm1', respondTo: 'owner' };
  it('built for claude-code', () => {
    const { config } = mirelLaunchConfig(current, 'claude-code', reply, 'wss://agents.example/ws');
    expect(config).toEqual({
      image: 'img', routes: {}, restart: false, command: ['/usr/local/bin/vrell-acp'],
      env: {
        KEEP: '1', MIREL_RELAY_URL: 'wss://relay.example', MIREL_ACP_AGENT_COMMAND: '/opt/quellan/bin/claude-agent-acp',
        MIREL_ACP_AGENT_ARGS: '', CLAUDE_CODE_EXECUTABLE: '/opt/quellan/bin/claude', MIREL_ACP_MODEL: 'm1',
        MIREL_ACP_RESPOND_TO: 'owner', VRELL_LOG: 'vrell_acp=info,mirel_acp=info,pool::prompt=info,acp::stream=off',
        VRELL_ACP_WS_URL: 'wss://agents.example/ws',
      },
      secrets: { S: 's', MIREL_PRIVATE_KEY: 'nsec1x', MIREL_AUTH_TAG: 'tag' },
    });
    expect(mirelLaunchConfig(current, 'opencode', reply, 'w', true).config.env!.MIREL_ACP_AGENT_ARGS).toBe('acp');
    expect(mirelLaunchConfig(current, 'opencode', reply, 'w', true).config.command).toEqual(['vrell-acp']);
  });
  it('restored key by key; the Mirel secrets may have rotated', () => {
    const { config, original } = mirelLaunchConfig(current, 'goose', reply, 'w');
    const rotated = { ...config, secrets: { ...config.secrets, MIREL_PRIVATE_KEY: 'nsec1new' } };
    expect(restoreLaunchConfig(rotated, config, original)).toEqual(current);
    const bare = mirelLaunchConfig({ env: {} }, 'pi', reply, 'w');
    expect(restoreLaunchConfig(bare.config, bare.config, bare.original)).toEqual({ env: {}, secrets: {} });
  });
  it.each([
    [(c: LaunchConfig) => ({ ...c, command: ['/bin/sh'] })],
    [(c: LaunchConfig) => ({ ...c, restart: true })],
    [(c: LaunchConfig) => ({ ...c, env: { ...c.env, MIREL_RELAY_URL: 'wss://other' } })],
    [(c: LaunchConfig) => ({ ...c, secrets: { ...c.secrets, S: 'changed' } })],
  ])('a hand-changed Mirel setting refuses the restore %#', (change) => {
    const { config, original } = mirelLaunchConfig(current, 'goose', reply, 'w');
    expect(() => restoreLaunchConfig(change(config), config, original)).toThrow(MIREL_SETTING_CHANGED);
  });
});

describe('chat platforms', () => {
  const uuid = '0d6f7d62-5b3c-4b8e-9a59-3b1f0f7c2a11';
  it.each([
    ['slack', { SLACK_BOT_TOKEN: ' xoxb ', SLACK_APP_TOKEN: 'xapp', SLACK_SIGNING_SECRET: '  ' },
      { env: { SLACK_MODE: 'socket' }, secrets: { SLACK_BOT_TOKEN: 'xoxb', SLACK_APP_TOKEN: 'xapp' } }],
    ['slack', { SLACK_MODE: 'http', SLACK_BOT_TOKEN: 'b', SLACK_SIGNING_SECRET: 's' },
      { env: { SLACK_MODE: 'http' }, secrets: { SLACK_BOT_TOKEN: 'b', SLACK_SIGNING_SECRET: 's' } }],
    ['teams', { TEAMS_APP_ID: uuid, TEAMS_APP_SECRET: 's', TEAMS_TENANT_ID: uuid, TEAMS_TRUSTED_SERVICE_BASES: '[ "https://smba.example/" ]' },
      { env: { TEAMS_APP_ID: uuid, TEAMS_TENANT_ID: uuid, TEAMS_TRUSTED_SERVICE_BASES: '["https://smba.example/"]' }, secrets: { TEAMS_APP_SECRET: 's' } }],
    ['telegram', { TELEGRAM_MODE: 'webhook', TELEGRAM_BOT_TOKEN: 't', TELEGRAM_WEBHOOK_URL: 'https://h.example/hook', TELEGRAM_WEBHOOK_SECRET: 'a_b-1' },
      { env: { TELEGRAM_MODE: 'webhook', TELEGRAM_WEBHOOK_URL: 'https://h.example/hook' }, secrets: { TELEGRAM_BOT_TOKEN: 't', TELEGRAM_WEBHOOK_SECRET: 'a_b-1' } }],
  ] as const)('accepts %s %#', (platform, given, expected) => {
    expect(checkPlatform(platform, { ...given })).toEqual(expected);
  });
  const teams = { TEAMS_APP_ID: uuid, TEAMS_APP_SECRET: 's', TEAMS_TENANT_ID: uuid, TEAMS_TRUSTED_SERVICE_BASES: '["https://smba.example/"]' };
  it.each([
    ['slack', { SLACK_BOT_TOKEN: 'b', OTHER: 'x' }, 'Unknown field for chat integration'],
    ['slack', { SLACK_BOT_TOKEN: 'b\nc', SLACK_APP_TOKEN: 'a' }, 'SLACK_BOT_TOKEN must be a single-line string'],
    ['slack', { SLACK_MODE: 'rtm', SLACK_BOT_TOKEN: 'b' }, 'SLACK_MODE must be socket or http'],
    ['slack', { SLACK_BOT_TOKEN: 'b', SLACK_APP_TOKEN: 'a', SLACK_SIGNING_SECRET: 's' }, 'SLACK_SIGNING_SECRET does not apply to the selected mode'],
    ['teams', { ...teams, TEAMS_APP_ID: 'app' }, 'TEAMS_APP_ID must be a UUID'],
    ['teams', { ...teams, TEAMS_TRUSTED_SERVICE_BASES: 'https://smba.example' }, 'TEAMS_TRUSTED_SERVICE_BASES must be a nonempty JSON array of URLs'],
    ['teams', { ...teams, TEAMS_TRUSTED_SERVICE_BASES: '[]' }, 'TEAMS_TRUSTED_SERVICE_BASES must be a nonempty JSON array of URLs'],
    ['teams', { ...teams, TEAMS_TRUSTED_SERVICE_BASES: '["https://smba.example"]' }, 'TEAMS_TRUSTED_SERVICE_BASES URLs must end with /'],
    ['teams', { ...teams, TEAMS_TRUSTED_SERVICE_BASES: '["https://u:p@smba.example/"]' }, 'TEAMS_TRUSTED_SERVICE_BASES has an invalid URL'],
    ['telegram', { TELEGRAM_BOT_TOKEN: 't', TELEGRAM_WEBHOOK_URL: 'https://h.example/' }, 'TELEGRAM_WEBHOOK_URL does not apply to the selected mode'],
    ['telegram', { TELEGRAM_MODE: 'webhook', TELEGRAM_BOT_TOKEN: 't', TELEGRAM_WEBHOOK_URL: 'https://h.example/?a', TELEGRAM_WEBHOOK_SECRET: 's' },
      'TELEGRAM_WEBHOOK_URL has an invalid URL'],
    ['telegram', { TELEGRAM_MODE: 'webhook', TELEGRAM_BOT_TOKEN: 't', TELEGRAM_WEBHOOK_URL: 'hook', TELEGRAM_WEBHOOK_SECRET: 's' },
      'TELEGRAM_WEBHOOK_URL must be an absolute URL'],
    ['telegram', { TELEGRAM_MODE: 'webhook', TELEGRAM_BOT_TOKEN: 't', TELEGRAM_WEBHOOK_URL: 'https://h.example/', TELEGRAM_WEBHOOK_SECRET: 'a b' },
      'TELEGRAM_WEBHOOK_SECRET must contain 1–256 letters, digits, _ or -'],
  ] as const)('refuses %s %#', (platform, given, text) => {
    expect(() => checkPlatform(platform, { ...given } as Record<string, string>)).toThrow(text);
  });
  it('each field is written to one store and deleted from the other', () => {
    const w = platformWrites('slack', { env: { SLACK_MODE: 'socket' }, secrets: { SLACK_BOT_TOKEN: 'b', SLACK_APP_TOKEN: 'a' } });
    expect(w.deleteEnv).toEqual(['SLACK_BOT_TOKEN', 'SLACK_APP_TOKEN', 'SLACK_SIGNING_SECRET']);
    expect(w.deleteSecrets).toEqual(['SLACK_MODE', 'SLACK_SIGNING_SECRET']);
  });
  it('extra MCP servers', () => {
    expect(checkMcpServers('[{"name":"x"}]')).toEqual([{ name: 'x' }]);
    expect(() => checkMcpServers('{}')).toThrow('Enter a JSON array of MCP server objects.');
    expect(() => checkMcpServers('[{')).toThrow('Enter a JSON array of MCP server definitions.');
    expect(() => checkMcpServers('[1]')).toThrow('Enter a JSON array of MCP server objects.');
  });
});

describe('rooms and workspaces', () => {
  it.each([
    [{ rules: Array(32).fill('r'.repeat(1000)) }, null],
    [{ rules: Array(33).fill('r') }, 'A room can have at most 32 rules.'],
    [{ rules: ['r'.repeat(1001)] }, 'Each room rule must be at most 1000 characters.'],
    [{ title: 't'.repeat(257) }, 'Room title must be at most 256 characters.'],
    [{ purpose: 'p'.repeat(4001) }, 'Room purpose must be at most 4000 characters.'],
    [{ style: 's'.repeat(2001) }, 'Room style must be at most 2000 characters.'],
    [{ agents: ['a', 'a'] }, 'Each agent can join a room only once.'],
    [{ token_limit: -1 }, 'The token limit must be a non-negative whole number.'],
    [{ agent_turn_limit: 1.5 }, 'The agent turn limit must be a non-negative whole number.'],
    [{ token_limit: null, agent_turn_limit: 0 }, null],
  ])('room %#', (room, text) => expect(checkRoom(room)).toBe(text));
  it('messages', () => {
    expect(checkRoomMessage(' \n')).toBe('A room message cannot be empty.');
    expect(checkRoomMessage('x'.repeat(65537))).toBe('A room message is too long.');
    expect(checkRoomMessage('x'.repeat(65536))).toBeNull();
  });
  const hex = '0123456789abcdef0123456789abcdef';
  it.each([
    ['My Team!', `my-team-${hex}`],
    ['--Ünïcode__x--', `n-code-x-${hex}`],
    ['!!!', `workspace-${hex}`],
    ['a'.repeat(300), `${'a'.repeat(222)}-${hex}`],
  ])('slug of %s', (name, slug) => {
    expect(workspaceSlug(name, hex)).toBe(slug);
    expect(slug.length).toBeLessThanOrEqual(255);
  });
});

describe('texts', () => {
  it.each([
    [150000, 100000, 'Context 150k of 100k tokens (150%)'],
    [150000, null, 'Context 150k tokens used'],
    [null, 200000, 'Context window 200k tokens'],
    [null, null, 'Context usage updated'],
    [5, 1, 'Context 5 of 1 tokens (500%)'],
    [20000, 1, 'Context 20k of 1 tokens (999%)'],
  ])('usage %s of %s', (used, size, text) => expect(usageNote(used, size)).toBe(text));
  it('costs and compact counts', () => {
    expect(usageNote(1, 10, { amount: 1.5, currency: 'USD' })).toBe('Context 1 of 10 tokens (10%) · $1.50');
    expect(usageNote(1, 10, { amount: 0.012345, currency: 'usd' })).toBe('Context 1 of 10 tokens (10%) · $0.01235');
    expect(usageNote(1, 10, { amount: 2, currency: 'eur' })).toBe('Context 1 of 10 tokens (10%) · 2 EUR');
    expect([999, 1000, 1540, 99949, 150000, 999499, 999500, 12_345_678, 2e9, 3.2e12, -1, null].map(compactCount))
      .toEqual(['999', '1k', '1.5k', '99.9k', '150k', '999k', '1M', '12M', '2B', '3.2T', '—', '—']);
  });
  it.each([
    ['failed: Authorization: Bearer abc.def', 'failed: Authorization=[redacted]'],
    ['got Bearer sk-123 back', 'got Bearer [redacted] back'],
    ['api-key=abc apikey: xyz api_key=1 token=t password: pw', 'api-key=[redacted] apikey=[redacted] api_key=[redacted] token=[redacted] password=[redacted]'],
    ['GET https://h.example/a?token=x failed; wss://h/ws too', 'GET [endpoint omitted] failed; [endpoint omitted] too'],
  ])('redacts %s', (text, shown) => expect(redact(text)).toBe(shown));
  it('an event without detail', () => {
    expect(redactedMessage({ type: 'error' })).toBe('Event reported without failure details');
    expect(redactedMessage(new Error('token=abc'))).toBe('token=[redacted]');
  });
  it('history notices', () => {
    expect(historyNotice('empty').text).toBe("This session's history was checked and is empty. Send a message to begin.");
    expect(historyNotice(undefined)).toEqual({ kind: 'none', text: "Nothing on screen yet — if this session had earlier history, it hasn't loaded here. Say something to get going." });
  });
});

describe('text diff', () => {
  const text = (d: ReturnType<typeof diffLines>) => d.map((l) => `${{ context: ' ', add: '+', del: '-' }[l.kind]}${l.text}`);
  it('head and tail stay, the middle is a shortest script', () => {
    expect(text(diffLines('a\r\nb\nc\nd\ne', 'a\nx\nc\ny\ne'))).toEqual([' a', '-b', '+x', ' c', '-d', '+y', ' e']);
    expect(text(diffLines('a\nb\nc', 'a\nc'))).toEqual([' a', '-b', ' c']);
    expect(text(diffLines('', 'x'))).toEqual(['-', '+x']);
    const a = 'abcabba'.split('').join('\n');
    const b = 'cbabac'.split('').join('\n');
    const d = diffLines(a, b);
    expect(d.filter((l) => l.kind !== 'context')).toHaveLength(5);
    expect(d.filter((l) => l.kind !== 'add').map((l) => l.text).join('')).toBe('abcabba');
    expect(d.filter((l) => l.kind !== 'del').map((l) => l.text).join('')).toBe('cbabac');
  });
  it('a middle over 2,000 lines is all deletions then all additions', () => {
    const a = ['head', ...Array.from({ length: 1001 }, (_, i) => `a${i}`), 'tail'].join('\n');
    const b = ['head', ...Array.from({ length: 1000 }, (_, i) => (i % 2 ? `a${i}` : `b${i}`)), 'tail'].join('\n');
    const d = diffLines(a, b);
    expect(d[0]).toEqual({ kind: 'context', text: 'head' });
    expect(d.slice(1, 1002).every((l) => l.kind === 'del')).toBe(true);
    expect(d.slice(1002, 2002).every((l) => l.kind === 'add')).toBe(true);
    expect(d.at(-1)).toEqual({ kind: 'context', text: 'tail' });
    const small = diffLines(a.split('\n').slice(0, 900).join('\n'), b.split('\n').slice(0, 900).join('\n'));
    expect(small.some((l) => l.kind === 'context' && l.text === 'a1')).toBe(true);
  });
});

describe('agent views', () => {
  const fileAccess = { transport: 'url' as const, url: 'https://f.example/_reef', token: 'ft1', expiresAt: '2026-01-01T00:00:10Z' };
  it('the desktop view URL', () => {
    expect(desktopViewUrl({ state: 'RUNNING', route: 'https://a1.example/desktop', desktopToken: { token: 'dt' }, fileAccess }))
      .toBe('https://a1.example/desktop/vrell-desktop.html?token=dt&scale=true&rh=https%3A%2F%2Ff.example%2F_reef&ft=ft1&fte=1767225610');
  });
  it.each([
    [{ state: 'STOPPED', route: 'https://a', desktopToken: { token: 'd' } }, 'Start the agent to open its desktop'],
    [{ state: 'RUNNING', route: null, desktopToken: { token: 'd' } }, 'Desktop route is not enabled for this agent'],
    [{ state: 'RUNNING', route: 'https://a', desktopToken: {} }, 'Desktop token is missing'],
  ])('refuses %#', (input, text) => expect(() => desktopViewUrl({ ...input, fileAccess: null })).toThrow(text));
  it('logs and shell sockets', () => {
    expect(logsSocketUrl({ token: 'l' }, 'wss://h.example/ws', 'a1')).toBe('wss://h.example/ws/logs/a1?token=l&container=reef&tail_lines=100');
    expect(logsSocketUrl({ ws_url: 'wss://l.example/x?container=side', token: 'l' }, 'r', 'a1'))
      .toBe('wss://l.example/x?container=side&token=l&tail_lines=100');
    expect(shellSocketUrl({ ws_url: 'wss://s.example/sh', token: 's' })).toBe('wss://s.example/sh?token=s&shell=%2Fbin%2Fbash');
  });
});
