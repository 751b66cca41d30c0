// The talk machine (one for the page): a hands-free loop on top of dictation. The meter's levels
// feed the turn detector; the end of a turn stops dictation so it transcribes, a real transcript
// is delivered as a voice message, noise and empty turns are dropped and dictation re-armed, and
// speech while a reply plays interrupts it (the reply is spoken again if that speech was noise).
import { TURN_OPTIONS, TurnDetector, rejectTranscript } from './turns';
import type { DictationMachine, DictationState } from './dictation';

export type TalkState = 'off' | 'starting' | 'on';
export const REARM_AFTER_MS = 30_000;
export const METER_INTERVAL_MS = 50;

/** The talk machine's transitions: `toggle` from off starts, from anything else stops. */
export function talkStep(state: TalkState, attempt: number, event: { type: 'toggle' } | { type: 'started' | 'failed'; attempt: number }): TalkState {
  if (event.type === 'toggle') return state === 'off' ? 'starting' : 'off';
  if (event.attempt !== attempt) return state;
  if (event.type === 'started') return state === 'starting' ? 'on' : state;
  return state === 'off' ? state : 'off';
}

/** Talk mode's audio: the stream the meter reads and dictation records (a clone of it, or the microphone again). */
export interface TalkSource {
  meterStream: MediaStream;
  dictationStream(): Promise<MediaStream>;
  close(): void;
}

export interface TalkDeps {
  dictation: DictationMachine;
  openSource(): Promise<TalkSource>;
  /** Starts the level meter on a stream; returns its stop. */
  meter(stream: MediaStream, onLevel: (rms: number) => void): () => void;
  /** Whether reply audio is playing. */
  replyPlaying(): boolean;
  /** Interrupts the reply being spoken; returns its replay, if any. */
  interruptReply(): (() => void) | null;
  stopPlayback(): void;
  now(): number;
  log(message: string, ...details: unknown[]): void;
}

export class TalkMachine {
  state: TalkState = 'off';
  /** The composer that started talk mode: others see it as off. */
  owner: string | null = null;
  armedAt = 0;
  rearming = false;
  commitPending = false;
  previousDictation: DictationState = 'idle';
  resumeReply: (() => void) | null = null;
  heard = false;
  readonly detector = new TurnDetector();
  private attempt = 0;
  private source: TalkSource | null = null;
  private stopMeter: (() => void) | null = null;
  private release: Array<() => void> = [];
  private stateListeners = new Set<() => void>();
  private transcriptListeners = new Set<(text: string) => void>();
  private bargeListeners = new Set<() => void>();
  private droppedListeners = new Set<() => void>();

  constructor(private readonly deps: TalkDeps) {}

  onState(l: () => void) { this.stateListeners.add(l); return () => void this.stateListeners.delete(l); }
  onTranscript(l: (text: string) => void) { this.transcriptListeners.add(l); return () => void this.transcriptListeners.delete(l); }
  onBargeIn(l: () => void) { this.bargeListeners.add(l); return () => void this.bargeListeners.delete(l); }
  onDropped(l: () => void) { this.droppedListeners.add(l); return () => void this.droppedListeners.delete(l); }

  /** The state as one composer sees it. */
  stateFor(owner: string): TalkState {
    return this.owner === owner ? this.state : 'off';
  }

  /** Starts talk mode for `owner` (stopping it for any other composer), or stops it. */
  toggle(owner: string) {
    if (this.state !== 'off' && this.owner !== owner) this.dispatch({ type: 'toggle' });
    this.owner = owner;
    this.dispatch({ type: 'toggle' });
  }

  /** Turns talk mode off if `owner` holds it (a change of agent, leaving the view). */
  stop(owner?: string) {
    if (this.state !== 'off' && (owner === undefined || this.owner === owner)) this.dispatch({ type: 'toggle' });
  }

  private dispatch(event: { type: 'toggle' } | { type: 'started' | 'failed'; attempt: number }) {
    const previous = this.state;
    if (event.type === 'toggle') this.attempt++;
    const next = talkStep(this.state, this.attempt, event);
    if (next === previous) return;
    this.state = next;
    if (next === 'starting') void this.enterStarting(this.attempt);
    else if (next === 'on') this.arm();
    else this.enterOff();
    for (const l of [...this.stateListeners]) l();
  }

