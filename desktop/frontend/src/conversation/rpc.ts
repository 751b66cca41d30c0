// JSON-RPC over a pooled conversation socket: our own small layer (requests with ids from 1, the
// pool's initialize being 0), notifications, and the agent's requests handed to whoever claims them.
export class RpcError extends Error {
  code: number;
  data: unknown;
  method: string;
  constructor(method: string, error: { code?: unknown; message?: unknown; data?: unknown }) {
    super(typeof error.message === 'string' && error.message ? error.message : `${method} failed`);
    this.name = 'RequestError';
    this.code = typeof error.code === 'number' ? error.code : -32603;
    this.data = error.data;
    this.method = method;
  }
}

export class ConnectionClosed extends Error {
  code: number;
  constructor(code: number, reason: string) {
    super(reason || `Connection closed (${code})`);
    this.name = 'ConnectionClosed';
    this.code = code;
  }
}

type Handler = (params: Record<string, unknown>) => Promise<unknown> | unknown;
/** A claim on an agent request: answers it, or returns undefined to leave it to others. */
export type Claim = (method: string, params: Record<string, unknown>) => Promise<unknown> | undefined;

const channels = new WeakMap<WebSocket, RpcChannel>();

export class RpcChannel {
  private nextId = 1;
  private pending = new Map<number, { method: string; resolve(v: unknown): void; reject(e: unknown): void }>();
  private notificationHandlers = new Set<(method: string, params: Record<string, unknown>) => void>();
  private claims = new Set<Claim>();
  private closeHandlers = new Set<(error: ConnectionClosed) => void>();
  private fallbacks = new Map<string, Handler>();
  closed: ConnectionClosed | null = null;

  /** The one channel of a socket, shared by every conversation on it. */
  static of(socket: WebSocket): RpcChannel {
    let channel = channels.get(socket);
    if (!channel) {
      channel = new RpcChannel(socket);
      channels.set(socket, channel);
    }
    return channel;
  }

  private constructor(private readonly socket: WebSocket) {
    socket.addEventListener('message', (event) => this.receive((event as MessageEvent).data));
    socket.addEventListener('close', (event) => this.shut(new ConnectionClosed((event as CloseEvent).code, (event as CloseEvent).reason)));
    if (socket.readyState >= 2) this.shut(new ConnectionClosed(1006, ''));
  }

  request<T = Record<string, unknown>>(method: string, params: Record<string, unknown>): Promise<T> {
    if (this.closed) return Promise.reject(this.closed);
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { method, resolve: resolve as (v: unknown) => void, reject });
      this.write({ jsonrpc: '2.0', id, method, params });
    });
  }

  notify(method: string, params: Record<string, unknown>): void {
    if (this.closed) throw this.closed;
    this.write({ jsonrpc: '2.0', method, params });
  }

  onNotification(handler: (method: string, params: Record<string, unknown>) => void): () => void {
    this.notificationHandlers.add(handler);
    return () => this.notificationHandlers.delete(handler);
  }

  claim(claim: Claim): () => void {
    this.claims.add(claim);
    return () => this.claims.delete(claim);
  }

  /** The answer to an agent request nobody claims. */
  fallback(method: string, handler: Handler): void {
    this.fallbacks.set(method, handler);
  }

  onClose(handler: (error: ConnectionClosed) => void): () => void {
    this.closeHandlers.add(handler);
    return () => this.closeHandlers.delete(handler);
  }

  close(code = 1000, reason = 'released'): void {
    try {
      this.socket.close(code, reason);
    } catch {
      // closing already
    }
  }

  private write(message: unknown) {
    try {
      this.socket.send(JSON.stringify(message));
    } catch (error) {
      this.shut(new ConnectionClosed(1006, (error as Error).message));
    }
  }

  private receive(data: unknown) {
    let message: Record<string, unknown>;
    try {
      message = JSON.parse(String(data));
    } catch {
      return;
    }
    const id = message.id;
    if (typeof message.method === 'string') {
      const params = (message.params ?? {}) as Record<string, unknown>;
      if (id === undefined || id === null) {
        for (const h of [...this.notificationHandlers]) h(message.method, params);
        return;
      }
      void this.answer(id, message.method, params);
      return;
    }
    if (typeof id !== 'number') return;
    const waiter = this.pending.get(id);
    if (!waiter) return;
    this.pending.delete(id);
    if (message.error) waiter.reject(new RpcError(waiter.method, message.error as Record<string, unknown>));
    else waiter.resolve(message.result ?? null);
  }

  private async answer(id: unknown, method: string, params: Record<string, unknown>) {
    try {
      let result: unknown;
      let claimed = false;
      for (const claim of [...this.claims]) {
        const answer = claim(method, params);
        if (answer !== undefined) {
          result = await answer;
          claimed = true;
          break;
        }
      }
      if (!claimed) {
        const fallback = this.fallbacks.get(method);
        if (!fallback) throw Object.assign(new Error(`Method not found: ${method}`), { code: -32601 });
        result = await fallback(params);
      }
      if (!this.closed) this.write({ jsonrpc: '2.0', id, result: result ?? null });
    } catch (error) {
      const code = typeof (error as { code?: unknown }).code === 'number' ? (error as { code: number }).code : -32603;
      if (!this.closed) this.write({ jsonrpc: '2.0', id, error: { code, message: (error as Error).message ?? String(error) } });
    }
  }

  private shut(error: ConnectionClosed) {
    if (this.closed) return;
    this.closed = error;
    for (const waiter of this.pending.values()) waiter.reject(error);
    this.pending.clear();
    for (const h of [...this.closeHandlers]) h(error);
  }
}
