// The calls of "New agent": the plan's free slots, the user's workspaces and a workspace grant, and the
// soul draft through the inference call (the inspector's soul editor drafts with it too).
import type { BackendClient } from '../api/client';
import { readPage } from '../api/client';
import { serviceBase } from '../api/endpoints';
import { HttpClient } from '../api/http';

export const entitlements = (client: BackendClient) => client.agents.request<unknown>({ path: '/entitlements', attempts: 1 });

const workspacesHttp = (client: BackendClient) => new HttpClient(serviceBase(client.credentials.api_base, 'workspaces'), client.credentials.token);

export async function listWorkspaces(client: BackendClient): Promise<Array<{ id: string; name?: string; slug?: string }>> {
  const body = await workspacesHttp(client).request<unknown>({ path: '' });
  return Array.isArray(body) ? body : readPage<{ id: string }>((body ?? {}) as Record<string, unknown>).items;
}

/** One attempt: a repeated grant would not change the outcome the user sees. */
export function grantWorkspace(client: BackendClient, workspaceId: string, agentId: string): Promise<unknown> {
  return workspacesHttp(client).request({ method: 'POST', path: `/${encodeURIComponent(workspaceId)}/grants`, json: { subject_type: 'agent', subject_id: agentId, role: 'contributor' }, attempts: 1 });
}

// ---- Soul drafting ----

type Raw = Record<string, unknown>;

export const DRAFT_FAILED = 'Could not generate a draft. Try again, or edit manually.';

export async function draftSoul(client: BackendClient, facts: Raw, signal?: AbortSignal): Promise<string> {
  const user = `Draft the agent's soul and standing instructions from these facts:\n${JSON.stringify(facts)}`;
  if (user.length > 20_000) throw new Error('The facts are too long to draft from.');
  const body = await client.root.request<Raw>({
    method: 'POST', path: '/v1/chat/completions', attempts: 1, timeoutMs: 120_000, signal,
    json: {
      model: 'default-anthropic', temperature: 1, thinking: { type: 'disabled' }, stream: false,
      messages: [
        { role: 'system', content: 'You write the standing instructions (soul) of an AI agent, in Markdown. Answer with JSON.' },
        { role: 'user', content: user },
      ],
      response_format: {
        type: 'json_schema',
        json_schema: {
          name: 'soul_draft', strict: true,
          schema: { type: 'object', properties: { soul: { type: 'string', maxLength: 32768 } }, required: ['soul'], additionalProperties: false },
        },
      },
    },
  });
  const message = ((body?.choices as Raw[] | undefined)?.[0]?.message ?? null) as Raw | null;
  if (message?.refusal) throw new Error(String(message.refusal));
  let content = typeof message?.content === 'string' ? message.content.trim() : '';
  const fenced = /^```(?:json)?\s*([\s\S]*?)\s*```$/.exec(content);
  if (fenced) content = fenced[1];
  const draft = (JSON.parse(content) as Raw)?.soul;
  if (typeof draft !== 'string' || !draft.trim()) throw new Error(DRAFT_FAILED);
  return draft.trim();
}
