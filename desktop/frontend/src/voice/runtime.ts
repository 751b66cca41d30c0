// The page's voice objects, one each: the dictation machine, the talk machine, the read-aloud
// speaker and its player, wired to the backend's voice sockets and the page's audio. The
// conversation speaks through `readAloudFor`.
import type { Credentials } from '../app/machine';
import { agentsBase, agentsWsBase } from '../api/endpoints';
import { classify, type Issue } from '../api/classify';
import { SpeechClient, type AudioMeta } from '../api/voice';
import type { ReadAloud } from '../conversation/read_aloud';
import { DictationMachine, type RecorderLike } from './dictation';
import { Player, type AudioChunk } from './player';
import { Speaker, MAX_JOBS, type SpeechJob } from './speaker';
import { openTalkSource, startMeter } from './sources';
import { TalkMachine } from './talk';
import { openTranscription } from './transcription';
import type { VoiceIssue } from './turns';
import { readAloudOn, voiceReference } from './voice_replies';

export interface VoiceAgent { id: string; name: string; avatar_audio_url?: string | null }

/** A voice issue as the page's issues show it. */
function asIssue(issue: VoiceIssue): Issue {
  return {
    id: issue.id, kind: issue.kind as Issue['kind'], title: issue.title, detail: issue.detail, hint: issue.hint, host: null, agentId: null, at: Date.now(),
    action: issue.action === 'Retry' ? { label: 'Retry', kind: 'retry' } : issue.action ? { label: issue.action, kind: 'open-settings' } : undefined,
  };
}

export class VoiceRuntime {
  readonly player = new Player();
  readonly dictation: DictationMachine;
  readonly talk: TalkMachine;
  readonly speaker: Speaker;
  /** The issues raised by dictation, by id. */
  issues = new Map<string, Issue>();
  private issueListeners = new Set<() => void>();
  private speech: SpeechClient[] = [];
  private idle: SpeechClient[] = [];
  private waiting: Array<(c: SpeechClient) => void> = [];
  private agent: VoiceAgent | null = null;

  constructor(readonly voiceBase: string, private readonly token: string) {
    this.dictation = new DictationMachine({
      openSession: ({ language, onDelta, onFailure }) => openTranscription(this.url('/transcribe'), { language, onDelta, onFailure }),
      openMic: () => navigator.mediaDevices.getUserMedia({ audio: true }),
      isTypeSupported: (type) => typeof MediaRecorder !== 'undefined' && MediaRecorder.isTypeSupported(type),
      makeRecorder: (stream, type) => new MediaRecorder(stream, { mimeType: type }) as unknown as RecorderLike,
      report: (issue, error) => {
        const shown = issue ? asIssue(issue) : classify(error, { operation: 'Voice dictation' });
        console.error(`[quellan] ${shown.title}:`, error);
        this.issues.set(shown.id, shown);
        this.changed();
      },
      clearIssue: (id) => {
        if (this.issues.delete(id)) this.changed();
      },
    });
    this.speaker = new Speaker({
      synthesize: (text) => this.synthesize(text),
      enqueue: (chunks) => void this.player.enqueue(chunks as AsyncIterable<AudioChunk>),
      stopPlayback: () => this.player.stop(),
      audible: () => this.player.playing(),
      log: (message, error) => console.error(message, error),
    });
    this.talk = new TalkMachine({
      dictation: this.dictation,
      openSource: async () => {
        const source = await openTalkSource();
        this.player.useDesktopOutput(source.output);
        return {
          ...source,
          close: () => {
            this.player.useDesktopOutput(null);
            source.close();
          },
        };
      },
      meter: (stream, onLevel) => startMeter(stream, onLevel),
      replyPlaying: () => this.player.playing(),
      interruptReply: () => this.speaker.interrupt(),
      stopPlayback: () => this.speaker.stop(),
      now: () => performance.now(),
      log: (message, ...details) => console.warn(message, ...details),
    });
  }

  private url(path: string) {
    const u = new URL(`${this.voiceBase}${path}`);
    u.searchParams.set('token', this.token);
    return u.href;
  }

