// Usage rules: ranges, the report's sections, totals, the daily bars, API-key names and
// references, and the per-agent rows.
export type Range = '1d' | '7d' | '30d';
export const RANGES: Array<{ id: Range; label: string; period: string; days: number }> = [
  { id: '1d', label: 'Today', period: 'Today (UTC)', days: 1 },
  { id: '7d', label: '7 days', period: 'Last 7 days (UTC)', days: 7 },
  { id: '30d', label: '30 days', period: 'Last 30 days (UTC)', days: 30 },
];

export const clampDays = (n: number) => Math.min(90, Math.max(1, Math.round(Number.isFinite(n) ? n : 7)));

export interface Counts {
  total_tokens?: number;
  prompt_tokens?: number;
  completion_tokens?: number;
  requests?: number;
}
export interface Day extends Counts { date: string }
export interface KeyUsage extends Counts { key_hash: string; name?: string | null }
export interface AgentUsage extends Counts { agent_id: string; name?: string | null; managed?: boolean; avatar_url?: string | null }

/** Each section is undefined when its own request failed. */
export interface UsageReport {
  history?: Day[];
  keys?: KeyUsage[];
  agents?: AgentUsage[];
  unattributed?: Counts | null;
}

export const PARTIAL = 'Some usage data could not be loaded. Available sections are shown.';

export function isPartial(r: UsageReport): boolean {
  const missing = [r.history, r.keys, r.agents].filter((s) => s === undefined).length;
  return missing > 0 && missing < 3;
}

const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function totals(history: Day[]): { tokens: number; requests: number } {
  return history.reduce((t, d) => ({ tokens: t.tokens + n(d.total_tokens), requests: t.requests + n(d.requests) }), { tokens: 0, requests: 0 });
}

export const used = (c: Counts) => n(c.total_tokens) > 0 || n(c.requests) > 0;
export const keysUsed = (keys: KeyUsage[]) => keys.filter(used).length;

export interface Bar { height: number; prompt: number; completion: number }

/** A day's bar in percent: height over the highest total, at least 6 % when above 0; parts at least 2 %. */
export function bar(day: Counts, max: number): Bar {
  const total = n(day.total_tokens);
  if (total <= 0 || max <= 0) return { height: 0, prompt: 0, completion: 0 };
  const height = Math.max(6, (total / max) * 100);
  const p = n(day.prompt_tokens);
  const c = n(day.completion_tokens);
  const prompt = p > 0 ? Math.max(2, height * (p / total)) : 0;
  const completion = c > 0 ? Math.max(2, height - prompt) : 0;
  return { height, prompt, completion };
}

/** "Today" for today's UTC date, else the short month and day in UTC. */
export function dayLabel(date: string, now: Date, locale?: string): string {
  const today = now.toISOString().slice(0, 10);
  if (date.slice(0, 10) === today) return 'Today';
  const t = Date.parse(`${date.slice(0, 10)}T00:00:00Z`);
  if (!Number.isFinite(t)) return date;
  return new Date(t).toLocaleDateString(locale, { month: 'short', day: 'numeric', timeZone: 'UTC' });
}

export function dayTooltip(day: Day, now: Date, locale?: string): string {
  const g = (v: unknown) => n(v).toLocaleString(locale);
  return `${dayLabel(day.date, now, locale)}: ${g(day.total_tokens)} tokens (${g(day.prompt_tokens)} prompt, ${g(day.completion_tokens)} completion), ${g(day.requests)} requests`;
}

export interface KeyRow { key: KeyUsage; name: string; reference: string | null; width: number }

const unnamed = (k: KeyUsage) => {
  const name = (k.name ?? '').trim();
  return !name || name === k.key_hash.slice(0, 12);
};

/** The shortest first-n…last-4 abbreviation no other key shares, else the whole hash. */
function reference(hash: string, others: string[]): string {
  for (let i = 6; i + 4 < hash.length; i += 2) {
    const abbr = `${hash.slice(0, i)}...${hash.slice(-4)}`;
    if (!others.some((o) => o.length > i + 4 && `${o.slice(0, i)}...${o.slice(-4)}` === abbr)) return abbr;
  }
  return hash;
}

/** Keys with usage by tokens, the first eight shown; unnamed and same-named keys carry a reference. */
export function keyRows(keys: KeyUsage[]): { rows: KeyRow[]; more: string | null } {
  const active = keys.filter(used).sort((a, b) => n(b.total_tokens) - n(a.total_tokens));
  const nameCount = new Map<string, number>();
  for (const k of active) if (!unnamed(k)) nameCount.set(k.name!.trim().toLowerCase(), (nameCount.get(k.name!.trim().toLowerCase()) ?? 0) + 1);
  const needsRef = (k: KeyUsage) => unnamed(k) || (nameCount.get(k.name!.trim().toLowerCase()) ?? 0) > 1;
  const referenced = active.filter(needsRef);
  const max = Math.max(0, ...active.map((k) => n(k.total_tokens)));
  const rows = active.slice(0, 8).map((k) => ({
    key: k,
    name: unnamed(k) ? 'Unnamed API key' : k.name!.trim(),
    reference: needsRef(k) ? reference(k.key_hash, referenced.filter((o) => o !== k).map((o) => o.key_hash)) : null,
    width: max > 0 ? Math.max(2, (n(k.total_tokens) / max) * 100) : 2,
  }));
  const rest = active.length - rows.length;
  return { rows, more: rest > 0 ? `+${rest} more ${rest === 1 ? 'key' : 'keys'} with less usage` : null };
}

export interface AgentRow { id: string; name: string; notAgent: boolean; counts: Counts }

export function agentRows(agents: AgentUsage[], unattributed: Counts | null | undefined, roster: Array<{ id: string; name: string }>): AgentRow[] {
  const any = (c: Counts) => n(c.total_tokens) || n(c.prompt_tokens) || n(c.completion_tokens) || n(c.requests);
  const rows: AgentRow[] = agents.filter(any).map((a) => ({
    id: a.agent_id,
    name: roster.find((r) => r.id === a.agent_id)?.name ?? (a.name?.trim() || a.agent_id),
    notAgent: false,
    counts: a,
  }));
  if (unattributed && any(unattributed)) rows.push({ id: 'unattributed', name: 'Unattributed usage', notAgent: true, counts: unattributed });
  return rows;
}
