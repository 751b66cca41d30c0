// Agent-and-room proposals in assistant messages: the one fenced `quellan-proposal` block, the
// handle made of the proposed name, and the stored progress of a proposal run.
export interface Proposal { agent: { name: string; goal: string }; room: { title: string } }

const FENCE_OPEN = /^( {0,3})(`{3,}|~{3,})(.*)$/;

interface Block { start: number; end: number; info: string; body: string }

function fencedBlocks(lines: string[]): Block[] {
  const blocks: Block[] = [];
  for (let i = 0; i < lines.length; i++) {
    const open = FENCE_OPEN.exec(lines[i]);
    if (!open) continue;
    const fence = open[2];
    const info = open[3].trim();
    // A backtick fence's info string may not hold a backtick.
    if (fence[0] === '`' && info.includes('`')) continue;
    let j = i + 1;
    const closer = new RegExp(`^ {0,3}${fence[0] === '`' ? '`' : '~'}{${fence.length},}\\s*$`);
    while (j < lines.length && !closer.test(lines[j])) j++;
    blocks.push({ start: i, end: Math.min(j, lines.length - 1), info, body: lines.slice(i + 1, j).join('\n') });
    i = j;
  }
  return blocks;
}

const within = (v: unknown, max: number): v is string => typeof v === 'string' && v.trim().length >= 1 && v.trim().length <= max;

function readProposal(body: string): Proposal | null {
  let v: unknown;
  try {
    v = JSON.parse(body);
  } catch {
    return null;
  }
  const p = v as { type?: unknown; agent?: { name?: unknown; goal?: unknown }; room?: { title?: unknown } };
  if (!p || typeof p !== 'object' || p.type !== 'agent-and-room' || !p.agent || !p.room) return null;
  if (!within(p.agent.name, 40) || !within(p.agent.goal, 500) || !within(p.room.title, 80)) return null;
  return { agent: { name: p.agent.name.trim(), goal: p.agent.goal.trim() }, room: { title: p.room.title.trim() } };
}

/** The proposal and the text shown without its block, or null when the message holds no single valid one. */
export function extractProposal(text: string): { proposal: Proposal; text: string } | null {
  const lines = text.split('\n');
  const blocks = fencedBlocks(lines).filter((b) => b.info.split(/\s+/)[0] === 'quellan-proposal');
  if (blocks.length !== 1) return null;
  const proposal = readProposal(blocks[0].body);
  if (!proposal) return null;
  const shown = [...lines.slice(0, blocks[0].start), ...lines.slice(blocks[0].end + 1)].join('\n').trim();
  return { proposal, text: shown };
}

/** The handle made of a proposed name, or null when fewer than three characters remain. */
export function proposalHandle(name: string): string | null {
  const h = name.toLowerCase().replace(/[^a-z0-9_-]+/g, '-').replace(/^[-_]+|[-_]+$/g, '').slice(0, 64);
  return h.length >= 3 ? h : null;
}

export const progressKey = (sessionId: string, messageId: string) =>
  `desktop-ng-proposal:${encodeURIComponent(sessionId)}:${encodeURIComponent(messageId)}`;

export interface Progress { agentId: string; started: boolean; roomId?: string }

export function readProgress(raw: string | null): Progress | null {
  if (!raw) return null;
  try {
    const p = JSON.parse(raw) as Progress;
    return typeof p.agentId === 'string' && typeof p.started === 'boolean' ? p : null;
  } catch {
    return null;
  }
}

export function proposalFailure(error: unknown): string {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  if (!text) return 'Could not create the agent and room.';
  return text.length > 180 ? `${text.slice(0, 177)}…` : text;
}

export interface ProposalDeps {
  storage: Pick<Storage, 'getItem' | 'setItem'>;
  /** Creates the agent (the creation rules apply) and answers its id. */
  createAgent(name: string, goal: string, handle: string | null): Promise<string>;
  startAgent(agentId: string): Promise<void>;
  createRoom(title: string, agentIds: string[]): Promise<string>;
  progress(text: 'Creating agent…' | 'Starting agent…' | 'Creating room…'): void;
}

/** Runs a proposal from its stored progress: a repeated or interrupted run continues where it stopped. */
export async function runProposal(key: string, proposal: Proposal, proposerId: string, deps: ProposalDeps): Promise<Required<Progress>> {
  let p = readProgress(deps.storage.getItem(key));
  const save = (next: Progress) => {
    p = next;
    deps.storage.setItem(key, JSON.stringify(next));
  };
  if (!p) {
    deps.progress('Creating agent…');
    save({ agentId: await deps.createAgent(proposal.agent.name, proposal.agent.goal, proposalHandle(proposal.agent.name)), started: false });
  }
  if (!p!.started) {
    deps.progress('Starting agent…');
    await deps.startAgent(p!.agentId);
    save({ ...p!, started: true });
  }
  if (!p!.roomId) {
    deps.progress('Creating room…');
    save({ ...p!, roomId: await deps.createRoom(proposal.room.title, [proposerId, p!.agentId]) });
  }
  return p as Required<Progress>;
}
