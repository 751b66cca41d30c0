// The fixture agent of the ACP road (a vrell-acp worker on stdio, the SDK's agent). It appends one
// JSON line per request to WORKER_LOG, advertises a `model` option, and acts on the prompt's first
// word: "hello" streams three chunks; "touch" asks permission for "touch a file" and reports the
// answer; "form" sends `elicitation/create`; "usage" reports 150000 of 100000 tokens; "stall"
// waits for the cancel; "drop-after" says "working", then " done" 300 ms later; "drop-before"
// answers after 300 ms with no update; anything else is echoed.
import { appendFileSync } from 'node:fs';
import { Readable, Writable } from 'node:stream';
import { agent, methods, ndJsonStream } from '@agentclientprotocol/sdk';

const session = process.env.VRELL_SESSION_ID ?? 'none';
const log = (entry) => {
  if (process.env.WORKER_LOG) appendFileSync(process.env.WORKER_LOG, `${JSON.stringify({ session, ...entry })}\n`);
};
const MODELS = [{ value: 'm1', name: 'Model one' }, { value: 'm2', name: 'Model two' }];
let model = 'm1';
let cancelled = null;
const options = () => [{ id: 'model', name: 'Model', type: 'select', currentValue: model, options: MODELS }];
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const app = agent({ name: 'road-agent' })
  .onRequest(methods.agent.initialize, ({ params }) => {
    log({ method: 'initialize' });
    return {
      protocolVersion: params.protocolVersion,
      agentCapabilities: { loadSession: false, sessionCapabilities: { resume: {} } },
      agentInfo: { name: 'road-agent', version: '1.0.0' },
    };
  })
  .onRequest(methods.agent.session.new, ({ params }) => {
    log({ method: 'session/new', cwd: params.cwd });
    return { sessionId: `native-${session}`, configOptions: options() };
  })
  .onRequest(methods.agent.session.resume, ({ params }) => {
    log({ method: 'session/resume', sessionId: params.sessionId });
    return { configOptions: options() };
  })
  .onRequest(methods.agent.session.setConfigOption, ({ params }) => {
    log({ method: 'session/set_config_option', configId: params.configId, value: params.value });
    model = params.value;
    return { configOptions: options() };
  })
  .onNotification(methods.agent.session.cancel, () => {
    log({ method: 'session/cancel' });
    cancelled?.();
  })
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    const text = params.prompt.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
    log({ method: 'session/prompt', text, model });
    const sessionId = params.sessionId;
    const say = (t) => client.notify(methods.client.session.update, {
      sessionId, update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: t } },
    });
    const word = text.split(/\s/)[0];
    if (word === 'hello') {
      for (const part of ['Hel', 'lo ', 'there']) {
        await say(part);
        await pause(30);
      }
    } else if (word === 'touch') {
      const answer = await client.request(methods.client.session.requestPermission, {
        sessionId, toolCall: { toolCallId: 'call-1', title: 'touch a file', kind: 'edit' },
        options: [{ optionId: 'yes', name: 'Allow', kind: 'allow_once' }, { optionId: 'no', name: 'Reject', kind: 'reject_once' }],
      });
      log({ method: 'permission-answer', answer });
      await say(JSON.stringify(answer));
    } else if (word === 'form') {
      const answer = await client.request('elicitation/create', {
        sessionId, mode: 'form', message: 'Tell me about you',
        requestedSchema: { type: 'object', required: ['name'], properties: { name: { type: 'string', title: 'Name' } } },
      });
      log({ method: 'elicitation-answer', answer });
      await say(JSON.stringify(answer));
    } else if (word === 'usage') {
      await client.notify(methods.client.session.update, { sessionId, update: { sessionUpdate: 'usage_update', used: 150000, size: 100000 } });
    } else if (word === 'stall') {
      await new Promise((resolve) => { cancelled = resolve; });
      return { stopReason: 'cancelled' };
    } else if (word === 'drop-after') {
      await say('working');
      await pause(300);
      await say(' done');
    } else if (word === 'drop-before') {
      await pause(300);
    } else {
      await say(`echo: ${text}`);
    }
    return { stopReason: 'end_turn' };
  });

const connection = app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
