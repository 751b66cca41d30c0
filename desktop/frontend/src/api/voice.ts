// The voice sockets: speech synthesis (one request at a time, strictly checked audio frames) and
// transcription.
import type { WebSocketCtor } from './events';

export const SPEAK_LIMIT_MS = 300_000;
export const DICTATION_LIMIT_MS = 600_000;

export interface AudioMeta {
  format: string;
  content_type?: string;
  sample_rate: number;
  channels: number;
  sample_format: string;
  bytes_per_sample: number;
  incremental: boolean;
}

export const PCM_DEFAULTS = { format: 'pcm', sample_rate: 24000, channels: 1, sample_format: 's16le', bytes_per_sample: 2 };

export class VoiceProtocolError extends Error {}

function requestId(): string {
  return Math.random().toString(36).slice(2, 14);
}

type Frame = { text: string } | { bytes: ArrayBuffer };

/** A socket read as a queue of frames, so a request can await the next one. */
class FrameQueue {
  private frames: Frame[] = [];
  private waiter: ((f: Frame | null) => void) | null = null;
  closed = false;

  constructor(ws: WebSocket) {
    ws.binaryType = 'arraybuffer';
    ws.onmessage = (m: MessageEvent) => {
      const data = m.data;
      let frame: Frame;
      if (typeof data === 'string') frame = { text: data };
      else if (data instanceof ArrayBuffer) frame = { bytes: data };
      else frame = { bytes: new Uint8Array(data as ArrayLike<number>).buffer as ArrayBuffer };
      this.push(frame);
    };
    ws.onclose = () => {
      this.closed = true;
      this.push(null);
    };
  }

  private push(frame: Frame | null) {
    if (this.waiter) {
      const w = this.waiter;
      this.waiter = null;
      w(frame);
    } else if (frame) this.frames.push(frame);
  }

  next(): Promise<Frame | null> {
    if (this.frames.length) return Promise.resolve(this.frames.shift()!);
    if (this.closed) return Promise.resolve(null);
    return new Promise((resolve) => (this.waiter = resolve));
  }
}

function open(ws: WebSocket): Promise<void> {
  return new Promise((resolve, reject) => {
    if (ws.readyState === 1) return resolve();
    ws.onopen = () => resolve();
    ws.onerror = (e: Event) => reject(new Error((e as { message?: string }).message ?? 'voice socket failed'));
  });
}

function withLimit<T>(work: Promise<T>, ms: number, onTimeout: () => void): Promise<T> {
  let timer: ReturnType<typeof setTimeout>;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      onTimeout();
      reject(new Error(`voice stream timed out after ${ms}ms`));
    }, ms);
  });
  return Promise.race([work, limit]).finally(() => clearTimeout(timer));
}

export interface SpeakResult {
  meta: AudioMeta;
  chunks: ArrayBuffer[];
}

/** Speech synthesis over one socket, one request at a time. */
export class SpeechClient {
  private ws: WebSocket;
  private queue: FrameQueue;
  private ready: Promise<void>;
  private busy: Promise<unknown> = Promise.resolve();
  private current: string | null = null;

  constructor(url: string, Socket: WebSocketCtor = WebSocket) {
    this.ws = new Socket(url);
    this.queue = new FrameQueue(this.ws);
    this.ready = open(this.ws);
  }

  close(): void {
    this.ws.close();
  }

  /** Abandons the request in flight: sends its `cancel` (its `done` or `error` still ends it). */
  cancel(): void {
    if (!this.current) return;
    try {
      this.ws.send(JSON.stringify({ type: 'cancel', request_id: this.current }));
    } catch {
      // the socket is gone: the request fails on its own
    }
    this.current = null;
  }

  speak(text: string, refAudioBase64: string, onChunk?: (chunk: ArrayBuffer, meta: AudioMeta) => void): Promise<SpeakResult> {
    const run = this.busy.then(() => this.request(text, refAudioBase64, onChunk));
    this.busy = run.catch(() => {});
    return run;
  }

  private async request(text: string, ref: string, onChunk?: (chunk: ArrayBuffer, meta: AudioMeta) => void): Promise<SpeakResult> {
    await this.ready;
    const id = requestId();
    this.current = id;
    this.ws.send(JSON.stringify({
      type: 'speak', request_id: id, op: 'clone', format: 'pcm', chunks: true, stream_mode: 'incremental_pcm', text,
      ref_audio_base64: ref, language: 'auto', x_vector_only: true,
    }));
    let finished = false;
    const work = this.read(id, onChunk).then((r) => {
      finished = true;
      if (this.current === id) this.current = null;
      return r;
    }, async (error) => {
      finished = true;
      if (this.current === id) this.current = null;
      if (error instanceof VoiceProtocolError) await this.abandon(id);
      throw error;
    });
    let timedOut = false;
    try {
      return await withLimit(work, SPEAK_LIMIT_MS, () => {
        timedOut = true;
      });
    } catch (error) {
      if (timedOut && !finished) await this.abandon(id);
      throw error;
    }
  }

