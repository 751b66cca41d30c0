// The benchmark's agent, a real SDK agent: a prompt "stream:N:SIZE" sends N agent_message_chunk
// updates of SIZE text bytes before it answers; any other prompt is echoed in one update.
import { Readable, Writable } from 'node:stream';
import { agent, methods, ndJsonStream } from '@agentclientprotocol/sdk';

let sessions = 0;
const app = agent({ name: 'bench-echo-agent' })
  .onRequest(methods.agent.initialize, ({ params }) => ({
    protocolVersion: params.protocolVersion,
    agentCapabilities: { loadSession: false },
    agentInfo: { name: 'bench-echo-agent', version: '1.0.0' },
  }))
  .onRequest(methods.agent.session.new, () => ({ sessionId: `bench-${++sessions}-${process.pid}` }))
  .onNotification(methods.agent.session.cancel, () => {})
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    const text = params.prompt.find((b) => b.type === 'text')?.text ?? '';
    const [task, count, size] = text.split(':');
    const chunks = task === 'stream' ? Number(count) : 1;
    const body = task === 'stream' ? 'x'.repeat(Number(size)) : `echo ${text}`;
    for (let i = 0; i < chunks; i++) {
      await client.notify(methods.client.session.update, {
        sessionId: params.sessionId,
        update: { sessionUpdate: 'agent_message_chunk', messageId: 'm', content: { type: 'text', text: body } },
      });
    }
    return { stopReason: 'end_turn' };
  });

const connection = app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
process.exit(0);
