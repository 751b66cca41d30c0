// The conversation's links to the backend client, the conversation pool and the page's storage.
import { readPage, type BackendClient } from '../api/client';
import type { AcpPool } from '../api/acp_pool';
import type { ConversationDeps, HistoryRow } from './controller';
import { writeAttachments } from './attachments';
import { notifyAgent, pageNotifier } from './notify';

/** One revision of an artifact card. */
export function getRevision(client: BackendClient, sessionId: string, artifactId: string, rev: number): Promise<unknown> {
  const seg = encodeURIComponent;
  return client.agents.request({ path: `/sessions/${seg(sessionId)}/artifacts/${seg(artifactId)}/revisions/${rev}` });
}

const memory = new Map<string, string>();
export const pageStorage: ConversationDeps['storage'] = {
  get: (key) => (typeof localStorage === 'undefined' ? memory.get(key) ?? null : localStorage.getItem(key)),
  set: (key, value) => (typeof localStorage === 'undefined' ? void memory.set(key, value) : localStorage.setItem(key, value)),
  remove: (key) => (typeof localStorage === 'undefined' ? void memory.delete(key) : localStorage.removeItem(key)),
};

export function conversationDeps(client: BackendClient, pool: AcpPool, storage = pageStorage,
  agent: { id: string; name: string } | null = null): ConversationDeps {
  const http = client.agents;
  const enc = encodeURIComponent;
  return {
    acquire: (agentId, sessionId) => pool.acquire(agentId, sessionId),
    async runtimeCwd(agentId) {
      const r = await http.request<{ cwd?: unknown }>({ path: `/deployments/${enc(agentId)}/runtime-paths` });
      return typeof r?.cwd === 'string' && r.cwd ? r.cwd : null;
    },
    async sessionSetup(sessionId, agentId) {
      const r = await http.request<{ setup?: { cwd?: string } | null }>({ path: `/sessions/${enc(sessionId)}/setup`, query: { agent_id: agentId } });
      return r?.setup ?? null;
    },
    async messages(sessionId, query) {
      const body = await http.request<Record<string, unknown>>({ path: `/sessions/${enc(sessionId)}/messages`, query: { cursor: query.cursor, limit: query.limit } });
      return readPage<HistoryRow>(body ?? {});
    },
    session: (sessionId) => http.request<Record<string, unknown>>({ path: `/sessions/${enc(sessionId)}` }),
    promptCapabilities: (sessionId, agentId) =>
      http.request<Record<string, unknown>>({ path: `/sessions/${enc(sessionId)}/capabilities`, query: { agent_id: agentId } }),
    async previousSession(agentId) {
      const body = await http.request<Record<string, unknown>>({ path: '/sessions', query: { agent_id: agentId, limit: 1 } });
      const newest = readPage<Record<string, unknown>>(body ?? {}).items[0];
      const id = typeof newest?.id === 'string' ? newest.id : null;
      return id ? http.request<Record<string, unknown>>({ path: `/sessions/${enc(id)}` }) : null;
    },
    resolveArtifact: (ref) => getRevision(client, ref.sessionId, ref.artifactId, ref.rev),
    agentsBase: http.base,
    storage,
    writeFiles: (agentId, onRunner, files) => writeAttachments(client, agentId, onRunner, files),
    notify: agent ? (kind, text) => void notifyAgent(pageNotifier, agent, kind, text) : undefined,
    async setToolMode(sessionId, mode) {
      await http.request({ method: 'POST', path: `/sessions/${enc(sessionId)}`, json: { mode }, attempts: 1 });
    },
  };
}