  private async enterStarting(attempt: number) {
    const failed = (error: unknown) => {
      this.deps.log('[quellan] talk mode could not open the microphone:', error);
      this.dispatch({ type: 'failed', attempt });
    };
    let source: TalkSource;
    try {
      source = await this.deps.openSource();
    } catch (error) {
      return failed(error);
    }
    if (attempt !== this.attempt || this.state !== 'starting') return source.close();
    this.source = source;
    try {
      this.stopMeter = this.deps.meter(source.meterStream, (rms) => this.level(rms));
    } catch (error) {
      return failed(error);
    }
    this.detector.reset();
    const dictation = this.deps.dictation;
    this.previousDictation = dictation.state;
    this.release.push(dictation.onState((state) => this.dictationChanged(state)));
    this.release.push(dictation.onFinal((text, owner) => owner === 'talk' && this.transcript(text)));
    this.dispatch({ type: 'started', attempt });
  }

  private arm() {
    const dictation = this.deps.dictation;
    if (dictation.state !== 'idle') return;
    this.armedAt = this.deps.now();
    this.heard = false;
    const source = this.source;
    dictation.toggle({ owner: 'talk', language: 'en', stream: source ? () => source.dictationStream() : undefined });
  }

  /** One level sample from the meter. */
  level(rms: number) {
    if (this.state !== 'on') return;
    const dictation = this.deps.dictation;
    const playing = this.deps.replyPlaying();
    const result = this.detector.push(rms, this.deps.now(), playing ? TURN_OPTIONS.startFramesWhilePlaying : TURN_OPTIONS.startFrames);
    if (result === 'speech-start') {
      const resume = this.deps.interruptReply();
      if (resume) this.resumeReply = resume;
      for (const l of [...this.bargeListeners]) l();
    } else if (result === 'end-of-turn') {
      if (dictation.state === 'recording') dictation.toggle();
      else if (dictation.state === 'starting') this.commitPending = true;
    } else if (result === 'noise') {
      this.drop('[quellan] talk mode dropped a turn with no real speech in it');
      if (dictation.state === 'recording' || dictation.state === 'starting') {
        this.rearming = true;
        dictation.cancel();
      }
    } else if (!this.detector.speaking && dictation.state === 'recording' && this.deps.now() - this.armedAt >= REARM_AFTER_MS) {
      this.rearming = true;
      dictation.cancel();
    }
  }

  private dictationChanged(state: DictationState) {
    const previous = this.previousDictation;
    this.previousDictation = state;
    if (this.state !== 'on') return;
    const dictation = this.deps.dictation;
    if (state === 'recording' && this.commitPending) {
      this.commitPending = false;
      dictation.toggle();
    } else if (state === 'idle' && previous !== 'idle') {
      this.commitPending = false;
      if (previous === 'transcribing' || this.rearming) {
        if (previous === 'transcribing' && !this.heard) this.drop('[quellan] talk mode got no transcript for a turn');
        this.rearming = false;
        this.arm();
      } else {
        // Dictation ended without talk mode asking for it.
        this.dispatch({ type: 'failed', attempt: this.attempt });
      }
    }
  }

  private transcript(text: string) {
    if (this.state !== 'on') return;
    this.heard = true;
    const reason = rejectTranscript(text);
    if (reason) {
      this.drop(`[quellan] talk mode dropped a transcript (${reason}):`, JSON.stringify(text));
      return;
    }
    this.resumeReply = null;
    for (const l of [...this.transcriptListeners]) l(text);
  }

  private drop(message: string, ...details: unknown[]) {
    this.deps.log(message, ...details);
    for (const l of [...this.droppedListeners]) l();
    const resume = this.resumeReply;
    this.resumeReply = null;
    resume?.();
  }

  private enterOff() {
    for (const r of this.release.splice(0)) r();
    this.stopMeter?.();
    this.stopMeter = null;
    this.source?.close();
    this.source = null;
    this.rearming = false;
    this.commitPending = false;
    this.heard = false;
    this.resumeReply = null;
    this.detector.reset();
    this.deps.dictation.cancel();
    this.deps.stopPlayback();
  }
}
