// Mac sharing settings: the status row, the handle rule, the operation the form builds, the
// publication list and the agent instructions copied from it.
import { operationTitle, type Operation } from './requests';

export const HANDLE_RULE = 'Handle must be 3–63 lowercase letters, numbers, or hyphens, and start and end with a letter or number.';
export const PORT_RULE = 'Port must be an integer from 1 to 65535.';
export const EXECUTABLE_RULE = 'Enter the executable to run once.';
export const TIMEOUT_RULE = 'Timeout must be an integer from 1 to 300 seconds.';
export const SHARING_TEXT = {
  readFailed: 'Could not read Mac sharing availability.',
  notConfirmed: 'The Mac sharing action was not confirmed.',
  reviewFirst: 'Review the operation before publishing.',
  copyFailed: 'Could not copy the agent instruction.',
} as const;

/** The handle sent to enable: trimmed, lower-cased, one leading at-sign removed, then checked. */
export function normaliseHandle(input: string): { handle: string } | { error: string } {
  let h = input.trim().toLowerCase();
  if (h.startsWith('@')) h = h.slice(1);
  return /^[a-z0-9](?:[a-z0-9-]{1,61})[a-z0-9]$/.test(h) ? { handle: h } : { error: HANDLE_RULE };
}

export interface Snapshot {
  supported?: boolean;
  availability?: string;
  requests_enabled?: boolean;
  handle?: string | null;
  detail?: string | null;
  publications?: Publication[];
}

export interface Publication {
  exposure: string;
  agent_id: string;
  operation: Operation;
  status: string;
  detail: string | null;
  published_at_ms: number;
  expires_at_ms: number;
}

export function statusRow(s: Snapshot, enabled: boolean): { status: string; availability: string | null } {
  if (!s.supported || s.availability === 'unavailable') {
    return { status: 'Unavailable', availability: s.availability ? availabilityLine(s) : null };
  }
  return { status: `${s.availability === 'online' ? 'Available' : 'Offline'} · sharing ${enabled ? 'enabled' : 'disabled'}`, availability: availabilityLine(s) };
}

const availabilityLine = (s: Snapshot) => `Availability: ${s.availability}${s.detail ? ` · ${s.detail}` : ''}`;

const wholeIn = (raw: string, lo: number, hi: number) => /^\d+$/.test(raw.trim()) && Number(raw) >= lo && Number(raw) <= hi;

export interface OperationForm {
  kind: 'connect' | 'exec';
  port: string;
  executable: string;
  args: string[];
  cwd: string;
  timeout: string;
  pipedStdin: boolean;
}

export const DEFAULT_FORM: OperationForm = { kind: 'connect', port: '5173', executable: '', args: [], cwd: '', timeout: '30', pipedStdin: false };

/** The operation the form describes, or the first rule it breaks. */
export function formOperation(f: OperationForm): { operation: Operation } | { error: string } {
  if (f.kind === 'connect') return wholeIn(f.port, 1, 65535) ? { operation: { kind: 'connect', port: Number(f.port) } } : { error: PORT_RULE };
  if (!f.executable.trim()) return { error: EXECUTABLE_RULE };
  if (!wholeIn(f.timeout, 1, 300)) return { error: TIMEOUT_RULE };
  return {
    operation: { kind: 'exec', argv: [f.executable, ...f.args], cwd: f.cwd === '' ? null : f.cwd, timeout: Number(f.timeout), piped_stdin: f.pipedStdin },
  };
}

export function publicationStatus(status: string): string {
  switch (status) {
    case 'published': return 'Published';
    case 'withdrawing': return 'Withdrawing…';
    case 'withdrawn': return 'Withdraw acknowledged';
    case 'withdraw_uncertain': return 'Withdraw outcome uncertain';
    default: return 'Expired';
  }
}

export const publicationTitle = (p: Publication, handle: string | null | undefined) => operationTitle(p.operation, handle ?? null);

/** The instruction the owner pastes to the agent, byte for byte. */
export function agentInstruction(p: Publication, handle: string | null | undefined): string {
  if (p.operation.kind === 'connect') {
    const json = JSON.stringify({ host: handle, port: p.operation.port });
    return `Use the host_connect tool with ${json}. It returns a 127.0.0.1 address available only inside your runtime. Do not treat that bind as proof that the Mac service answered.`;
  }
  return `Use the host_exec tool once with ${JSON.stringify({ exposure: p.exposure })}. A second run needs a fresh owner publication and exposure.`;
}
