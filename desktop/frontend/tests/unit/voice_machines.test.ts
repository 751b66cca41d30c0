// The voice machines with scripted audio: dictation (chunks in order, commit, final text, every
// failure closing the microphone), talk mode (turns, coughs, barge-in and replay, re-arming), the
// player's PCM decoding and the desktop output, the transcription socket and the reference cache.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { WebSocketServer } from 'ws';
import WebSocket from 'ws';
import { DictationMachine, dictationStep, type DictationDeps, type DictationState, type RecorderLike } from '../../src/voice/dictation';
import { TalkMachine, talkStep, type TalkDeps } from '../../src/voice/talk';
import { decodePcm, DesktopOutput, installAudioUnlock, Player } from '../../src/voice/player';
import { openTranscription, type TranscriptionSession } from '../../src/voice/transcription';
import { clearVoiceReferences, voiceReference } from '../../src/voice/voice_replies';
import { SpeechClient } from '../../src/api/voice';

const flush = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
};

class FakeTrack {
  readyState = 'live';
  stop() { this.readyState = 'ended'; }
}
const stream = () => {
  const tracks = [new FakeTrack()];
  return { tracks, getTracks: () => tracks } as unknown as MediaStream & { tracks: FakeTrack[] };
};

class FakeRecorder implements RecorderLike {
  state = 'inactive';
  ondataavailable: ((event: { data: Blob }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  onstop: (() => void) | null = null;
  timeslice = 0;
  constructor(readonly type: string, private readonly last = 'tail') {}
  start(ms: number) { this.state = 'recording'; this.timeslice = ms; }
  chunk(text: string) { this.ondataavailable?.({ data: new Blob([text]) }); }
  stop() {
    if (this.state === 'inactive') return;
    this.state = 'inactive';
    setTimeout(() => {
      this.chunk(this.last);
      this.onstop?.();
    }, 0);
  }
}

function dictationHarness(over: Partial<DictationDeps> = {}) {
  const sent: string[] = [];
  const streams: Array<ReturnType<typeof stream>> = [];
  const recorders: FakeRecorder[] = [];
  const reports: Array<{ id: string | null; error: unknown }> = [];
  const cleared: string[] = [];
  const finals: string[] = [];
  let commit: { resolve(t: string): void; reject(e: Error): void } | null = null;
  let sessionClosed = 0;
  let failSession: ((e: Error) => void) | null = null;
  const languages: Array<string | undefined> = [];
  const deps: DictationDeps = {
    async openSession({ language, onFailure }) {
      languages.push(language);
      failSession = onFailure;
      const session: TranscriptionSession = {
        send: (chunk) => {
          const at = sent.push('') - 1;
          void (chunk as Blob).text().then((t) => (sent[at] = t));
        },
        commit: () => new Promise<string>((resolve, reject) => {
          sent.push('commit');
          commit = { resolve, reject };
        }),
        close: () => void sessionClosed++,
      };
      return session;
    },
    async openMic() {
      const s = stream();
      streams.push(s);
      return s;
    },
    isTypeSupported: (type) => type === 'audio/webm;codecs=opus',
    makeRecorder(_, type) {
      const r = new FakeRecorder(type);
      recorders.push(r);
      return r;
    },
    report: (issue, error) => void reports.push({ id: issue?.id ?? null, error }),
    clearIssue: (id) => void cleared.push(id),
    ...over,
  };
  const machine = new DictationMachine(deps);
  machine.onFinal((text) => void finals.push(text));
  return {
    machine, sent, streams, recorders, reports, cleared, finals, languages,
    commit: () => commit!, sessionClosed: () => sessionClosed, failSession: (e: Error) => failSession!(e),
  };
}

describe('dictation machine', () => {
  it.each<[DictationState, Parameters<typeof dictationStep>[2], DictationState, string | null]>([
    ['idle', { type: 'toggle' }, 'starting', 'begin'],
    ['starting', { type: 'toggle' }, 'idle', 'abort'],
    ['recording', { type: 'toggle' }, 'transcribing', 'finish'],
    ['transcribing', { type: 'toggle' }, 'transcribing', null],
    ['idle', { type: 'cancel' }, 'idle', null],
    ['transcribing', { type: 'cancel' }, 'idle', 'abort'],
    ['starting', { type: 'started', attempt: 1 }, 'recording', null],
    ['starting', { type: 'started', attempt: 0 }, 'starting', null],
    ['transcribing', { type: 'final', attempt: 1, text: 'x' }, 'idle', 'deliver'],
    ['recording', { type: 'final', attempt: 1, text: 'x' }, 'recording', null],
    ['recording', { type: 'failed', attempt: 1, error: null, phase: 'mic' }, 'idle', 'report'],
    ['recording', { type: 'failed', attempt: 0, error: null, phase: 'mic' }, 'recording', null],
    ['idle', { type: 'failed', attempt: 1, error: null, phase: 'mic' }, 'idle', null],
  ])('%s + %j → %s', (state, event, next, effect) => {
    expect(dictationStep(state, 1, event)).toEqual({ state: next, effect });
  });

  it('records 250 ms chunks in order, commits after the last one, delivers the trimmed text and ends the tracks', async () => {
    const h = dictationHarness();
    const states: string[] = [];
    h.machine.onState((s) => void states.push(s));
    h.machine.toggle();
    await flush();
    expect(h.machine.state).toBe('recording');
    expect(h.recorders[0]).toMatchObject({ type: 'audio/webm;codecs=opus', timeslice: 250 });
    expect(h.cleared).toEqual(['dictation:mic-permission']);
    h.recorders[0].chunk('header');
    h.recorders[0].chunk('');
    h.recorders[0].chunk('one');
    h.machine.toggle();
    await flush();
    expect(h.sent).toEqual(['header', 'one', 'tail', 'commit']);
    h.recorders[0].chunk('late');
    h.commit().resolve('  hello world  ');
    await flush();
    expect(h.finals).toEqual(['hello world']);
    expect(states).toEqual(['starting', 'recording', 'transcribing', 'idle']);
    expect(h.sent).not.toContain('late');
    expect(h.streams[0].tracks.every((t) => t.readyState === 'ended')).toBe(true);
    expect(h.sessionClosed()).toBe(1);
  });

  it('an empty transcript delivers nothing; Escape-style cancel while transcribing ignores the late answer', async () => {
    const h = dictationHarness();
    h.machine.toggle();
    await flush();
    h.machine.toggle();
    await flush();
    h.commit().resolve('   ');
    await flush();
    expect([h.finals, h.machine.state]).toEqual([[], 'idle']);
    h.machine.toggle();
    await flush();
    h.machine.toggle();
    await flush();
    h.machine.cancel();
    h.commit().resolve('too late');
    await flush();
    expect([h.finals, h.machine.state, h.reports]).toEqual([[], 'idle', []]);
  });

  const denied = Object.assign(new Error('Permission denied'), { name: 'NotAllowedError' });
  it.each<[string, Partial<DictationDeps>, string | null]>([
    ['a denied microphone', { openMic: () => Promise.reject(denied) }, 'dictation:mic-permission'],
    ['a refused socket upgrade', { openSession: () => Promise.reject(new Error('socket refused')) }, 'dictation:ws-open'],
    ['a busy device', { openMic: () => Promise.reject(new Error('device busy')) }, 'dictation:mic'],
    ['no recorder format', { isTypeSupported: () => false }, 'dictation:mic'],
  ])('%s raises its issue and leaves nothing open', async (_, over, id) => {
    const h = dictationHarness(over);
    h.machine.toggle();
    await flush();
    expect(h.machine.state).toBe('idle');
    expect(h.reports.map((r) => r.id)).toEqual([id]);
    expect(h.streams.flatMap((s) => s.tracks).every((t) => t.readyState === 'ended')).toBe(true);
  });

  it('failures after the start: the recorder, the session, a lost session on commit; each ends the tracks', async () => {
    for (const fail of ['recorder', 'session', 'commit'] as const) {
      const h = dictationHarness();
      h.machine.toggle();
      await flush();
      if (fail === 'recorder') h.recorders[0].onerror?.({ error: new Error('device gone') });
      if (fail === 'session') h.failSession(new Error('server closed'));
      if (fail === 'commit') {
        h.machine.toggle();
        await flush();
        h.commit().reject(new Error('Dictation lost its session before it could transcribe.'));
      }
      await flush();
      expect(h.machine.state).toBe('idle');
      expect(h.reports.map((r) => r.id)).toEqual([fail === 'recorder' ? 'dictation:recorder' : 'dictation:session-failed']);
      expect(h.streams[0].tracks[0].readyState).toBe('ended');
      expect(h.sessionClosed()).toBeGreaterThan(0);
    }
  });

  it('a start cancelled before the microphone opened closes what it opened once it arrives', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const h = dictationHarness({
      async openMic() {
        await gate;
        const s = stream();
        h.streams.push(s);
        return s;
      },
    });
    h.machine.toggle();
    await flush();
    h.machine.toggle();
    expect(h.machine.state).toBe('idle');
    release();
    await flush();
    expect(h.streams[0].tracks[0].readyState).toBe('ended');
    expect(h.recorders).toHaveLength(0);
    expect(h.reports).toEqual([]);
  });
});

function talkHarness(over: Partial<TalkDeps> = {}) {
  const h = dictationHarness();
  let now = 0;
  let playing = false;
  const log: string[] = [];
  const events: string[] = [];
  let level: ((rms: number) => void) | null = null;
  let sourceClosed = 0;
  const talk = new TalkMachine({
    dictation: h.machine,
    openSource: async () => ({ meterStream: stream(), dictationStream: async () => { const s = stream(); h.streams.push(s); return s; }, close: () => void sourceClosed++ }),
    meter: (_, onLevel) => {
      level = onLevel;
      return () => (level = null);
    },
    replyPlaying: () => playing,
    interruptReply: () => {
      events.push('interrupt');
      return playing ? () => void events.push('replay') : null;
    },
    stopPlayback: () => void events.push('stop-playback'),
    now: () => now,
    log: (message) => void log.push(message),
    ...over,
  });
  talk.onTranscript((text) => void events.push(`send:${text}`));
  talk.onBargeIn(() => void events.push('barge-in'));
  talk.onDropped(() => void events.push('dropped'));
  /** Level samples 50 ms apart. */
  const feed = async (levels: number[]) => {
    for (const l of levels) {
      now += 50;
      level?.(l);
      await flush();
    }
  };
  const quiet = (ms: number) => Array(Math.ceil(ms / 50)).fill(0.001);
  return { ...h, talk, log, events, feed, quiet, setPlaying: (p: boolean) => (playing = p), sourceClosed: () => sourceClosed, advance: (ms: number) => (now += ms) };
}

describe('talk machine', () => {
  it.each<[string, Parameters<typeof talkStep>[2], string]>([
    ['off', { type: 'toggle' }, 'starting'],
    ['starting', { type: 'toggle' }, 'off'],
    ['on', { type: 'toggle' }, 'off'],
    ['starting', { type: 'started', attempt: 1 }, 'on'],
    ['starting', { type: 'started', attempt: 2 }, 'starting'],
    ['on', { type: 'failed', attempt: 1 }, 'off'],
    ['off', { type: 'failed', attempt: 1 }, 'off'],
  ])('%s + %j → %s', (state, event, next) => {
    expect(talkStep(state as 'off', 1, event)).toBe(next);
  });

  it('speech, a cough and speech: two voice messages; the cough is dropped and dictation re-armed without sending', async () => {
    const t = talkHarness();
    t.talk.toggle('c1');
    await flush();
    expect([t.talk.state, t.machine.state, t.languages]).toEqual(['on', 'recording', ['en']]);
    expect(t.talk.stateFor('c2')).toBe('off');
    // Speech: 1.2 s loud, then quiet until the turn ends (1.1 s).
    await t.feed([...Array(24).fill(0.05), ...t.quiet(1150)]);
    expect(t.machine.state).toBe('transcribing');
    t.commit().resolve('first message');
    await flush();
    expect(t.machine.state).toBe('recording');
    // A cough: two loud frames at 0.018, nothing else.
    await t.feed([0.018, 0.018, ...t.quiet(1600)]);
    expect(t.events.filter((e) => e === 'dropped')).toHaveLength(1);
    expect(t.log).toContain('[quellan] talk mode dropped a turn with no real speech in it');
    expect(t.machine.state).toBe('recording');
    await t.feed([...Array(24).fill(0.05), ...t.quiet(1150)]);
    t.commit().resolve('second message');
    await flush();
    expect(t.events.filter((e) => e.startsWith('send:'))).toEqual(['send:first message', 'send:second message']);
    expect(t.events.filter((e) => e === 'barge-in')).toHaveLength(3);
  });

  it('transcripts the filter rejects and turns without a transcript are dropped, then re-armed', async () => {
    const t = talkHarness();
    t.talk.toggle('c1');
    await flush();
    for (const answer of ['Thanks for watching!', '  ']) {
      await t.feed([...Array(24).fill(0.05), ...t.quiet(1150)]);
      t.commit().resolve(answer);
      await flush();
      expect(t.machine.state).toBe('recording');
    }
    expect(t.events.filter((e) => e === 'dropped')).toHaveLength(2);
    expect(t.log).toEqual(expect.arrayContaining(['[quellan] talk mode dropped a transcript (known speech-to-text hallucination):',
      '[quellan] talk mode got no transcript for a turn']));
    expect(t.events.some((e) => e.startsWith('send:'))).toBe(false);
  });

  it('speech over a playing reply needs 6 loud frames, interrupts it, and noise speaks it again from its start', async () => {
    const t = talkHarness();
    t.talk.toggle('c1');
    await flush();
    t.setPlaying(true);
    await t.feed([0.05, 0.05, 0.05, 0.05, 0.05, ...t.quiet(100)]);
    expect(t.events).not.toContain('interrupt');
    await t.feed([0.016, 0.016, 0.016, 0.016, 0.016, 0.016]);
    expect(t.events.slice(-2)).toEqual(['interrupt', 'barge-in']);
    await t.feed(t.quiet(1600));
    expect(t.events.slice(-2)).toEqual(['dropped', 'replay']);
  });

  it('a recording with no speech for 30 s is re-armed; dictation ending on its own turns talk mode off', async () => {
    const t = talkHarness();
    t.talk.toggle('c1');
    await flush();
    t.advance(30_000);
    await t.feed([0.001]);
    await flush();
    expect([t.talk.state, t.machine.state, t.streams.length]).toEqual(['on', 'recording', 2]);
    t.recorders.at(-1)!.onerror?.({ error: new Error('device gone') });
    await flush();
    expect(t.talk.state).toBe('off');
    expect(t.sourceClosed()).toBe(1);
    expect(t.streams.every((s) => s.tracks[0].readyState === 'ended')).toBe(true);
  });

  it('a source that fails turns talk mode off; starting in another composer stops it in the first', async () => {
    const failing = talkHarness({ openSource: () => Promise.reject(new Error('no microphone')) });
    failing.talk.toggle('c1');
    await flush();
    expect(failing.talk.state).toBe('off');
    expect(failing.log).toContain('[quellan] talk mode could not open the microphone:');
    const t = talkHarness();
    t.talk.toggle('c1');
    await flush();
    t.talk.toggle('c2');
    await flush();
    expect([t.talk.stateFor('c1'), t.talk.stateFor('c2'), t.sourceClosed()]).toEqual(['off', 'on', 1]);
    t.talk.stop('c1');
    expect(t.talk.state).toBe('on');
    t.talk.stop('c2');
    expect([t.talk.state, t.machine.state, t.events.at(-1)]).toEqual(['off', 'idle', 'stop-playback']);
  });
});

describe('player', () => {
  it.each<[string, number[], Record<string, unknown>, number[][] | string]>([
    ['mono s16le', [0x00, 0x40, 0x00, 0xc0], {}, [[0.5, -0.5]]],
    ['two channels interleaved', [0x00, 0x40, 0x00, 0xc0], { channels: 2 }, [[0.5], [-0.5]]],
    ['an odd byte', [0x00, 0x40, 0x00], {}, 'PCM chunk length is not aligned to complete frames'],
    ['half a stereo frame', [0x00, 0x40], { channels: 2 }, 'PCM chunk length is not aligned to complete frames'],
    ['another sample format', [0, 0, 0, 0], { sample_format: 'f32le' }, 'Unsupported PCM sample format: f32le'],
  ])('%s', (_, bytes, meta, out) => {
    const run = () => decodePcm(new Uint8Array(bytes).buffer, meta);
    if (typeof out === 'string') expect(run).toThrow(out);
    else expect(run().channels.map((c) => [...c])).toEqual(out);
  });

  const buffer = (samples: number[], rate: number) => ({
    duration: samples.length / rate, getChannelData: () => new Float32Array(samples),
  }) as unknown as AudioBuffer;

  it('the desktop output sends raw f32 bodies with their rate, in order; stop skips what is queued and stops playback', async () => {
    const calls: Array<[string, number[] | null, string | undefined]> = [];
    let answer!: (queued: number) => void;
    let now = 100;
    const out = new DesktopOutput(() => now, async (cmd, body, options) => {
      calls.push([cmd, body instanceof ArrayBuffer ? [...new Float32Array(body)] : null, options?.headers?.['x-sample-rate']]);
      if (cmd === 'plugin:talk-audio|play') return new Promise<number>((r) => (answer = r));
      return null;
    });
    out.play(buffer([0.25, -0.5], 24000));
    out.play(buffer([1], 24000));
    expect(out.playing()).toBe(true);
    await flush();
    expect(calls).toEqual([['plugin:talk-audio|play', [0.25, -0.5], '24000']]);
    answer(0.5);
    await flush();
    expect(calls.map((c) => c[1])).toEqual([[0.25, -0.5], [1]]);
    now = 100.4;
    answer(0);
    await flush();
    expect(out.playing()).toBe(false);
    out.play(buffer([0.1], 48000));
    out.stop();
    await flush();
    expect(calls.map((c) => c[0]).slice(2)).toEqual(['plugin:talk-audio|stop_playback']);
    expect(out.playing()).toBe(false);
  });

  it('a suspended context that will not resume fails the stream with its state', async () => {
    const ctx = { state: 'suspended', currentTime: 0, resume: async () => {}, createBuffer: vi.fn(), decodeAudioData: vi.fn() };
    const player = new Player(() => ctx as never, () => ({ play() {}, playing: () => false, stop() {} }));
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await player.speak((async function* () { yield new ArrayBuffer(2); })());
    expect(String(errors.mock.calls[0]?.[1])).toContain('Audio context is suspended, refusing to schedule playback');
    errors.mockRestore();
  });
});

describe('the start-up audio unlock', () => {
  const gestures = async (target: EventTarget, types: string[]) => {
    for (const type of types) {
      target.dispatchEvent(new Event(type));
      await new Promise((r) => setTimeout(r, 0));
    }
  };

  it.each([
    ['one pointer-down that unlocks', [true], ['pointerdown', 'click', 'pointerdown'], 1],
    ['one click that unlocks', [true], ['click', 'click'], 1],
    ['a failed unlock leaves the listeners for the next gesture', [false, true], ['pointerdown', 'click', 'click'], 2],
  ])('%s', async (_name, answers, types, calls) => {
    const target = new EventTarget();
    const added = vi.spyOn(target, 'addEventListener');
    const queue = [...answers];
    const unlock = vi.fn(async () => queue.shift() ?? true);
    installAudioUnlock(target, unlock);
    // Capture phase, so that no view's handler can stop the gesture before it unlocks.
    expect(added.mock.calls.map(([type, , capture]) => [type, capture])).toEqual([['pointerdown', true], ['click', true]]);
    await gestures(target, types);
    expect(unlock).toHaveBeenCalledTimes(calls);
  });

  it('an unlock that throws is logged and the next gesture tries again', async () => {
    const target = new EventTarget();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const unlock = vi.fn().mockRejectedValueOnce(new Error('no device')).mockResolvedValue(true);
    installAudioUnlock(target, unlock);
    await gestures(target, ['click', 'click', 'click']);
    expect(unlock).toHaveBeenCalledTimes(2);
    expect(String(errors.mock.calls[0]?.[1])).toContain('no device');
    errors.mockRestore();
  });
});

describe('transcription socket and reference recordings', () => {
  const servers: WebSocketServer[] = [];
  afterEach(() => {
    for (const s of servers.splice(0)) s.close();
    clearVoiceReferences();
  });

  it('waits for ready, sends audio frames in order, then commit, and resolves with the final text', async () => {
    const server = new WebSocketServer({ port: 0 });
    servers.push(server);
    const got: string[] = [];
    const queries: string[] = [];
    server.on('connection', (ws, request) => {
      queries.push(request.url ?? '');
      ws.send(JSON.stringify({ event: 'ready' }));
      ws.on('message', (data, binary) => {
        got.push(binary ? `bytes:${data.toString()}` : data.toString());
        if (!binary && JSON.parse(data.toString()).event === 'commit') {
          ws.send(JSON.stringify({ type: 'transcript.delta', delta: 'hel' }));
          ws.send(JSON.stringify({ type: 'transcript.final', text: 'hello' }));
        }
      });
    });
    const deltas: string[] = [];
    const port = (server.address() as { port: number }).port;
    const session = await openTranscription(`ws://127.0.0.1:${port}/voice/transcribe?token=t`, { language: 'en', onDelta: (d) => void deltas.push(d) },
      WebSocket as never);
    session.send(new TextEncoder().encode('a').buffer);
    session.send(new TextEncoder().encode('b').buffer);
    expect(await session.commit()).toBe('hello');
    expect(got).toEqual(['bytes:a', 'bytes:b', '{"event":"commit"}']);
    expect(deltas).toEqual(['hel']);
    expect(queries[0]).toBe('/voice/transcribe?token=t&language=en');
  });

  it('an error before ready rejects the open; a close after it reports the failure', async () => {
    const server = new WebSocketServer({ port: 0 });
    servers.push(server);
    let n = 0;
    server.on('connection', (ws) => {
      if (n++ === 0) ws.send(JSON.stringify({ type: 'error', code: 'busy', detail: 'no capacity' }));
      else {
        ws.send(JSON.stringify({ type: 'ready' }));
        setTimeout(() => ws.close(), 20);
      }
    });
    const url = `ws://127.0.0.1:${(server.address() as { port: number }).port}/voice/transcribe`;
    await expect(openTranscription(url, {}, WebSocket as never)).rejects.toThrow('no capacity');
    const failure = await new Promise<Error>((resolve) => void openTranscription(url, { onFailure: resolve }, WebSocket as never));
    expect(failure.message).toBe('Dictation lost its session before it could transcribe.');
  });

  it('abandoning a speech request sends its cancel; chunks carry the stream metadata', async () => {
    const server = new WebSocketServer({ port: 0 });
    servers.push(server);
    const frames: Array<Record<string, unknown>> = [];
    server.on('connection', (ws) => ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      frames.push(m);
      if (m.type === 'speak' && m.text === 'first') {
        ws.send(JSON.stringify({ type: 'start', request_id: m.request_id, format: 'pcm', sample_rate: 16000, channels: 1, sample_format: 's16le', bytes_per_sample: 2, stream_mode: 'incremental_pcm' }));
        ws.send(JSON.stringify({ type: 'audio', request_id: m.request_id, seq: 0, bytes: 2, total: null, final: false }));
        ws.send(Buffer.from([0, 64]));
      }
      if (m.type === 'cancel') ws.send(JSON.stringify({ type: 'error', request_id: m.request_id, code: 'cancelled', detail: 'cancelled' }));
    }));
    const client = new SpeechClient(`ws://127.0.0.1:${(server.address() as { port: number }).port}/voice`, WebSocket as never);
    const rates: number[] = [];
    const speaking = client.speak('first', 'UkVG', (_, meta) => void rates.push(meta.sample_rate));
    for (let i = 0; i < 200 && !rates.length; i++) await new Promise((r) => setTimeout(r, 5));
    client.cancel();
    await expect(speaking).rejects.toThrow('cancelled');
    client.close();
    expect(rates).toEqual([16000]);
    expect(frames.map((f) => f.type)).toEqual(['speak', 'cancel']);
    expect(frames[1].request_id).toBe(frames[0].request_id);
  });

