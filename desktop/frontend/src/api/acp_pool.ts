// Pooled agent conversation connections (ACP over WebSocket): at most three keys, the least
// recently used idle key evicted for a fourth, 45 s to connect and initialise.
import type { WebSocketCtor } from './events';

export const MAX_KEYS = 3;
export const INIT_LIMIT_MS = 45_000;
export const POOL_FULL = 'Three chat connections are in use. Release one before attaching another conversation.';
export const INIT_TIMEOUT = 'ACP connection and initialization did not complete within 45 seconds';

export interface AcpConnection {
  key: string;
  agentId: string;
  socket: WebSocket;
  initialize: Record<string, unknown>;
}

interface Entry {
  key: string;
  agentId: string;
  holders: number;
  used: number;
  ready: Promise<AcpConnection>;
  socket: WebSocket | null;
}

export interface PoolOptions {
  acpUrl: string;
  token: string;
  version: string;
  Socket?: WebSocketCtor;
}

export class AcpPool {
  private entries = new Map<string, Entry>();
  private clock = 0;

  constructor(private readonly options: PoolOptions) {}

  static keyOf(agentId: string, sessionId?: string | null): string {
    return sessionId ? `${agentId}#${sessionId}` : agentId;
  }

  /** Holds the connection of a key; the release lets it be evicted again. */
  async acquire(agentId: string, sessionId?: string | null): Promise<{ connection: AcpConnection; release: () => void }> {
    const key = AcpPool.keyOf(agentId, sessionId);
    let entry = this.entries.get(key);
    if (!entry) {
      if (this.entries.size >= MAX_KEYS) {
        const idle = [...this.entries.values()].filter((e) => e.holders === 0).sort((a, b) => a.used - b.used)[0];
        if (!idle) throw new Error(POOL_FULL);
        this.drop(idle.key);
      }
      entry = { key, agentId, holders: 0, used: 0, socket: null, ready: Promise.resolve(null as never) };
      entry.ready = this.connect(entry);
      this.entries.set(key, entry);
      entry.ready.catch(() => this.entries.get(key) === entry && this.entries.delete(key));
    }
    entry.holders++;
    entry.used = ++this.clock;
    const held = entry;
    let released = false;
    const release = () => {
      if (released) return;
      released = true;
      held.holders--;
    };
    try {
      return { connection: await entry.ready, release };
    } catch (error) {
      release();
      throw error;
    }
  }

  dropAgent(agentId: string): void {
    for (const entry of [...this.entries.values()]) if (entry.agentId === agentId) this.drop(entry.key);
  }

  closeAll(): void {
    for (const key of [...this.entries.keys()]) this.drop(key);
  }

  get size(): number {
    return this.entries.size;
  }

  private drop(key: string): void {
    const entry = this.entries.get(key);
    this.entries.delete(key);
    try {
      entry?.socket?.close(1000, 'released');
    } catch {
      // closing already
    }
  }

  private connect(entry: Entry): Promise<AcpConnection> {
    const url = new URL(this.options.acpUrl);
    url.searchParams.set('agent_id', entry.agentId);
    url.searchParams.set('token', this.options.token);
    const Socket = this.options.Socket ?? WebSocket;
    const ws = new Socket(url.href);
    entry.socket = ws;
    // A closed socket leaves the pool, so the next holder connects afresh.
    ws.addEventListener('close', () => {
      if (this.entries.get(entry.key) === entry) this.entries.delete(entry.key);
    });
    return new Promise<AcpConnection>((resolve, reject) => {
      const timer = setTimeout(() => {
        reject(new Error(INIT_TIMEOUT));
        try {
          ws.close();
        } catch {
          // closing already
        }
      }, INIT_LIMIT_MS);
      const fail = (error: Error) => {
        clearTimeout(timer);
        reject(error);
      };
      ws.onopen = () => {
        ws.send(JSON.stringify({
          jsonrpc: '2.0', id: 0, method: 'initialize',
          params: {
            protocolVersion: 1,
            clientCapabilities: { session: { compaction: {} }, elicitation: { form: {} } },
            clientInfo: { name: 'quellan-desktop-ng', version: this.options.version },
          },
        }));
      };
      ws.onmessage = (m: MessageEvent) => {
        try {
          const reply = JSON.parse(String(m.data));
          if (reply.id !== 0) return;
          if (reply.error) return fail(new Error(String(reply.error.message ?? 'ACP initialization failed')));
          clearTimeout(timer);
          // Initialized: the conversations' channel reads the socket from here on (a streamed reply
          // would otherwise be parsed twice per update).
          ws.onmessage = null;
          resolve({ key: entry.key, agentId: entry.agentId, socket: ws, initialize: reply.result ?? {} });
        } catch {
          // not ours
        }
      };
      ws.onerror = () => fail(new Error('ACP connection failed'));
      ws.onclose = () => fail(new Error('ACP connection closed'));
    });
  }
}
