// The dictation machine (one for the page): record one utterance, stream it to a transcription
// session in 250 ms chunks, commit, and deliver the final text. Attempts are tokens: the results
// of a cancelled attempt are ignored, and every way out closes the recorder, the microphone and
// the session.
import { dictationIssue, insertDictation, recorderType, type VoiceIssue } from './turns';
import type { TranscriptionSession } from './transcription';

export type DictationState = 'idle' | 'starting' | 'recording' | 'transcribing';
export type DictationEvent =
  | { type: 'toggle' } | { type: 'cancel' } | { type: 'started'; attempt: number }
  | { type: 'final'; attempt: number; text: string } | { type: 'failed'; attempt: number; error: unknown; phase: string };

export const CHUNK_MS = 250;
export const DICTATION_CANCELLED = 'Dictation was cancelled.';

/** What the machine does after an event: the next state and whether the attempt's run is torn down. */
export function dictationStep(state: DictationState, attempt: number, event: DictationEvent):
  { state: DictationState; effect: 'begin' | 'finish' | 'abort' | 'deliver' | 'report' | null } {
  switch (event.type) {
    case 'toggle':
      if (state === 'idle') return { state: 'starting', effect: 'begin' };
      if (state === 'starting') return { state: 'idle', effect: 'abort' };
      if (state === 'recording') return { state: 'transcribing', effect: 'finish' };
      return { state, effect: null };
    case 'cancel':
      return state === 'idle' ? { state, effect: null } : { state: 'idle', effect: 'abort' };
    case 'started':
      return event.attempt === attempt && state === 'starting' ? { state: 'recording', effect: null } : { state, effect: null };
    case 'final':
      return event.attempt === attempt && state === 'transcribing' ? { state: 'idle', effect: 'deliver' } : { state, effect: null };
    case 'failed':
      return event.attempt === attempt && state !== 'idle' ? { state: 'idle', effect: 'report' } : { state, effect: null };
  }
}

