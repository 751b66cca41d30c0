// The only module that touches the window shell's injected IPC object.
export interface IpcBridge {
  Channel?: new (onmessage: (message: unknown) => void) => unknown;
  invoke(cmd: string, args?: unknown, options?: { headers?: Record<string, string> }): Promise<unknown>;
  listen(event: string, handler: (event: { payload: unknown }) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __QUELLAN_IPC__?: IpcBridge;
  }
}

function bridge(): IpcBridge | null {
  if (typeof window === 'undefined') return null;
  const b = window.__QUELLAN_IPC__;
  return b && typeof b.invoke === 'function' ? b : null;
}

/** True when the page runs inside the desktop's window shell. */
export function inDesktop(): boolean {
  return bridge() !== null;
}

/** True in the desktop on a non-mobile device. */
export function desktopNotMobile(): boolean {
  if (!inDesktop()) return false;
  const ua = navigator.userAgent;
  if (/Android|iPhone|iPad|iPod/.test(ua)) return false;
  if (/Mac/.test(navigator.platform) && navigator.maxTouchPoints > 1) return false;
  return true;
}

/** An invoke error: its message is the rejection text (or the rejected value's own message). */
export class CommandError extends Error {
  readonly value: unknown;
  constructor(value: unknown) {
    const text = typeof value === 'string' ? value
      : value && typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string'
        ? (value as { message: string }).message : JSON.stringify(value);
    super(text);
    this.name = 'CommandError';
    this.value = value;
  }
}

export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown> | ArrayBuffer | ArrayBufferView,
  options?: { headers?: Record<string, string> }): Promise<T> {
  const b = bridge();
  if (!b) throw new CommandError(`${cmd} requires the desktop app.`);
  try {
    return (await b.invoke(cmd, args ?? {}, options)) as T;
  } catch (error) {
    throw error instanceof CommandError ? error : new CommandError(error);
  }
}

/** Subscribes to a desktop event; the handler receives the payload. Resolves to the release. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const b = bridge();
  if (!b) return () => {};
  try {
    return await b.listen(event, (e) => handler(e.payload as T));
  } catch (error) {
    throw new CommandError(error);
  }
}

/** An IPC channel that delivers the desktop's messages in order (null outside the desktop). */
export function channel(onmessage: (message: unknown) => void): unknown | null {
  const b = bridge();
  return b?.Channel ? new b.Channel(onmessage) : null;
}