  it('reference recordings are fetched once per URL as base64; a failed fetch is not kept', async () => {
    const fetcher = vi.fn(async (url: string) => (url.endsWith('bad') && fetcher.mock.calls.length < 3
      ? new Response('no', { status: 503 }) : new Response(new Uint8Array([1, 2, 3]))));
    expect(await voiceReference('https://x/a', fetcher as never)).toBe('AQID');
    expect(await voiceReference('https://x/a', fetcher as never)).toBe('AQID');
    await expect(voiceReference('https://x/bad', fetcher as never)).rejects.toThrow('voice reference fetch failed (503)');
    await flush();
    expect(await voiceReference('https://x/bad', fetcher as never)).toBe('AQID');
    expect(fetcher).toHaveBeenCalledTimes(3);
    // Eight are kept: a ninth URL drops the oldest; an upload or removal drops them all.
    for (let i = 0; i < 7; i++) await voiceReference(`https://x/${i}`, fetcher as never);
    await voiceReference('https://x/bad', fetcher as never);
    expect(fetcher).toHaveBeenCalledTimes(10);
    await voiceReference('https://x/a', fetcher as never);
    expect(fetcher).toHaveBeenCalledTimes(11);
    clearVoiceReferences();
    await voiceReference('https://x/bad', fetcher as never);
    expect(fetcher).toHaveBeenCalledTimes(12);
  });
});