export interface RecorderLike {
  state: string;
  ondataavailable: ((event: { data: Blob }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onstop: (() => void) | null;
  start(timeslice: number): void;
  stop(): void;
}

export interface DictationDeps {
  /** Opens a transcription session (phase `ws-open`); `onFailure` reports a failure after it opened. */
  openSession(options: { language?: string; onDelta(text: string): void; onFailure(error: Error): void }): Promise<TranscriptionSession>;
  /** The microphone stream to record (phase `mic`). */
  openMic(): Promise<MediaStream>;
  isTypeSupported(type: string): boolean;
  makeRecorder(stream: MediaStream, type: string): RecorderLike;
  /** Raises a failure's issue (null: hand the error to the classifier as "Voice dictation"). */
  report(issue: VoiceIssue | null, error: unknown): void;
  clearIssue(id: string): void;
}

export interface DictationStart {
  /** Who asked: the final text goes to the final listeners with it. */
  owner: string;
  language?: string;
  /** The stream to record instead of the microphone (talk mode's source). */
  stream?: () => Promise<MediaStream>;
}

interface Run {
  attempt: number;
  start: DictationStart;
  session: TranscriptionSession | null;
  stream: MediaStream | null;
  recorder: RecorderLike | null;
  accepting: boolean;
}

export class DictationMachine {
  state: DictationState = 'idle';
  owner: string | null = null;
  private attempt = 0;
  private run: Run | null = null;
  private pending: DictationStart = { owner: 'composer' };
  private stateListeners = new Set<(state: DictationState, previous: DictationState) => void>();
  private finalListeners = new Set<(text: string, owner: string) => void>();
  private interimListeners = new Set<(text: string, owner: string) => void>();

  constructor(private readonly deps: DictationDeps) {}

  onState(l: (state: DictationState, previous: DictationState) => void) { this.stateListeners.add(l); return () => void this.stateListeners.delete(l); }
  onFinal(l: (text: string, owner: string) => void) { this.finalListeners.add(l); return () => void this.finalListeners.delete(l); }
  onInterim(l: (text: string, owner: string) => void) { this.interimListeners.add(l); return () => void this.interimListeners.delete(l); }

  /** Starts (from idle, for `start`'s owner), aborts a start, or stops and transcribes. */
  toggle(start: DictationStart = { owner: 'composer' }) {
    if (this.state === 'idle') this.pending = start;
    this.dispatch({ type: 'toggle' });
  }

  cancel() {
    this.dispatch({ type: 'cancel' });
  }

  private dispatch(event: DictationEvent) {
    const previous = this.state;
    const owner = this.run?.start.owner ?? this.owner ?? 'composer';
    const { state, effect } = dictationStep(this.state, this.attempt, event);
    if (effect === 'abort' || effect === 'report' || effect === 'deliver') {
      this.teardown();
    }
    if (effect === 'begin' || effect === 'abort') this.attempt++;
    this.state = state;
    if (effect === 'report' && event.type === 'failed') {
      this.deps.report(dictationIssue(event.error, event.phase), event.error);
    }
    if (effect === 'deliver' && event.type === 'final') {
      const text = event.text.trim();
      if (text) for (const l of [...this.finalListeners]) l(text, owner);
    }
    if (effect === 'begin') void this.begin(this.attempt, this.pending);
    if (effect === 'finish') void this.finish(this.attempt);
    if (state === 'idle') this.owner = null;
    else if (effect === 'begin') this.owner = this.pending.owner;
    if (state !== previous) for (const l of [...this.stateListeners]) l(state, previous);
  }

  private teardown() {
    const run = this.run;
    this.run = null;
    if (run) closeRun(run);
  }

  private async begin(attempt: number, start: DictationStart) {
    const run: Run = { attempt, start, session: null, stream: null, recorder: null, accepting: true };
    this.run = run;
    const current = () => this.attempt === attempt && this.run === run;
    const failed = (error: unknown, phase: string) => {
      if (current()) this.dispatch({ type: 'failed', attempt, error, phase });
      else closeRun(run);
    };
    try {
      run.session = await this.deps.openSession({
        language: start.language,
        onDelta: (text) => current() && this.interimListeners.forEach((l) => l(text, start.owner)),
        onFailure: (error) => failed(error, 'session-failed'),
      });
    } catch (error) {
      return failed(error, 'ws-open');
    }
    if (!current()) return closeRun(run);
    try {
      const type = recorderType((t) => this.deps.isTypeSupported(t));
      if ('error' in type) throw new Error(type.error);
      run.stream = await (start.stream ?? this.deps.openMic)();
      if (!current()) return closeRun(run);
      const recorder = this.deps.makeRecorder(run.stream, type.type);
      run.recorder = recorder;
      recorder.ondataavailable = (event) => {
        if (run.accepting && event.data.size > 0) run.session?.send(event.data);
      };
      recorder.onerror = (event) => failed((event as { error?: unknown })?.error ?? event, 'recorder');
      recorder.start(CHUNK_MS);
    } catch (error) {
      return failed(error, 'mic');
    }
    this.deps.clearIssue('dictation:mic-permission');
    this.dispatch({ type: 'started', attempt });
  }

  private async finish(attempt: number) {
    const run = this.run;
    if (!run || run.attempt !== attempt) return;
    // The recorder's last chunk comes before its stop event.
    await new Promise<void>((resolve) => {
      const recorder = run.recorder;
      if (!recorder || recorder.state === 'inactive') return resolve();
      recorder.onstop = () => resolve();
      try {
        recorder.stop();
      } catch {
        resolve();
      }
    });
    run.accepting = false;
    if (this.attempt !== attempt || this.run !== run) return;
    try {
      if (!run.session) throw new Error('Dictation lost its session before it could transcribe.');
      const text = await run.session.commit();
      if (this.attempt !== attempt) throw new Error(DICTATION_CANCELLED);
      this.dispatch({ type: 'final', attempt, text });
    } catch (error) {
      if (this.attempt === attempt) this.dispatch({ type: 'failed', attempt, error, phase: 'session-failed' });
    }
  }
}

function closeRun(run: Run) {
  run.accepting = false;
  if (run.recorder && run.recorder.state !== 'inactive') {
    try {
      run.recorder.stop();
    } catch {
      // already stopped
    }
  }
  for (const track of run.stream?.getTracks() ?? []) track.stop();
  run.session?.close();
}

/** Follows the page's one dictation machine for one text box (`id`): its interim text, a redraw on
 *  every state, and the final text inserted at the box's caret. Returns the unsubscribers. */
export function followDictation(dictation: DictationMachine, id: string, input: { current: HTMLTextAreaElement | null }, hooks: {
  render(): void; setInterim(text: string): void; setDraft(draft: string): void; focus?: boolean;
}): Array<() => void> {
  return [
    dictation.onState(() => {
      if (dictation.state === 'idle') hooks.setInterim('');
      hooks.render();
    }),
    dictation.onInterim((text, owner) => owner === id && hooks.setInterim(text)),
    dictation.onFinal((text, owner) => {
      const box = input.current;
      if (owner !== id || !box) return;
      const { draft, caret } = insertDictation(box.value, box.selectionStart ?? box.value.length, box.selectionEnd ?? box.value.length, text);
      hooks.setDraft(draft);
      requestAnimationFrame(() => {
        if (hooks.focus) box.focus();
        box.setSelectionRange(caret, caret);
      });
    }),
  ];
}