  /** Sends `cancel` and drains frames until the request's `done` or `error`. */
  private async abandon(id: string): Promise<void> {
    try {
      this.ws.send(JSON.stringify({ type: 'cancel', request_id: id }));
    } catch {
      return;
    }
    for (;;) {
      const frame = await this.queue.next();
      if (!frame) return;
      if (!('text' in frame)) continue;
      try {
        const m = JSON.parse(frame.text);
        if ((m.type === 'done' || m.type === 'error') && (m.request_id === undefined || m.request_id === id)) return;
      } catch {
        // keep draining
      }
    }
  }

  private async read(id: string, onChunk?: (chunk: ArrayBuffer, meta: AudioMeta) => void): Promise<SpeakResult> {
    let meta: AudioMeta = { ...PCM_DEFAULTS, incremental: false };
    const chunks: ArrayBuffer[] = [];
    let sawFinal = false;
    let total: number | null = null;
    for (;;) {
      const frame = await this.queue.next();
      if (!frame) throw new Error('voice socket closed');
      if (!('text' in frame)) throw new VoiceProtocolError('Unexpected binary audio frame');
      const m = JSON.parse(frame.text) as Record<string, unknown>;
      if (m.request_id !== undefined && m.request_id !== id) continue;
      if (m.type === 'start') {
        meta = {
          format: String(m.format ?? PCM_DEFAULTS.format), content_type: m.content_type as string | undefined,
          sample_rate: Number(m.sample_rate ?? PCM_DEFAULTS.sample_rate), channels: Number(m.channels ?? 1),
          sample_format: String(m.sample_format ?? PCM_DEFAULTS.sample_format), bytes_per_sample: Number(m.bytes_per_sample ?? 2),
          incremental: m.stream_mode === 'incremental_pcm' && m.format === 'pcm',
        };
      } else if (m.type === 'audio') {
        const seq = m.seq as number;
        if (seq !== chunks.length) throw new VoiceProtocolError(`Unexpected audio sequence: expected ${chunks.length}, got ${seq}`);
        if (m.total === null || m.total === undefined) {
          if (!meta.incremental) throw new VoiceProtocolError('Audio total missing outside incremental mode');
        } else if (!Number.isInteger(m.total) || (m.total as number) < 1 || seq >= (m.total as number)) {
          throw new VoiceProtocolError(`Invalid audio total ${JSON.stringify(m.total)} for sequence ${seq}`);
        } else total = m.total as number;
        const payload = await this.queue.next();
        if (!payload) throw new Error('voice socket closed');
        if (!('bytes' in payload)) throw new VoiceProtocolError('Expected a binary audio frame');
        if (payload.bytes.byteLength !== m.bytes) {
          throw new VoiceProtocolError(`Audio payload length mismatch: expected ${m.bytes}, got ${payload.bytes.byteLength}`);
        }
        chunks.push(payload.bytes);
        if (m.final === true) sawFinal = true;
        onChunk?.(payload.bytes, meta);
      } else if (m.type === 'done') {
        if (!sawFinal && (!meta.incremental || (total !== null && chunks.length < total))) {
          throw new VoiceProtocolError('Done received before final audio chunk');
        }
        const count = m.total_chunks ?? m.chunks;
        if (count === undefined ? meta.incremental : count !== chunks.length) {
          throw new VoiceProtocolError(`Done chunk count mismatch: expected ${chunks.length}, got ${count}`);
        }
        return { meta, chunks };
      } else if (m.type === 'error') {
        throw new Error(String(m.detail ?? m.code ?? 'voice error'));
      }
    }
  }
}

export interface TranscribeOptions {
  language?: string;
  model?: string;
  response_format?: string;
  prompt?: string;
  limitMs?: number;
  onDelta?: (text: string) => void;
}

/** Sends audio for transcription and resolves with the final text. */
export async function transcribe(url: string, audio: ArrayBuffer[], options: TranscribeOptions = {},
  Socket: WebSocketCtor = WebSocket): Promise<string> {
  const u = new URL(url);
  for (const key of ['language', 'model', 'response_format', 'prompt'] as const) {
    if (options[key]) u.searchParams.set(key, options[key]!);
  }
  const ws = new Socket(u.href);
  const queue = new FrameQueue(ws);
  const work = (async () => {
    await open(ws);
    let ready = false;
    for (;;) {
      const frame = await queue.next();
      if (!frame) throw new Error('transcription socket closed');
      if (!('text' in frame)) continue;
      const m = JSON.parse(frame.text) as Record<string, unknown>;
      const type = m.type ?? m.event;
      if (type === 'error') throw new Error(String(m.detail ?? m.message ?? m.error ?? m.code ?? 'transcription failed'));
      if (type === 'ready' && !ready) {
        ready = true;
        for (const chunk of audio) ws.send(chunk);
        ws.send(JSON.stringify({ event: 'commit' }));
      } else if (type === 'transcript.delta') {
        options.onDelta?.(String(m.text ?? m.delta ?? ''));
      } else if (type === 'transcript.final') {
        return String(m.text ?? '');
      }
    }
  })();
  try {
    return await withLimit(work, options.limitMs ?? DICTATION_LIMIT_MS, () => {});
  } finally {
    ws.close();
  }
}
