// A streaming transcription session on the voice socket: opened once `ready` arrives, audio sent
// as it is recorded, then `commit` and the final transcript.
import type { WebSocketCtor } from '../api/events';
import { DICTATION_LIMIT_MS } from '../api/voice';

export const SESSION_LOST = 'Dictation lost its session before it could transcribe.';

export interface TranscriptionSession {
  send(chunk: Blob | ArrayBuffer): void;
  /** Sends `commit` and resolves with the final transcript. */
  commit(): Promise<string>;
  close(): void;
}

export interface TranscriptionOptions {
  language?: string;
  onDelta?(text: string): void;
  /** The session failed after it opened (before a commit asked for its result). */
  onFailure?(error: Error): void;
  limitMs?: number;
}

const typeOf = (m: Record<string, unknown>) => m.type ?? m.event;
const errorText = (m: Record<string, unknown>) => String(m.detail ?? m.message ?? m.error ?? m.code ?? 'transcription failed');

/** Opens the session: resolves once the server is ready, rejects when the socket does not open. */
export function openTranscription(url: string, options: TranscriptionOptions = {}, Socket: WebSocketCtor = WebSocket): Promise<TranscriptionSession> {
  const u = new URL(url);
  if (options.language) u.searchParams.set('language', options.language);
  const ws = new Socket(u.href);
  ws.binaryType = 'arraybuffer';
  let ready = false;
  let closed = false;
  let final: { resolve(text: string): void; reject(error: Error): void } | null = null;
  const limit = setTimeout(() => fail(new Error(`voice stream timed out after ${options.limitMs ?? DICTATION_LIMIT_MS}ms`)),
    options.limitMs ?? DICTATION_LIMIT_MS);
  let opened: { resolve(s: TranscriptionSession): void; reject(error: Error): void };
  const result = new Promise<TranscriptionSession>((resolve, reject) => (opened = { resolve, reject }));
  const close = () => {
    if (closed) return;
    closed = true;
    clearTimeout(limit);
    try {
      ws.close();
    } catch {
      // already closed
    }
  };
  function fail(error: Error) {
    if (closed) return;
    close();
    if (!ready) opened.reject(error);
    else if (final) final.reject(error);
    else options.onFailure?.(error);
  }
  const session: TranscriptionSession = {
    send(chunk) {
      if (!closed) ws.send(chunk);
    },
    commit() {
      if (closed) return Promise.reject(new Error(SESSION_LOST));
      return new Promise<string>((resolve, reject) => {
        final = { resolve, reject };
        ws.send(JSON.stringify({ event: 'commit' }));
      });
    },
    close,
  };
  ws.onmessage = (event: MessageEvent) => {
    if (typeof event.data !== 'string') return;
    let m: Record<string, unknown>;
    try {
      m = JSON.parse(event.data);
    } catch {
      return;
    }
    const type = typeOf(m);
    if (type === 'error') fail(new Error(errorText(m)));
    else if (type === 'ready' && !ready) {
      ready = true;
      opened.resolve(session);
    } else if (type === 'transcript.delta') options.onDelta?.(String(m.text ?? m.delta ?? ''));
    else if (type === 'transcript.final' && final) {
      const done = final;
      final = null;
      close();
      done.resolve(String(m.text ?? ''));
    }
  };
  ws.onerror = () => fail(new Error('voice transcription socket failed'));
  ws.onclose = (event: CloseEvent) => fail(new Error(ready ? SESSION_LOST : `voice transcription socket closed (${event.code})`));
  return result;
}
