// Read-aloud: at most five synthesis requests open at once, streams handed over in sentence
// order while still streaming, budgets, and barge-in cancelling open requests with a replay.
import { describe, expect, it } from 'vitest';
import { Speaker, type SpeechJob } from '../../src/voice/speaker';
import { speakerReadAloud } from '../../src/voice/read_aloud';

function harness() {
  const open: Array<{ text: string; push(b: number): void; end(): void; cancelled: boolean }> = [];
  const requested: string[] = [];
  const played: string[] = [];
  const events: string[] = [];
  let audible = false;
  const speaker = new Speaker({
    synthesize(text): SpeechJob {
      requested.push(text);
      events.push(`request:${text}`);
      const chunks: ArrayBuffer[] = [];
      let wake: (() => void) | null = null;
      let done = false;
      const job = {
        text, cancelled: false,
        push(b: number) { chunks.push(new Uint8Array([b]).buffer); wake?.(); },
        end() { done = true; wake?.(); },
      };
      open.push(job);
      return {
        chunks: (async function* () {
          for (;;) {
            if (chunks.length) yield chunks.shift()!;
            else if (done) return;
            else await new Promise<void>((r) => (wake = r));
          }
        })(),
        cancel() { job.cancelled = true; job.end(); },
      };
    },
    enqueue(stream) {
      void (async () => {
        for await (const c of stream) {
          played.push(`${new Uint8Array(c)[0]}`);
          events.push(`play:${new Uint8Array(c)[0]}`);
        }
      })();
    },
    stopPlayback() { events.push('stop-playback'); },
    audible: () => audible,
  });
  return { speaker, open, requested, played, events, setAudible: (a: boolean) => (audible = a) };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe('read-aloud', () => {
  it('five requests at once; the first sentence plays before the sixth is requested', async () => {
    const h = harness();
    h.speaker.start(true, false);
    const text = Array.from({ length: 7 }, (_, i) => `Sentence number ${i}.`).join(' ') + ' ';
    h.speaker.push(text);
    expect(h.requested.length).toBe(5);
    h.open[0].push(0);
    await tick();
    expect(h.played).toEqual(['0']);
    // A later sentence finishing first waits for its turn.
    h.open[2].push(2);
    h.open[2].end();
    await tick();
    expect(h.played).toEqual(['0']);
    expect(h.requested.length).toBe(6);
    h.open[0].end();
    h.open[1].push(1);
    h.open[1].end();
    await tick();
    await tick();
    expect(h.played).toEqual(['0', '1', '2']);
    expect(h.events.indexOf('play:0')).toBeLessThan(h.events.indexOf('request:Sentence number 5.'));
  });

  it('is silent unless on; cleans Markdown; stops at the word budget', () => {
    const h = harness();
    h.speaker.start(false, false);
    h.speaker.push('Hello there. ');
    expect(h.requested).toEqual([]);
    h.speaker.start(true, false);
    h.speaker.push('**Bold** move. ```x``` ');
    h.speaker.finish();
    expect(h.requested).toEqual(['Bold move.']);
    const long = harness();
    long.speaker.start(true, false);
    long.speaker.push(`${Array(600).fill('word').join(' ')}. Next one. `);
    long.speaker.finish();
    expect(long.requested.join(' ').split(' ').length).toBeLessThanOrEqual(500);
  });

  it('barge-in cancels every open request and can replay the heard reply', async () => {
    const h = harness();
    h.speaker.start(true, true);
    h.speaker.push('One. Two. Three. ');
    h.speaker.finish();
    expect(h.speaker.state).toBe('draining');
    const replay = h.speaker.interrupt();
    expect(h.open.every((j) => j.cancelled)).toBe(true);
    expect(h.events).toContain('stop-playback');
    expect(replay).not.toBeNull();
    replay!();
    expect(h.requested.slice(3)).toEqual(['One.', 'Two.', 'Three.']);
    const quiet = harness();
    quiet.speaker.start(true, false);
    expect(quiet.speaker.interrupt()).toBeNull();
  });

  it("is the conversation's read-aloud: turns stream into requests, a replay resolves once synthesised or stopped", async () => {
    const h = harness();
    const voice = speakerReadAloud(h.speaker);
    voice.beginTurn();
    expect(voice.chunk('First one. Sec')).toBe(true);
    expect(h.requested).toEqual(['First one.']);
    voice.finishTurn();
    expect(h.requested).toEqual(['First one.', 'Sec']);
    let done = false;
    const replay = voice.speak('Again. ').then(() => (done = true));
    expect(h.open.slice(0, 2).every((j) => j.cancelled)).toBe(true);
    expect(h.requested.at(-1)).toBe('Again.');
    await tick();
    expect(done).toBe(false);
    h.open.at(-1)!.end();
    await replay;
    expect(h.speaker.state).toBe('idle');
    let stopped = false;
    const cut = voice.speak('Never heard. ').then(() => (stopped = true));
    voice.stop();
    await cut;
    expect(stopped).toBe(true);
    voice.beginTurn();
    voice.stop();
    expect(voice.chunk('Late. ')).toBe(false);
  });
});
