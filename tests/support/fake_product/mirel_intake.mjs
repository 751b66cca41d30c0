// The Mirel relay's event intake on 127.0.0.1 (`POST /events`, with the CORS answers a page on
// another origin needs) and a small model of the desktop's relay-identity plugin that signs with
// nostr-tools, for the frontend's enable flow.
//
// The intake checks every enrolment before it accepts it: the body is a signed event
// (`verifyEvent`); the Authorization header is a NIP-98 token for this URL and POST
// (`nip98.validateToken`) whose payload tag is the SHA-256 of the body's bytes; an authorisation
// signed by the agent key carries the binding's tag in `x-auth-tag`, one signed by the owner key
// carries none. It answers {accepted, event_id}; `intake.mode` can make it refuse (`reject`),
// confirm another event (`wrong-id`) or never answer (`hang`).
//
// const intake = await startMirelIntake();
// const desktop = mirelDesktopModel({ intake });
// page.exposeFunction('__mirelDispatch', (action) => desktop.dispatch(action));
import { createHash, randomUUID } from 'node:crypto';
import http from 'node:http';
import { finalizeEvent, generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import { nsecEncode } from 'nostr-tools/nip19';
import { getToken, unpackEventFromToken, validateToken } from 'nostr-tools/nip98';

const sha256 = (data) => createHash('sha256').update(data).digest('hex');

/** `log`, when given, gets 'POST' for every enrolment that arrives. */
export async function startMirelIntake({ log = null } = {}) {
  const state = { mode: 'accept', posts: [], accepted: [], refused: [], held: [], authTags: new Map() };
  const server = http.createServer((req, res) => {
    const cors = {
      'access-control-allow-origin': req.headers.origin ?? '*',
      'access-control-allow-methods': 'POST',
      'access-control-allow-headers': 'authorization, content-type, x-auth-tag',
    };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      return res.end();
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const raw = Buffer.concat(chunks);
      const post = { path: req.url, headers: req.headers, body: raw.toString('utf8') };
      state.posts.push(post);
      log?.push('POST');
      if (state.mode === 'hang') {
        state.held.push(res);
        return;
      }
      const refuse = (why) => {
        state.refused.push(why);
        res.writeHead(400, { ...cors, 'content-type': 'application/json' });
        res.end(JSON.stringify({ accepted: false, reason: why }));
      };
      try {
        if (req.method !== 'POST' || req.url !== '/events') return refuse('not the intake');
        if (req.headers['content-type'] !== 'application/json') return refuse('content type');
        const event = JSON.parse(post.body);
        if (!verifyEvent(event)) return refuse('event signature');
        const authorization = req.headers.authorization ?? '';
        await validateToken(authorization, `${state.origin}/events`, 'POST');
        const auth = await unpackEventFromToken(authorization);
        if (auth.tags.find((t) => t[0] === 'payload')?.[1] !== sha256(raw)) return refuse('payload tag');
        const tag = state.authTags.get(auth.pubkey) ?? null;
        if ((req.headers['x-auth-tag'] ?? null) !== tag) return refuse('delegation');
        if (state.mode === 'reject') return refuse('scripted');
        state.accepted.push(event.id);
        res.writeHead(200, { ...cors, 'content-type': 'application/json' });
        res.end(JSON.stringify({ accepted: true, event_id: state.mode === 'wrong-id' ? '0'.repeat(64) : event.id }));
      } catch (e) {
        refuse(String(e?.message ?? e));
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  state.origin = `http://127.0.0.1:${server.address().port}`;
  return {
    state,
    url: `${state.origin}/events`,
    get posts() { return state.posts; },
    get accepted() { return state.accepted; },
    get refused() { return state.refused; },
    set mode(m) { state.mode = m; },
    /** The agent key's authorisations must carry `tag`. */
    delegate(pubkey, tag) { state.authTags.set(pubkey, tag); },
    async close() {
      for (const res of state.held) res.destroy();
      server.closeAllConnections?.();
      await new Promise((r) => server.close(r));
    },
  };
}

/**
 * The relay-identity plugin as the frontend sees it: a ready owner key, tickets, and per agent a
 * binding made by `prepare` with three events (0 and 2 by the agent key, 1 by the owner key),
 * recorded by `applied`, signed into enrolment requests pointing at the intake, closed by `finish`.
 */
export function mirelDesktopModel({ intake, authTag = 'owner-attests-agent', log = null }) {
  const owner = generateSecretKey();
  const ownerPub = getPublicKey(owner);
  const calls = [];
  let tickets = 0;
  const bindings = new Map(); // scope -> binding
  const model = {
    calls,
    ownerPub,
    bindings,
    async dispatch(action) {
      calls.push(action);
      log?.push(action.kind);
      switch (action.kind) {
        case 'status': return { supported: true, status: 'ready', public_key: ownerPub };
        case 'begin': return `ticket-${++tickets}`;
        case 'agent': {
          const b = bindings.get(action.scope);
          return b ? { relay: b.relay, owner_public_key: ownerPub, pending: b.pending, applied: b.applied, original: b.original } : null;
        }
        case 'prepare': {
          const agent = generateSecretKey();
          const at = Math.floor(Date.now() / 1000);
          const sign = (kind, key, content) => finalizeEvent({ kind, created_at: at, tags: [['relay', action.relay]], content }, key);
          const b = {
            relay: action.relay, agent, pending: true, applied: null, original: action.original,
            events: [sign(10002, agent, ''), sign(30078, owner, `owner of ${getPublicKey(agent)}`), sign(0, agent, JSON.stringify({ name: action.name }))],
          };
          bindings.set(action.scope, b);
          intake.delegate(getPublicKey(agent), authTag);
          return { relayUrl: action.relay, privateKeyNsec: nsecEncode(agent), authTag };
        }
        case 'applied': {
          const b = bindings.get(action.scope);
          if (action.launch?.env?.MIREL_RELAY_URL !== b.relay) throw 'agent-relay-mismatch';
          b.applied = action.launch;
          return null;
        }
        case 'request': {
          const b = bindings.get(action.scope);
          const event = b?.events[action.index];
          if (!event) throw 'invalid-operation';
          const body = JSON.stringify(event);
          const signer = action.index === 1 ? owner : b.agent;
          const authorization = await getToken(intake.url, 'POST', (t) => finalizeEvent({
            ...t, tags: [...t.tags.filter((x) => x[0] !== 'payload'), ['payload', sha256(Buffer.from(body))], ['nonce', randomUUID()]],
          }, signer), true);
          return { url: intake.url, body, event_id: event.id, authorization, delegation: signer === owner ? null : authTag };
        }
        case 'finish': {
          const b = bindings.get(action.scope);
          if (b) b.pending = false;
          return null;
        }
        default: throw 'invalid-operation';
      }
    },
  };
  return model;
}
