// Talk mode's turn detection on the meter's RMS levels, and the transcript filter that drops empty,
// too short and known hallucinated transcripts.
export const TURN_OPTIONS = {
  threshold: 0.015,
  startFrames: 2,
  startFramesWhilePlaying: 6,
  silenceMs: 1100,
  shortTurnMs: 1000,
  shortTurnSilenceMs: 1500,
  minSpeechFrames: 2,
  minPeakRms: 0.02,
  minTurnMs: 300,
} as const;

export type TurnResult = 'speech-start' | 'end-of-turn' | 'noise' | null;

export class TurnDetector {
  loudFrames = 0;
  speaking = false;
  quietSince: number | null = null;
  speechFrames = 0;
  peak = 0;
  firstLoudAt = 0;
  lastLoudAt = 0;

  constructor(private readonly o = TURN_OPTIONS) {}

  reset() {
    this.loudFrames = 0;
    this.speaking = false;
    this.quietSince = null;
    this.speechFrames = 0;
    this.peak = 0;
    this.firstLoudAt = 0;
    this.lastLoudAt = 0;
  }

  /** One level sample at `now` (ms); `startFrames` is 6 while reply audio plays, else 2. */
  push(rms: number, now: number, startFrames: number = this.o.startFrames): TurnResult {
    const loud = rms > this.o.threshold;
    if (!this.speaking) {
      if (!loud) {
        this.loudFrames = 0;
        this.peak = 0;
        return null;
      }
      if (this.loudFrames === 0) this.firstLoudAt = now;
      this.loudFrames++;
      this.lastLoudAt = now;
      this.peak = Math.max(this.peak, rms);
      if (this.loudFrames >= startFrames) {
        this.speaking = true;
        this.speechFrames = this.loudFrames;
        return 'speech-start';
      }
      return null;
    }
    if (loud) {
      this.speechFrames++;
      this.peak = Math.max(this.peak, rms);
      this.lastLoudAt = now;
      this.quietSince = null;
      return null;
    }
    if (this.quietSince === null) this.quietSince = now;
    const span = this.lastLoudAt - this.firstLoudAt;
    const needed = span < this.o.shortTurnMs ? this.o.shortTurnSilenceMs : this.o.silenceMs;
    if (now - this.quietSince < needed) return null;
    const real = (this.speechFrames >= this.o.minSpeechFrames && this.peak >= this.o.minPeakRms) || span >= this.o.minTurnMs;
    this.reset();
    return real ? 'end-of-turn' : 'noise';
  }
}

const HALLUCINATIONS = new Set([
  'you', 'thanks for watching', 'thank you for watching', 'thank you so much for watching', 'thanks for watching and see you next time',
  'please subscribe', 'like and subscribe', 'please like and subscribe', 'gracias por ver', 'gracias por ver el video',
  'merci d avoir regardé', 'merci d avoir regardé cette vidéo', 'sous titrage st 501', 'sous titrage société radio canada',
  'vielen dank fürs zuschauen', 'untertitel im auftrag des zdf 2017', 'untertitel im auftrag des zdf 2020', 'obrigado por assistir',
  'grazie per la visione', 'продолжение следует', 'спасибо за просмотр', 'ご視聴ありがとうございました', '시청해 주셔서 감사합니다',
  '请不吝点赞 订阅 转发 打赏支持明镜与点点栏目', '谢谢观看',
]);

export const normaliseTranscript = (text: string) =>
  text.toLowerCase().replace(/[\p{P}\p{S}]+/gu, ' ').replace(/\s+/gu, ' ').trim();

/** Why a transcript is dropped, or null when it is delivered. */
export function rejectTranscript(text: string): 'empty' | 'too short' | 'known speech-to-text hallucination' | null {
  const n = normaliseTranscript(text);
  if (!n) return 'empty';
  const letters = (n.match(/\p{L}/gu) ?? []).length;
  if (letters < 2 && !/\p{Nd}/u.test(n)) return 'too short';
  if (HALLUCINATIONS.has(n) || /(^| )amara org( |$)/.test(n)) return 'known speech-to-text hallucination';
  return null;
}

/** The draft after inserting dictated text at the selection, with spaces where needed, and the caret. */
export function insertDictation(draft: string, start: number, end: number, text: string): { draft: string; caret: number } {
  const t = text.trim();
  if (!t) return { draft, caret: end };
  const before = draft.slice(0, start);
  const after = draft.slice(end);
  const lead = before && !/\s$/.test(before) ? ' ' : '';
  const trail = after && !/^\s/.test(after) ? ' ' : '';
  const inserted = `${lead}${t}${trail}`;
  return { draft: before + inserted + after, caret: before.length + lead.length + t.length };
}

export interface VoiceIssue { id: string; kind: string; title: string; detail: string; hint: string; action: string | null }

/** The issue a dictation failure raises; null hands it to the classifier ("Voice dictation"). */
export function dictationIssue(error: unknown, phase: string): VoiceIssue | null {
  const name = (error as { name?: unknown })?.name;
  const message = (error as { message?: unknown })?.message;
  const cause = typeof message === 'string' && message ? message : 'No further detail was reported.';
  if (name === 'NotAllowedError' || name === 'SecurityError') {
    return { id: 'dictation:mic-permission', kind: 'permission', title: 'Microphone access is off',
      detail: "Quellan couldn't use the microphone for dictation because access is denied.",
      hint: 'Allow Quellan in System Settings → Privacy & Security → Microphone, then try again.', action: null };
  }
  switch (phase) {
    case 'ws-open': return { id: 'dictation:ws-open', kind: 'socket', title: "Voice dictation couldn't connect",
      detail: `Quellan couldn't open the voice transcription socket. ${cause}`,
      hint: 'This points to the WebSocket handshake or allowed-connections policy, not microphone access.', action: 'Retry' };
    case 'session-failed': return { id: 'dictation:session-failed', kind: 'socket', title: 'Voice dictation failed',
      detail: `The transcription session failed after it opened. ${cause}`,
      hint: 'Audio capture started, so this is on the transcription session path rather than the browser microphone prompt.', action: 'Retry' };
    case 'mic': return { id: 'dictation:mic', kind: 'permission', title: "Microphone couldn't start",
      detail: `Quellan couldn't start microphone capture for dictation. ${cause}`,
      hint: 'Check microphone permission and whether another app is holding the input device.', action: 'Open settings' };
    case 'recorder': return { id: 'dictation:recorder', kind: 'device', title: 'Microphone recording failed',
      detail: `The microphone recorder stopped unexpectedly. ${cause}`,
      hint: 'The voice connection may be healthy; this points to MediaRecorder or the input device.', action: 'Retry' };
    default: return null;
  }
}

/** The first recorder type supported, or the refusal text. */
export function recorderType(supported: (type: string) => boolean): { type: string } | { error: string } {
  for (const type of ['audio/webm;codecs=opus', 'audio/mp4', 'audio/webm']) if (supported(type)) return { type };
  return { error: 'This webview has no supported audio recorder format.' };
}

/** The desktop microphone's schedule: when a chunk starts, or null when it is dropped as late. */
export function scheduleChunk(schedule: number, now: number, duration: number): { start: number | null; next: number } {
  if (schedule < now) return { start: now + 0.05, next: now + 0.05 + duration };
  if (schedule - now > 0.25) return { start: null, next: schedule };
  return { start: schedule, next: schedule + duration };
}
