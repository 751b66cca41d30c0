// Read-aloud of one reply at a time: sentences from the streaming text, cleaned for speech and
// cut to the turn's word and character budget, synthesised at most 5 at once, and handed to the
// player strictly in sentence order as soon as each one's turn comes, even while it still streams.
import { SentenceSplitter } from './sentences';
import { speechText } from './speech_text';

export const MAX_JOBS = 5;
export const TURN_WORDS = 500;
export const TALK_TURN_CHARS = 1000;

export interface SpeechJob { chunks: AsyncIterable<ArrayBuffer>; cancel(): void }
export interface SpeakerDeps {
  /** Opens one synthesis request for a sentence. */
  synthesize(text: string): SpeechJob;
  /** Queues a stream after the previous one (same generation). */
  enqueue(chunks: AsyncIterable<ArrayBuffer>): void;
  stopPlayback(): void;
  audible(): boolean;
  log?(message: string, error: unknown): void;
}

/** A stream whose chunks are pushed as they come and read once. */
class Relay implements AsyncIterable<ArrayBuffer> {
  private chunks: ArrayBuffer[] = [];
  private done = false;
  private wake: (() => void) | null = null;
  private finished!: () => void;
  readonly ended = new Promise<void>((r) => (this.finished = r));
  push(c: ArrayBuffer) {
    this.chunks.push(c);
    this.wake?.();
  }
  end() {
    this.done = true;
    this.wake?.();
    this.finished();
  }
  async *[Symbol.asyncIterator]() {
    for (;;) {
      if (this.chunks.length) yield this.chunks.shift()!;
      else if (this.done) return;
      else await new Promise<void>((r) => (this.wake = r));
    }
  }
}

export type SpeakerState = 'idle' | 'streaming' | 'draining' | 'stopped';

export class Speaker {
  state: SpeakerState = 'idle';
  generation = 0;
  private splitter = new SentenceSplitter();
  private queued: Array<{ index: number; text: string }> = [];
  private streams = new Map<number, Relay>();
  private cancels = new Map<number, () => void>();
  private nextIndex = 0;
  private nextToPlay = 0;
  private activeJobs = 0;
  private handing = false;
  private words = TURN_WORDS;
  private chars = Infinity;
  private turnText = '';
  private talk = false;
  private waiters: Array<() => void> = [];

  constructor(private readonly deps: SpeakerDeps) {}

  /** A new turn; `enabled` is read-aloud being on for the agent (or a forced start). */
  start(enabled: boolean, talk: boolean) {
    this.stop();
    this.talk = talk;
    if (!enabled) return;
    this.state = 'streaming';
    this.words = TURN_WORDS;
    this.chars = talk ? TALK_TURN_CHARS : Infinity;
    this.turnText = '';
  }

  /** A streamed chunk of the reply. */
  push(chunk: string) {
    if (this.state !== 'streaming') return;
    this.turnText += chunk;
    for (const s of this.splitter.push(chunk)) this.sentence(s);
  }

  /** The reply's text was rewritten while streaming. */
  rewrite(fullText: string) {
    if (this.state !== 'streaming') return;
    this.turnText = fullText;
    for (const s of this.splitter.rewrite(fullText)) this.sentence(s);
  }

  finish() {
    if (this.state !== 'streaming') return;
    for (const s of this.splitter.flush()) this.sentence(s);
    this.state = 'draining';
    this.settle();
  }

  /** Stops everything: open synthesis requests are cancelled, playback stops. */
  stop() {
    this.generation++;
    for (const cancel of this.cancels.values()) cancel();
    this.cancels.clear();
    for (const s of this.streams.values()) s.end();
    this.streams.clear();
    this.queued = [];
    this.splitter = new SentenceSplitter();
    this.nextIndex = 0;
    this.nextToPlay = 0;
    this.activeJobs = 0;
    this.handing = false;
    if (this.state !== 'idle') this.state = 'stopped';
    this.deps.stopPlayback();
    this.wakeWaiters();
  }

  /** Resolves once the current turn has been synthesised in full, or was stopped. */
  settled(): Promise<void> {
    if (this.state !== 'streaming' && this.state !== 'draining') return Promise.resolve();
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  private wakeWaiters() {
    for (const wake of this.waiters.splice(0)) wake();
  }

  /** Barge-in: stops, and returns a replay of the same turn when it was being heard. */
  interrupt(): (() => void) | null {
    const heard = (this.state === 'draining' || (this.state === 'idle' && this.deps.audible())) && this.turnText !== '';
    const text = this.turnText;
    const talk = this.talk;
    this.stop();
    if (!heard) return null;
    const generation = this.generation;
    return () => {
      if (this.generation !== generation) return;
      this.start(true, talk);
      this.push(text);
      this.finish();
    };
  }

  private sentence(raw: string) {
    let text = speechText(raw, this.words);
    if (!/[\p{L}\p{N}]/u.test(text)) return;
    if (text.length > this.chars) text = text.slice(0, this.chars);
    this.words -= text.split(' ').length;
    this.chars -= text.length;
    if (this.words <= 0 && this.chars <= 0) return;
    this.queued.push({ index: this.nextIndex++, text });
    this.pump();
  }

  private pump() {
    const generation = this.generation;
    while (this.activeJobs < MAX_JOBS && this.queued.length) {
      const { index, text } = this.queued.shift()!;
      this.activeJobs++;
      const relay = new Relay();
      this.streams.set(index, relay);
      const job = this.deps.synthesize(text);
      this.cancels.set(index, job.cancel);
      void (async () => {
        try {
          for await (const c of job.chunks) {
            if (generation !== this.generation) return;
            relay.push(c);
          }
        } catch (error) {
          this.deps.log?.('[quellan] read-aloud sentence failed:', error);
        } finally {
          relay.end();
          if (generation === this.generation) {
            this.cancels.delete(index);
            this.activeJobs--;
            this.pump();
            this.settle();
          }
        }
      })();
      this.handOver();
    }
  }

  /** Hands streams to the player in order: the next one when the one before has been handed in full. */
  private handOver() {
    if (this.handing || !this.streams.has(this.nextToPlay)) return;
    const stream = this.streams.get(this.nextToPlay)!;
    this.streams.delete(this.nextToPlay);
    this.nextToPlay++;
    this.handing = true;
    this.deps.enqueue(stream);
    const generation = this.generation;
    void stream.ended.then(() => {
      if (generation !== this.generation) return;
      this.handing = false;
      this.handOver();
    });
  }

  private settle() {
    if (this.state === 'draining' && this.activeJobs === 0 && !this.queued.length) {
      this.state = 'idle';
      this.wakeWaiters();
    }
  }
}
