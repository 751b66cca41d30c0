// The account identity line and profile drafting by inference.
import type { BackendClient } from '../api/client';

export interface Identity {
  title: string;
  line: string;
}

const text = (v: unknown) => (typeof v === 'string' && v.trim() ? v.trim() : null);

/** The key name: the given one, else the account key whose preview (split at `****`) brackets the token. */
export function keyName(me: Record<string, unknown>, token: string): string | null {
  const given = text(me.key_name);
  if (given) return given;
  const keys = Array.isArray(me.api_keys) ? (me.api_keys as Array<Record<string, unknown>>) : [];
  for (const k of keys) {
    if (k && k.active === false) continue;
    const preview = text(k?.api_key_preview);
    if (!preview || !preview.includes('****')) continue;
    const [head, tail] = preview.split('****');
    if (token.startsWith(head) && token.endsWith(tail) && token.length >= head.length + tail.length) return text(k.name);
  }
  return null;
}

/** Name (not a `did:`), else e-mail, else key name, else "Signed in"; then plan and key. */
export function identityLines(me: Record<string, unknown>, token: string): Identity {
  const name = text(me.name);
  const key = keyName(me, token);
  const title = (name && !name.startsWith('did:') ? name : null) ?? text(me.email) ?? key ?? 'Signed in';
  const plan = text(me.plan_id) ?? text(me.user_type);
  const parts = [plan ? `${plan} plan` : null, key ? `key ${key}` : null].filter(Boolean);
  return { title, line: parts.length ? parts.join(' · ') : 'API key stored on this device' };
}

export const DRAFT_LIMIT = 20_000;

/** The inference request of a one-field draft. */
export function draftRequest(field: string, what: string, facts: unknown): Record<string, unknown> {
  const user = `Draft ${what} from these facts:\n${JSON.stringify(facts)}`;
  if (user.length > DRAFT_LIMIT) throw new Error('There is too much text to draft from. Shorten it and try again.');
  return {
    model: 'default-anthropic', temperature: 1, thinking: { type: 'disabled' }, stream: false,
    messages: [
      { role: 'system', content: `You write ${what} for a user of an AI agent platform. Answer with JSON only.` },
      { role: 'user', content: user },
    ],
    response_format: {
      type: 'json_schema',
      json_schema: {
        name: `${field}_draft`, strict: true,
        schema: { type: 'object', additionalProperties: false, required: [field], properties: { [field]: { type: 'string', maxLength: 32768 } } },
      },
    },
  };
}

/** The draft of an inference answer: the first choice's content, unfenced, its field trimmed. */
export function readDraft(body: unknown, field: string): string {
  const message = (body as { choices?: Array<{ message?: { content?: unknown; refusal?: unknown } }> })?.choices?.[0]?.message;
  if (!message) throw new Error('The draft came back empty.');
  if (message.refusal) throw new Error(String(message.refusal));
  let content = typeof message.content === 'string' ? message.content.trim() : '';
  const fenced = /^```(?:json)?\s*([\s\S]*?)\s*```$/.exec(content);
  if (fenced) content = fenced[1];
  let parsed: unknown;
  try {
    parsed = JSON.parse(content);
  } catch {
    throw new Error('The draft was not valid JSON.');
  }
  const value = (parsed as Record<string, unknown>)?.[field];
  if (typeof value !== 'string' || !value.trim()) throw new Error('The draft came back empty.');
  return value.trim();
}

export async function draftProfile(client: BackendClient, displayName: string, profile: string): Promise<string> {
  const body = await client.root.request({
    method: 'POST', path: '/v1/chat/completions', json: draftRequest('profile', 'an account profile', { display_name: displayName, profile }),
    timeoutMs: 120_000, attempts: 1,
  });
  return readDraft(body, 'profile');
}
