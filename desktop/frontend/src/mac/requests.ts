// Host-request cards: which published artifacts are Mac access requests, which entry of the
// desktop's request list belongs to a card, and the card's title, status, facts, actions and notices.
export type Operation =
  | { kind: 'connect'; port: number }
  | { kind: 'exec'; argv: string[]; cwd?: string | null; timeout?: number; piped_stdin?: boolean };

export interface HostRequestArtifact { requestId: string; handle: string; operation: Operation }

export interface RequestView {
  request_id: string;
  handle: string;
  host: string;
  session_id: string;
  agent_id: string;
  requested_operation: Operation;
  operation: Operation;
  status: string;
  detail: string | null;
  bound_port: number | null;
  expires_at_ms: number | null;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function readOperation(v: unknown): Operation | null {
  if (!isObject(v)) return null;
  if (v.kind === 'connect') {
    return typeof v.port === 'number' && Number.isInteger(v.port) && v.port >= 1 && v.port <= 65535 ? { kind: 'connect', port: v.port } : null;
  }
  if (v.kind === 'exec') {
    if (!Array.isArray(v.argv) || v.argv.length === 0 || !v.argv.every((a) => typeof a === 'string')) return null;
    return {
      kind: 'exec', argv: v.argv as string[], cwd: typeof v.cwd === 'string' ? v.cwd : null,
      timeout: typeof v.timeout === 'number' ? v.timeout : 30, piped_stdin: v.piped_stdin === true,
    };
  }
  return null;
}

/** The host request an artifact's data carries, or null when it is not a valid one. */
export function acceptHostRequest(data: Record<string, unknown>): HostRequestArtifact | null {
  if (typeof data.requestId !== 'string' || !data.requestId) return null;
  if (!isObject(data.host) || typeof data.host.handle !== 'string' || !data.host.handle) return null;
  const operation = readOperation(data.operation);
  return operation ? { requestId: data.requestId, handle: data.host.handle, operation } : null;
}

export function sameOperation(a: Operation, b: unknown): boolean {
  const other = readOperation(b);
  if (!other || a.kind !== other.kind) return false;
  if (a.kind === 'connect') return a.port === (other as { port: number }).port;
  const o = other as Extract<Operation, { kind: 'exec' }>;
  return a.argv.length === o.argv.length && a.argv.every((x, i) => x === o.argv[i])
    && (a.cwd ?? null) === (o.cwd ?? null) && (a.timeout ?? 30) === (o.timeout ?? 30) && (a.piped_stdin ?? false) === (o.piped_stdin ?? false);
}

/** The entry of the desktop's list that belongs to this card, if any. */
export function matchRequest(list: unknown, card: HostRequestArtifact, sessionId: string, agentId: string | null): RequestView | null {
  if (!Array.isArray(list)) return null;
  for (const r of list as RequestView[]) {
    if (!isObject(r)) continue;
    if (r.request_id !== card.requestId || r.session_id !== sessionId || r.host !== card.handle) continue;
    if (!sameOperation(card.operation, r.requested_operation)) continue;
    if (agentId !== null && r.agent_id !== agentId) continue;
    return r;
  }
  return null;
}

export const operationTitle = (op: Operation, handle: string | null) =>
  op.kind === 'connect' ? `Connect to ${handle || 'this Mac'}:${op.port}` : `Run once on ${handle || 'this Mac'}`;

export function requestStatus(r: RequestView | null): string {
  if (!r) return 'Publisher state unavailable';
  switch (r.status) {
    case 'pending': return 'Waiting for Mac owner';
    case 'approved': return 'Approved · waiting for agent';
    case 'claimed': return 'Approved · claimed by agent';
    case 'ready': return 'Relay ready';
    case 'stopping': return 'Revoking access';
    case 'closed': return r.detail?.startsWith('The process exited') ? 'Process exited' : 'Closed';
    case 'declined': return 'Declined';
    case 'expired': return 'Expired';
    default: return 'Unavailable';
  }
}

export type OwnerAction = { label: string; command: 'mac_sharing_allow_once' | 'mac_sharing_decline' | 'mac_sharing_stop' };

export function requestActions(r: RequestView | null): OwnerAction[] {
  if (!r) return [];
  if (r.status === 'pending') return [{ label: 'Allow once', command: 'mac_sharing_allow_once' }, { label: 'Decline', command: 'mac_sharing_decline' }];
  if (r.status === 'approved' || r.status === 'claimed' || r.status === 'ready') return [{ label: 'Revoke access', command: 'mac_sharing_stop' }];
  return [];
}

export const REQUEST_TEXT = {
  noMatch: 'No live publisher state matches this request. Owner controls stay unavailable.',
  pending: 'Only this exact operation is being requested. Approval does not prove a listener or process started.',
  ready: 'The agent listener is bound. This is not a public URL or proof that the Mac service answered.',
  failed: 'The owner action could not be confirmed. Read current status before retrying.',
} as const;

export function requestNotice(r: RequestView | null, loaded: boolean): string | null {
  if (!r) return loaded ? REQUEST_TEXT.noMatch : null;
  if (r.status === 'pending') return REQUEST_TEXT.pending;
  if (r.status === 'ready') return REQUEST_TEXT.ready;
  return null;
}

/** The operation's facts, shared by review cards, publications and requests. */
export function operationFacts(op: Operation): Array<[string, string]> {
  if (op.kind === 'connect') return [['Mac loopback destination', `127.0.0.1:${op.port}`]];
  return [
    ['Literal argv', JSON.stringify(op.argv)],
    ['Working directory', op.cwd ?? 'Mac current directory'],
    ['Timeout', `${op.timeout ?? 30} seconds`],
    ['Stdin', op.piped_stdin ? 'Piped input allowed' : 'EOF; no piped input'],
  ];
}

export function requestFacts(r: RequestView, card: HostRequestArtifact, agentName: string | null, tavrik: boolean): Array<[string, string]> {
  const facts: Array<[string, string]> = [
    ['Requesting agent', tavrik ? `Tavrik · ${agentName ?? r.agent_id}` : agentName ?? r.agent_id],
    ['Mac', card.handle],
    ...operationFacts(r.operation ?? card.operation),
  ];
  if (r.bound_port) facts.push(['Agent-runtime address', `127.0.0.1:${r.bound_port}`]);
  if (!['pending', 'declined', 'expired', 'unavailable'].includes(r.status)) facts.push(['Exposure', r.handle]);
  return facts;
}
