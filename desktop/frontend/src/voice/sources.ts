// Talk mode's audio paths: the desktop's echo-cancelled microphone over the talk-audio plugin's
// channel (with the desktop output for replies), or the browser's microphone; and the level meter.
import { channel as ipcChannel, invoke } from '../ipc/ipc';
import { scheduleChunk } from './turns';
import { DesktopOutput, type Sink } from './player';
import type { TalkSource } from './talk';

export const DESKTOP_RATE = 48000;

export interface OpenedSource extends TalkSource {
  /** The desktop output replies play through while this source is open (null in the browser). */
  output: Sink | null;
  kind: 'desktop' | 'browser';
}

/** The desktop source when `status` answers, else the browser's microphone. */
export async function openTalkSource(): Promise<OpenedSource> {
  let desktop = false;
  try {
    await invoke('plugin:talk-audio|status');
    desktop = true;
  } catch {
    desktop = false;
  }
  return desktop ? openDesktopSource() : openBrowserSource();
}

/** Plays the desktop's microphone chunks into a stream, on a schedule that never runs more than 0.25 s ahead. */
export class ChunkScheduler {
  private schedule = 0;
  constructor(private readonly ctx: AudioContext, private readonly into: AudioNode) {}
  push(bytes: ArrayBuffer): boolean {
    const samples = new Float32Array(bytes, 0, Math.floor(bytes.byteLength / 4));
    if (!samples.length) return false;
    const buffer = this.ctx.createBuffer(1, samples.length, DESKTOP_RATE);
    buffer.copyToChannel(samples, 0);
    const { start, next } = scheduleChunk(this.schedule, this.ctx.currentTime, buffer.duration);
    this.schedule = next;
    if (start === null) return false;
    const source = this.ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(this.into);
    source.start(start);
    return true;
  }
}

export async function openDesktopSource(): Promise<OpenedSource> {
  const ctx = new AudioContext();
  await ctx.resume().catch(() => {});
  if (ctx.state !== 'running') {
    const state = ctx.state;
    await ctx.close().catch(() => {});
    throw new Error(`Talk mode audio context is ${state}; click Talk again.`);
  }
  const destination = ctx.createMediaStreamDestination();
  const scheduler = new ChunkScheduler(ctx, destination);
  const ch = ipcChannel((message) => {
    if (message instanceof ArrayBuffer) scheduler.push(message);
    else console.error('[quellan] talk mode lost its audio:', (message as { error?: unknown } | null)?.error ?? message);
  });
  let id: number;
  try {
    id = await invoke<number>('plugin:talk-audio|start', { channel: ch });
  } catch (error) {
    (ch as { close?(): void } | null)?.close?.();
    await ctx.close().catch(() => {});
    throw error;
  }
  let closed = false;
  return {
    kind: 'desktop',
    meterStream: destination.stream,
    dictationStream: async () => destination.stream.clone(),
    output: new DesktopOutput(),
    close() {
      if (closed) return;
      closed = true;
      void invoke('plugin:talk-audio|stop', { id }).catch((error) => console.error('[quellan] talk mode stop failed:', error));
      (ch as { close?(): void } | null)?.close?.();
      for (const track of destination.stream.getTracks()) track.stop();
      void ctx.close().catch(() => {});
    },
  };
}

export async function openBrowserSource(): Promise<OpenedSource> {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true } });
  return {
    kind: 'browser',
    meterStream: stream,
    dictationStream: () => navigator.mediaDevices.getUserMedia({ audio: true }),
    output: null,
    close() {
      for (const track of stream.getTracks()) track.stop();
    },
  };
}

/** RMS of samples in −1…1. */
export function rms(samples: Float32Array): number {
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  return samples.length ? Math.sqrt(sum / samples.length) : 0;
}

/** An analyser (FFT size 2048) on the stream; every 50 ms the RMS of its samples. Returns the stop. */
export function startMeter(stream: MediaStream, onLevel: (level: number) => void, intervalMs = 50): () => void {
  const ctx = new AudioContext();
  void ctx.resume().catch(() => {});
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 2048;
  const input = ctx.createMediaStreamSource(stream);
  input.connect(analyser);
  const samples = new Float32Array(analyser.fftSize);
  const timer = setInterval(() => {
    analyser.getFloatTimeDomainData(samples);
    onLevel(rms(samples));
  }, intervalMs);
  return () => {
    clearInterval(timer);
    input.disconnect();
    void ctx.close().catch(() => {});
  };
}
