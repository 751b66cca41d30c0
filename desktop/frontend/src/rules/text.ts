// Texts the conversation shows: redacted error messages, the context-usage note and the notices
// of an empty history.

/** An error text made safe to show or log. */
export function redact(text: string): string {
  return text
    .replace(/\b(?:https?|wss?):\/\/[^\s"'<>]+/gi, '[endpoint omitted]')
    .replace(/\b(authorization|password|token|api[-_]?key)\s*[:=]\s*(?:Bearer\s+)?("[^"]*"|[^\s"',;&]+)/gi, '$1=[redacted]')
    .replace(/\bBearer\s+(?!\[redacted\])[^\s"',;]+/gi, 'Bearer [redacted]');
}

/** The shown text of any failure value; an event without detail has a fixed text. */
export function redactedMessage(error: unknown): string {
  if (error && typeof error === 'object' && !(error instanceof Error) && 'type' in error && !('message' in error)) {
    return 'Event reported without failure details';
  }
  if (error instanceof Error) return redact(error.message);
  return redact(typeof error === 'string' ? error : JSON.stringify(error) ?? String(error));
}

/** A token count written compactly: 950, 1.5k, 150k, 2.3M … and an em dash when missing. */
export function compactCount(n: number | null | undefined): string {
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return '—';
  if (n < 1000) return n.toLocaleString('en-US');
  const steps: Array<[number, string]> = [[1e3, 'k'], [1e6, 'M'], [1e9, 'B'], [1e12, 'T']];
  let i = 0;
  while (i < steps.length - 1 && n >= steps[i + 1][0] * 0.9995) i++;
  const value = n / steps[i][0];
  const decimals = value < (i === 0 ? 100 : 10);
  const text = decimals ? (Math.round(value * 10) / 10).toString() : Math.round(value).toString();
  return `${text}${steps[i][1]}`;
}

function money(amount: number, currency: string): string {
  if (currency.toUpperCase() !== 'USD') return `${amount} ${currency.toUpperCase()}`;
  if (Math.abs(amount) >= 1) return `$${amount.toFixed(2)}`;
  return `$${Number(amount.toPrecision(4)).toString()}`;
}

/** The note a `usage_update` adds. */
export function usageNote(used: number | null | undefined, size: number | null | undefined,
  cost?: { amount: number; currency: string } | null): string {
  const hasUsed = typeof used === 'number' && used >= 0;
  const hasSize = typeof size === 'number' && size > 0;
  let text: string;
  if (hasUsed && hasSize) {
    const share = Math.min(999, Math.max(0, Math.round((used! / size!) * 100)));
    text = `Context ${compactCount(used)} of ${compactCount(size)} tokens (${share}%)`;
  } else if (hasSize) text = `Context window ${compactCount(size)} tokens`;
  else if (hasUsed) text = `Context ${compactCount(used)} tokens used`;
  else text = 'Context usage updated';
  if (cost && typeof cost.amount === 'number') text += ` · ${money(cost.amount, cost.currency ?? 'USD')}`;
  return text;
}

export const HISTORY_NOTICES: Record<string, string> = {
  empty: "This session's history was checked and is empty. Send a message to begin.",
  unsupported: "This runtime cannot replay this session's history. Existing native history may still be available in the runtime.",
  filtered: 'History was received, but its updates were excluded by the retention policy. No retained messages are available.',
  malformed: 'History could not be restored because the runtime returned invalid updates. Retry after repairing the runtime.',
  failed: 'History import failed. The backend reconciles again when the runtime reconnects. An empty view does not mean its history is empty.',
  retained: 'History import retained data, but no visible messages are available.',
};
export const NO_HISTORY_YET = "Nothing on screen yet — if this session had earlier history, it hasn't loaded here. Say something to get going.";

export function historyNotice(outcome: string | null | undefined): { kind: string; text: string } {
  return outcome && HISTORY_NOTICES[outcome] ? { kind: outcome, text: HISTORY_NOTICES[outcome] } : { kind: 'none', text: NO_HISTORY_YET };
}
