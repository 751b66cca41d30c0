// Chat turns through the built vrell-acp, the real hub and pool, with a hand-written agent: what
// each stop reason publishes and whether the conversation stays bound, failed turns logged once
// and never replayed, and the conversation that cannot be set up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { startChat, waitFor, here } from './chat_support.mjs';

const scriptAgent = path.join(here, 'agents', 'chat_script_agent.mjs');
const FAILED = 'Chat turn failed or outcome uncertain; not replaying';

const failures = (chat) => chat.output().split('\n').filter((l) => l.includes(FAILED));
const posts = (chat, channel) => chat.slack.calls('chat.postMessage').filter((r) => r.json?.channel === channel);
const sessionOf = (chat, channel) => {
  const prompt = chat.workerLog().find((e) => e.method === 'session/prompt' && e.params.prompt[0].text.includes(`"channel":"${channel}"`));
  return prompt?.session;
};

test('stop reasons: end_turn publishes, the four quiet ones publish nothing and keep the binding, any other resets it', async (t) => {
  const chat = await startChat(t, { agent: scriptAgent, env: { VRELL_ACP_MAX_WORKERS: '10' } });
  const cases = [
    { channel: 'D1', text: 'hello', published: true, kept: true },
    { channel: 'D2', text: 'stop:refusal', published: false, kept: true },
    { channel: 'D3', text: 'stop:cancelled', published: false, kept: true },
    { channel: 'D4', text: 'stop:max_tokens', published: false, kept: true },
    { channel: 'D5', text: 'stop:max_turn_requests', published: false, kept: true },
    { channel: 'D6', text: 'stop:paused', published: false, kept: false },
    { channel: 'D7', text: 'rpc:-32042', published: false, kept: true },
  ];
  for (const [i, c] of cases.entries()) {
    const failedBefore = failures(chat).length;
    await chat.dm(c.text, `${100 + i}.000001`, { channel: c.channel });
    // Once the agent has the prompt, a later message waits for a turn of its own.
    const session = await waitFor(() => sessionOf(chat, c.channel), `the prompt of ${c.channel}`);
    if (c.published) await waitFor(() => posts(chat, c.channel).length === 1, `the reply in ${c.channel}`);
    if (!c.kept) await waitFor(() => failures(chat).length === failedBefore + 1, `the failure in ${c.channel}`);
    // The same conversation's next message: prompted alone when bound, refused when reset.
    await chat.dm('hi', `${100 + i}.000002`, { channel: c.channel });
    if (c.kept) {
      await waitFor(() => posts(chat, c.channel).length === (c.published ? 2 : 1), `the second reply in ${c.channel}`);
      const methods = chat.workerLog().filter((e) => e.session === session).map((e) => e.method);
      assert.deepEqual(methods, ['initialize', 'session/new', 'session/prompt', 'session/prompt'], c.text);
      assert.equal(posts(chat, c.channel).at(-1).json.text, 'ok');
    } else {
      await waitFor(() => failures(chat).length === failedBefore + 2, `two failures in ${c.channel}`);
      const methods = chat.workerLog().filter((e) => e.session === session).map((e) => e.method);
      assert.deepEqual(methods, ['initialize', 'session/new', 'session/prompt'], c.text);
      assert.equal(posts(chat, c.channel).length, 0);
    }
  }
  const logged = failures(chat);
  // The refused prompt and the two failures of the reset conversation; nothing was replayed.
  assert.equal(logged.length, 3, logged.join('\n'));
  assert.match(logged[0], /provider=.?slack.? error_class=.?other.? rpc_code=None/);
  assert.match(logged[1], /provider=.?slack.? error_class=.?other.? rpc_code=None/);
  assert.match(logged[2], /provider=.?slack.? error_class=.?native_rpc.? rpc_code=-32042/);
  assert.equal(chat.allocations.length, cases.length);
});

test('an agent that does not speak ACP v1 fails the set-up once; later messages send nothing', async (t) => {
  const chat = await startChat(t, { agent: scriptAgent, env: { CHAT_SCRIPT_PROTOCOL: '2' } });
  await chat.dm('hello', '100.000001');
  await waitFor(() => failures(chat).length === 1, 'the failed set-up');
  const seen = chat.agentLog().length;
  await chat.dm('again', '100.000002');
  await waitFor(() => failures(chat).length === 2, 'the second failure');
  assert.equal(chat.agentLog().length, seen, 'nothing reached an agent');
  assert.equal(chat.allocations.length, 0);
  assert.equal(chat.slack.calls('chat.postMessage').length, 0);
  for (const line of failures(chat)) assert.match(line, /error_class=.?other/);
});

test('an agent line over the pipe limit fails its turn; the conversation is unbound and the others go on', async (t) => {
  const chat = await startChat(t, { agent: scriptAgent, env: { VRELL_ACP_MAX_WORKERS: '10' } });
  // An 11 MB reply chunk: past the chat client's 10,000,000-byte line limit.
  await chat.dm('big:11000000', '100.000001', { channel: 'D1' });
  await waitFor(() => failures(chat).length === 1, 'the failed turn');
  assert.match(failures(chat)[0], /provider=.?slack.? error_class=.?other.? rpc_code=None/);
  // The failed prompt's outcome is uncertain: the binding goes, and the next message is refused
  // without reaching the agent.
  const session = sessionOf(chat, 'D1');
  await chat.dm('hi', '100.000002', { channel: 'D1' });
  await waitFor(() => failures(chat).length === 2, 'the refused message');
  assert.deepEqual(chat.workerLog().filter((e) => e.session === session).map((e) => e.method), ['initialize', 'session/new', 'session/prompt']);
  // Another conversation is served as before.
  await chat.dm('hello', '101.000001', { channel: 'D2' });
  await waitFor(() => posts(chat, 'D2').length === 1, 'the reply in D2');
  assert.equal(posts(chat, 'D2')[0].json.text, 'ok');
  assert.equal(posts(chat, 'D1').length, 0);
});