  onIssues(l: () => void) { this.issueListeners.add(l); return () => void this.issueListeners.delete(l); }
  dismissIssue(id: string) {
    if (this.issues.delete(id)) this.changed();
  }
  private changed() {
    for (const l of [...this.issueListeners]) l();
  }

  /** One speech socket per open request, at most five. */
  private client(): Promise<SpeechClient> {
    const free = this.idle.pop();
    if (free) return Promise.resolve(free);
    if (this.speech.length < MAX_JOBS) {
      const made = new SpeechClient(this.url(''));
      this.speech.push(made);
      return Promise.resolve(made);
    }
    return new Promise((resolve) => this.waiting.push(resolve));
  }

  private giveBack(c: SpeechClient) {
    const next = this.waiting.shift();
    if (next) next(c);
    else this.idle.push(c);
  }

  private synthesize(text: string): SpeechJob {
    const agent = this.agent;
    const chunks: AudioChunk[] = [];
    let done = false;
    let wake: (() => void) | null = null;
    let failure: unknown = null;
    let cancelled = false;
    let held: SpeechClient | null = null;
    const push = () => {
      const w = wake;
      wake = null;
      w?.();
    };
    void (async () => {
      try {
        if (!agent?.avatar_audio_url) throw new Error('This agent has no voice reference.');
        const reference = await voiceReference(agent.avatar_audio_url);
        if (cancelled) return;
        held = await this.client();
        if (cancelled) return;
        await held.speak(text, reference, (bytes: ArrayBuffer, meta: AudioMeta) => {
          if (cancelled) return;
          chunks.push(Object.assign(bytes, { meta }));
          push();
        });
      } catch (error) {
        if (!cancelled) failure = error;
      } finally {
        if (held) this.giveBack(held);
        done = true;
        push();
      }
    })();
    return {
      chunks: (async function* () {
        for (;;) {
          if (chunks.length) yield chunks.shift()!;
          else if (failure) throw failure;
          else if (done) return;
          else await new Promise<void>((r) => (wake = r));
        }
      })(),
      cancel: () => {
        cancelled = true;
        held?.cancel();
        done = true;
        push();
      },
    };
  }

  /** The conversation's read-aloud for one agent. */
  readAloudFor(agent: VoiceAgent): ReadAloud {
    const talkOn = () => this.talk.state === 'on';
    return {
      beginTurn: (voice = false) => {
        this.agent = agent;
        // In talk mode only messages sent by voice are spoken.
        if (talkOn() && !voice) return this.speaker.stop();
        const enabled = readAloudOn(agent);
        if (enabled) void this.player.unlock();
        this.speaker.start(enabled, talkOn());
      },
      chunk: (text) => {
        this.speaker.push(text);
        return this.speaker.state === 'streaming';
      },
      finishTurn: () => this.speaker.finish(),
      stop: () => this.speaker.stop(),
      unlock: () => this.player.unlock(),
      active: () => (this.speaker.state === 'streaming' || this.speaker.state === 'draining' || this.player.playing())
        && this.player.context().state === 'running',
      speak: (text) => {
        this.agent = agent;
        this.speaker.start(true, false);
        this.speaker.push(text);
        this.speaker.finish();
        return this.speaker.settled();
      },
    };
  }
}

let runtime: VoiceRuntime | null = null;
let owner = '';

/** The page's voice runtime for these credentials (one at a time). */
export function voiceRuntime(credentials: Credentials): VoiceRuntime {
  const key = `${credentials.api_base}\n${credentials.token}`;
  if (!runtime || owner !== key) {
    runtime?.talk.stop();
    runtime?.dictation.cancel();
    runtime?.speaker.stop();
    runtime = new VoiceRuntime(`${agentsWsBase(agentsBase(credentials.api_base))}/voice`, credentials.token);
    owner = key;
  }
  return runtime;
}

/** The runtime in use, if one was made (settings switch playback through it). */
export function currentVoiceRuntime(): VoiceRuntime | null {
  return runtime;
}
