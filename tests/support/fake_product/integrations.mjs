// An agent's secrets and environment on the fake product backend, kept as two maps: the names
// listing, and GET, PATCH and DELETE per key (404 for a key that is absent). `failOn` makes one
// write (for example 'PATCH env TELEGRAM_MODE') answer 500, to show a save that stops half-way.
export const ACCESS_KEYS = [
  'GH_TOKEN', 'VRELL_ADDITIONAL_MCP_SERVERS',
  'SLACK_MODE', 'SLACK_BOT_TOKEN', 'SLACK_APP_TOKEN', 'SLACK_SIGNING_SECRET',
  'TEAMS_APP_ID', 'TEAMS_APP_SECRET', 'TEAMS_TENANT_ID', 'TEAMS_TRUSTED_SERVICE_BASES',
  'TELEGRAM_MODE', 'TELEGRAM_BOT_TOKEN', 'TELEGRAM_WEBHOOK_URL', 'TELEGRAM_WEBHOOK_SECRET',
];

export function serveAgentStore(fake, agentId, { secrets = {}, env = {}, failOn = null } = {}) {
  const store = { secrets: new Map(Object.entries(secrets)), env: new Map(Object.entries(env)), writes: [], failOn };
  const base = `/agents/deployments/${agentId}`;
  fake.answer(`${base}/secrets`, { handle: () => ({ body: { names: [...store.secrets.keys()] } }) });
  fake.answer(`${base}/env`, { handle: () => ({ body: { env: Object.fromEntries(store.env) } }) });
  for (const [kind, map] of [['secrets', store.secrets], ['env', store.env]]) {
    for (const key of ACCESS_KEYS) {
      fake.answer(`${base}/${kind}/${key}`, {
        handle(request) {
          const op = `${request.method} ${kind} ${key}`;
          if (request.method !== 'GET') store.writes.push(op);
          if (store.failOn === op) return { status: 500, body: { detail: 'store down' } };
          if (request.method === 'GET') return map.has(key) ? { body: { value: map.get(key) } } : { status: 404, body: { detail: 'Secret not found' } };
          if (request.method === 'PATCH') {
            map.set(key, JSON.parse(request.body.toString()).value);
            return { body: { ok: true } };
          }
          if (request.method === 'DELETE') {
            if (!map.has(key)) return { status: 404, body: { detail: 'not found' } };
            map.delete(key);
            return { status: 204 };
          }
          return { status: 405 };
        },
      });
    }
  }
  return store;
}
