// The read-aloud player (one for the page): speech streams decoded as they come (PCM s16le) or at
// their end (encoded audio), handed to a sink — the page's own scheduler on one audio context, or
// the desktop's echo-cancelled output while talk mode runs there.
import type { AudioMeta } from '../api/voice';
import { invoke } from '../desktop/ipc';

/** A chunk of synthesised audio with the metadata of its stream. */
export type AudioChunk = ArrayBuffer & { meta?: AudioMeta };

export const COLLECT_SECONDS = 0.25;

/** PCM bytes as one float array per channel (samples ÷ 32768). */
export function decodePcm(bytes: ArrayBuffer, meta: Partial<AudioMeta> = {}): { channels: Float32Array<ArrayBuffer>[]; rate: number } {
  const format = meta.sample_format ?? 's16le';
  if (format !== 's16le') throw new Error(`Unsupported PCM sample format: ${format}`);
  const count = meta.channels ?? 1;
  if (!(count >= 1)) throw new Error('PCM stream needs at least one channel');
  const frameBytes = 2 * count;
  if (bytes.byteLength % frameBytes !== 0) throw new Error('PCM chunk length is not aligned to complete frames');
  const frames = bytes.byteLength / frameBytes;
  const view = new DataView(bytes);
  const channels = Array.from({ length: count }, () => new Float32Array(frames));
  for (let f = 0; f < frames; f++) {
    for (let c = 0; c < count; c++) channels[c][f] = view.getInt16((f * count + c) * 2, true) / 32768;
  }
  return { channels, rate: meta.sample_rate ?? 24000 };
}

export interface Sink {
  play(buffer: AudioBuffer): void;
  playing(): boolean;
  stop(): void;
}

/** Buffers played back to back on the context's output. */
export class PageScheduler implements Sink {
  private end = 0;
  private sources = new Set<AudioBufferSourceNode>();
  constructor(private readonly ctx: BaseAudioContext & { destination: AudioNode }) {}
  play(buffer: AudioBuffer) {
    const source = this.ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(this.ctx.destination);
    const at = Math.max(this.ctx.currentTime, this.end);
    source.start(at);
    this.end = at + buffer.duration;
    this.sources.add(source);
    source.onended = () => this.sources.delete(source);
  }
  playing() {
    return this.ctx.currentTime < this.end;
  }
  stop() {
    for (const s of this.sources) {
      try {
        s.stop();
      } catch {
        // not started
      }
    }
    this.sources.clear();
    this.end = 0;
  }
}

type Invoke = (cmd: string, args?: ArrayBuffer | Record<string, unknown>, options?: { headers?: Record<string, string> }) => Promise<unknown>;

/** The desktop's output: raw f32 bodies to `play`, sent one after another in order. */
export class DesktopOutput implements Sink {
  private end = 0;
  private generation = 0;
  private chain: Promise<void> = Promise.resolve();
  constructor(private readonly now: () => number = () => performance.now() / 1000, private readonly call: Invoke = invoke) {}
  play(buffer: AudioBuffer) {
    const samples = buffer.getChannelData(0).slice();
    const rate = Math.round(samples.length / buffer.duration);
    this.end = Math.max(this.end, this.now()) + buffer.duration;
    const generation = this.generation;
    this.chain = this.chain.then(async () => {
      if (generation !== this.generation) return;
      try {
        const queued = Number(await this.call('plugin:talk-audio|play', samples.buffer, { headers: { 'x-sample-rate': String(rate) } }));
        if (generation === this.generation && Number.isFinite(queued)) this.end = this.now() + queued;
      } catch (error) {
        console.error('[quellan] talk mode playback failed:', error);
      }
    });
  }
  playing() {
    return this.now() < this.end;
  }
  stop() {
    this.generation++;
    this.end = 0;
    this.chain = this.chain.then(() => this.call('plugin:talk-audio|stop_playback').then(() => {}, (error) => {
      console.error('[quellan] talk mode playback failed:', error);
    }));
  }
}

export interface PlayerContext {
  state: string;
  currentTime: number;
  resume(): Promise<void>;
  createBuffer(channels: number, length: number, rate: number): AudioBuffer;
  decodeAudioData(data: ArrayBuffer): Promise<AudioBuffer>;
}

let shared: (PlayerContext & BaseAudioContext) | null = null;

/** The page's one audio context for read-aloud, made on first use (every player plays on it). */
export function sharedAudioContext(): PlayerContext & BaseAudioContext {
  shared ??= new AudioContext() as never;
  return shared!;
}

/** Resumes the context and plays one silent sample (a user gesture allows it); true once it runs. */
async function unlockContext(ctx: PlayerContext & BaseAudioContext): Promise<boolean> {
  if (ctx.state !== 'running') await ctx.resume();
  const silent = ctx.createBuffer(1, 1, 24000);
  const source = (ctx as AudioContext).createBufferSource?.();
  if (source) {
    source.buffer = silent;
    source.connect((ctx as AudioContext).destination);
    source.start();
  }
  return ctx.state === 'running';
}

