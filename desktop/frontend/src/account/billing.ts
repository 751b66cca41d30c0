// Billing rules: the block texts, provider labels, date lines, money and receipt amounts, and the
// current subscription.
export interface Block<T> {
  data: T | null;
  loading: boolean;
  error: string | null;
}

/** "Loading …" before the first data, "… unavailable." without data, "Could not refresh …" above stale data. */
export function blockNotice(title: string, b: Block<unknown>): string | null {
  if (b.data === null && b.loading) return `Loading ${title.toLowerCase()}…`;
  if (b.data === null && b.error) return `${title} unavailable. ${b.error}`;
  if (b.data !== null && b.error && !b.loading) return `Could not refresh ${title.toLowerCase()}. ${b.error}`;
  return null;
}

export function providerLabel(provider: unknown): string {
  const p = typeof provider === 'string' ? provider : '';
  return ({ stripe: 'Card billing', x402: 'USDC wallet payments', balance: 'Balance-funded entitlement' } as Record<string, string>)[p] ?? p;
}

export function shortDate(at: unknown, locale?: string): string | null {
  if (typeof at !== 'string' && typeof at !== 'number') return null;
  const t = typeof at === 'number' ? at : Date.parse(at);
  if (!Number.isFinite(t)) return null;
  return new Date(t).toLocaleDateString(locale, { month: 'short', day: 'numeric', year: 'numeric' });
}

/** A label, a space and the date; a missing or unreadable date gives "{label} unavailable". */
export function dateLine(label: string, at: unknown, locale?: string): string {
  const d = shortDate(at, locale);
  return d ? `${label} ${d}` : `${label} unavailable`;
}

export interface Subscription {
  id?: string;
  current?: boolean;
  is_current?: boolean;
  status?: string;
  plan_id?: string;
  plan_name?: string;
  provider?: string;
  quantity?: number;
  cancel_at_period_end?: boolean;
  current_period_end?: string | null;
  expires_at?: string | null;
  card_brand?: string | null;
  card_last4?: string | null;
  [k: string]: unknown;
}

/** "Ends" when cancelling at period end or "Renews" when an expiry is known, else "Billing resets". */
export function subscriptionDateLine(s: Subscription, resetAt: unknown, locale?: string): string {
  const end = s.current_period_end ?? s.expires_at ?? null;
  if (end) return dateLine(s.cancel_at_period_end ? 'Ends' : 'Renews', end, locale);
  return dateLine('Billing resets', resetAt, locale);
}

export function currentSubscription(list: Subscription[]): Subscription | null {
  return list.find((s) => s.current === true || s.is_current === true)
    ?? list.find((s) => s.status === 'active') ?? list[0] ?? null;
}

export const entitlementCount = (n: number) => `${n} active ${n === 1 ? 'entitlement' : 'entitlements'}`;

/** A balance: the currency's decimals with grouping, "$" for USD, else the amount then the currency. */
export function money(amount: unknown, currency = 'USD', decimals = 2, locale?: string): string {
  const v = typeof amount === 'number' ? amount : Number(amount);
  if (!Number.isFinite(v)) return '—';
  const text = v.toLocaleString(locale, { minimumFractionDigits: decimals, maximumFractionDigits: decimals });
  return currency.toUpperCase() === 'USD' ? `$${text}` : `${text} ${currency}`;
}

/** A receipt in minor units: micro-USDC for x402 or USDC, else cents. */
export function receiptAmount(amount: unknown, provider: unknown, currency: unknown, locale?: string): string {
  const v = typeof amount === 'number' ? amount : Number(amount);
  if (!Number.isFinite(v)) return '—';
  if (provider === 'x402' || String(currency ?? '').toUpperCase() === 'USDC') {
    return `${(v / 1_000_000).toLocaleString(locale, { minimumFractionDigits: 6, maximumFractionDigits: 6 })} USDC`;
  }
  return `$${(v / 100).toLocaleString(locale, { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;
}

export const capitalise = (t: string) => t.replace(/(^|[\s_-])(\w)/g, (_m, sep: string, c: string) => `${sep === '_' || sep === '-' ? ' ' : sep}${c.toUpperCase()}`);

export const transactionType = (t: unknown) => (typeof t === 'string' && t ? t.replace(/_/g, ' ') : 'Transaction');