/**
 * From start-up on, the first pointer-down or click anywhere (capture phase, so no view can stop
 * it) unlocks the shared context, which a page may only start from a user gesture; the listeners
 * stay until an unlock succeeded. Returns the release.
 */
export function installAudioUnlock(target: Pick<EventTarget, 'addEventListener' | 'removeEventListener'> = window,
  unlock: () => Promise<boolean> = () => unlockContext(sharedAudioContext())): () => void {
  let done = false;
  const release = () => {
    target.removeEventListener('pointerdown', onGesture, true);
    target.removeEventListener('click', onGesture, true);
  };
  function onGesture() {
    if (done) return;
    unlock().then((running) => {
      if (running && !done) {
        done = true;
        release();
      }
    }, (error) => console.error('[quellan] read-aloud audio unlock failed:', error));
  }
  target.addEventListener('pointerdown', onGesture, true);
  target.addEventListener('click', onGesture, true);
  return release;
}

export class Player {
  generation = 0;
  lastUnlock: number | null = null;
  lastError: unknown = null;
  private ctx: (PlayerContext & BaseAudioContext) | null = null;
  private tail: Promise<void> = Promise.resolve();
  private pageSink: Sink | null = null;
  private desktopSink: Sink | null = null;

  constructor(private readonly makeContext: () => PlayerContext & BaseAudioContext = sharedAudioContext,
    private readonly makePageSink: (ctx: PlayerContext & BaseAudioContext) => Sink = (ctx) => new PageScheduler(ctx as never)) {}

  context() {
    this.ctx ??= this.makeContext();
    return this.ctx;
  }

  private get sink(): Sink {
    if (this.desktopSink) return this.desktopSink;
    this.pageSink ??= this.makePageSink(this.context());
    return this.pageSink;
  }

  /** Routes playback to the desktop's output while talk mode runs there (null: back to the page). */
  useDesktopOutput(sink: Sink | null) {
    if (this.desktopSink && this.desktopSink !== sink) this.desktopSink.stop();
    this.desktopSink = sink;
  }

  playing(): boolean {
    return Boolean(this.desktopSink?.playing() || this.pageSink?.playing());
  }

  /** A new generation: whatever plays stops, then the stream plays. */
  speak(stream: AsyncIterable<AudioChunk>): Promise<void> {
    this.stop();
    return this.enqueue(stream);
  }

  /** Plays the stream after the ones queued before it (same generation). */
  enqueue(stream: AsyncIterable<AudioChunk>): Promise<void> {
    const generation = this.generation;
    const run = this.tail.then(() => this.play(stream, generation)).catch((error) => {
      this.lastError = error;
      console.error('[quellan] read-aloud playback failed:', error);
    });
    this.tail = run;
    return run;
  }

  stop() {
    this.generation++;
    this.tail = Promise.resolve();
    this.pageSink?.stop();
    this.desktopSink?.stop();
  }

  /** Resumes the context and plays one silent sample (a user gesture allows it); false on failure. */
  async unlock(): Promise<boolean> {
    try {
      const running = await unlockContext(this.context());
      this.lastUnlock = Date.now();
      return running;
    } catch (error) {
      this.lastError = error;
      console.error('[quellan] read-aloud audio unlock failed:', error);
      return false;
    }
  }

  private async play(stream: AsyncIterable<AudioChunk>, generation: number) {
    const ctx = this.context();
    if (ctx.state !== 'running') await ctx.resume().catch(() => {});
    if (ctx.state !== 'running') throw new Error(`Audio context is ${ctx.state}, refusing to schedule playback`);
    let collected: AudioBuffer[] = [];
    let seconds = 0;
    const encoded: ArrayBuffer[] = [];
    const hand = () => {
      if (generation !== this.generation) return;
      for (const b of collected) this.sink.play(b);
      collected = [];
      seconds = 0;
    };
    for await (const chunk of stream) {
      if (generation !== this.generation) return;
      const meta = chunk.meta;
      if (meta && meta.format !== 'pcm') {
        encoded.push(chunk);
        continue;
      }
      try {
        const { channels, rate } = decodePcm(chunk, meta);
        if (!channels[0].length) continue;
        const buffer = ctx.createBuffer(channels.length, channels[0].length, rate);
        channels.forEach((data, c) => buffer.copyToChannel(data, c));
        collected.push(buffer);
        seconds += buffer.duration;
        if (seconds >= COLLECT_SECONDS || this.sink.playing()) hand();
      } catch (error) {
        console.warn('[quellan] read-aloud chunk decode failed:', error);
      }
    }
    hand();
    if (encoded.length && generation === this.generation) {
      const whole = new Uint8Array(encoded.reduce((n, c) => n + c.byteLength, 0));
      let at = 0;
      for (const c of encoded) {
        whole.set(new Uint8Array(c), at);
        at += c.byteLength;
      }
      try {
        const buffer = await ctx.decodeAudioData(whole.buffer);
        if (generation === this.generation) this.sink.play(buffer);
      } catch (error) {
        console.warn('[quellan] read-aloud chunk decode failed:', error);
      }
    }
  }
}
