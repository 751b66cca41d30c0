// Voice rules: turn detection, the transcript filter, dictated text insertion, dictation issues,
// the desktop microphone schedule, speech text and the streaming sentence splitter.
import { describe, expect, it } from 'vitest';
import { dictationIssue, insertDictation, recorderType, rejectTranscript, scheduleChunk, TurnDetector } from '../../src/voice/turns';
import { speechText } from '../../src/voice/speech_text';
import { SentenceSplitter } from '../../src/voice/sentences';

/** Feeds levels 50 ms apart; returns the results that are not null with their times. */
function run(levels: number[], startFrames = 2) {
  const d = new TurnDetector();
  const out: string[] = [];
  levels.forEach((l, i) => {
    const r = d.push(l, i * 50, startFrames);
    if (r) out.push(`${r}@${i * 50}`);
  });
  return out;
}
const frames = (level: number, ms: number) => Array(Math.round(ms / 50)).fill(level);

describe('turn detection', () => {
  it.each([
    ['a cough is noise', [...frames(0.018, 100), ...frames(0, 2000)], ['speech-start@50', 'noise@1600']],
    ['a 500 ms span needs 1.5 s of quiet', [...frames(0.1, 550), ...frames(0, 2000)], ['speech-start@50', 'end-of-turn@2050']],
    ['a 2 s span needs 1.1 s', [...frames(0.1, 2050), ...frames(0, 2000)], ['speech-start@50', 'end-of-turn@3150']],
    ['one loud frame starts nothing', [0.1, 0, 0.1, 0], []],
  ])('%s', (_n, levels, results) => expect(run(levels)).toEqual(results));

  it('while reply audio plays, speech needs 6 loud frames', () => {
    expect(run(frames(0.1, 250), 6)).toEqual([]);
    expect(run(frames(0.1, 300), 6)).toEqual(['speech-start@250']);
  });
});

describe('transcripts and dictation', () => {
  it.each([
    ['Thanks for watching!', 'known speech-to-text hallucination'],
    ['Subtitles by the Amara.org community', 'known speech-to-text hallucination'],
    ['  ...  ', 'empty'],
    ['a', 'too short'],
    ['ok', null],
    ['7', null],
    ['Thanks for watching the demo', null],
  ])('%j', (text, reason) => expect(rejectTranscript(text)).toBe(reason));

  it.each([
    ['hello', 5, 5, 'world', 'hello world', 11],
    ['', 0, 0, ' hi ', 'hi', 2],
    ['ab', 1, 1, 'X', 'a X b', 3],
    ['say  now', 4, 4, 'it', 'say it now', 6],
    ['replace THIS please', 8, 12, 'that', 'replace that please', 12],
  ])('insert into %j', (draft, start, end, text, out, caret) => expect(insertDictation(draft, start, end, text)).toEqual({ draft: out, caret }));

  it('issues and recorder formats', () => {
    expect(dictationIssue(Object.assign(new Error('denied'), { name: 'NotAllowedError' }), 'mic')?.title).toBe('Microphone access is off');
    const ws = dictationIssue(new Error(''), 'ws-open')!;
    expect([ws.title, ws.detail, ws.action]).toEqual(["Voice dictation couldn't connect", "Quellan couldn't open the voice transcription socket. No further detail was reported.", 'Retry']);
    expect(dictationIssue(new Error('x'), 'recorder')?.id).toBe('dictation:recorder');
    expect(dictationIssue(new Error('x'), 'other')).toBeNull();
    expect(recorderType((t) => t === 'audio/webm')).toEqual({ type: 'audio/webm' });
    expect(recorderType(() => false)).toEqual({ error: 'This webview has no supported audio recorder format.' });
  });

  it.each([
    [1.0, 1.2, 0.02, { start: 1.25, next: 1.27 }],
    [1.1, 1.0, 0.02, { start: 1.1, next: 1.12 }],
    [1.3, 1.0, 0.02, { start: null, next: 1.3 }],
  ])('desktop chunk scheduled at %d, now %d', (schedule, now, duration, out) => {
    const r = scheduleChunk(schedule, now, duration);
    expect([r.start === null ? null : +r.start.toFixed(3), +r.next.toFixed(3)]).toEqual([out.start, out.next]);
  });
});

describe('speech text', () => {
  it.each([
    ['', ''],
    ['# Title ##\n- **Bold** and _it_ here', 'Title Bold and it here'],
    ['See [the docs](https://x.example/a) or https://y.example now.', 'See the docs or now.'],
    ['Run `make` then:\n```\nrm -rf /\n```\nDone…', 'Run make then: Done.'],
    ['Wait — what?? "Really" (yes)', 'Wait, what? Really yes'],
    ['Edit src/app/main.ts and a/b/c please', 'Edit and please'],
    ['Great 🎉👍🏽 work!!!', 'Great work!'],
    ['- [x] done\n1. first', 'done first'],
    ["It’s 'quoted'", "It's quoted"],
    ['one two three four, five', 'one two three four'],
    ['```inline code``` Second sentence.', 'Second sentence.'],
  ])('%j', (input, out) => expect(speechText(input, input.startsWith('one') ? 4 : Infinity)).toBe(out));
});

describe('sentence splitting', () => {
  const stream = (text: string, step = 7) => {
    const s = new SentenceSplitter();
    const out: string[] = [];
    for (let i = step; i < text.length + step; i += step) out.push(...s.update(text.slice(0, i)));
    out.push(...s.flush());
    return out;
  };
  it.each([
    ['First one. Second one! Third?', ['First one.', 'Second one!', 'Third?']],
    ['She said "stop." Then left.', ['She said "stop."', 'Then left.']],
    ['Use `a. b` here. Next.', ['Use `a. b` here.', 'Next.']],
    ['One.\n```js\nx. y. z.\n```\nTwo.', ['One.', 'Two.']],
    ['Say hi. ```code. more``` Bye.', ['Say hi.', '```code. more``` Bye.']],
    ['## Heading\n- item one. item two', ['Heading', 'item one.', 'item two']],
    ['[ref]: https://x.example/\nText v1.2 ok.', ['Text v1.2 ok.']],
    ['See [a. b](u) now. 你好。再见！', ['See [a. b](u) now.', '你好。再见！']],
  ])('%j', (text, sentences) => expect(stream(text)).toEqual(sentences));

  it('a long sentence is cut at the last space after character 80', () => {
    const words = Array.from({ length: 80 }, (_, i) => `word${i}`).join(' ');
    const out = stream(`${words}.`);
    expect(out.length).toBeGreaterThan(1);
    expect(out.every((s) => s.length <= 321)).toBe(true);
    expect(out.join(' ')).toBe(`${words}.`);
  });

  it('a rewrite keeping the prefix continues; another text restarts', () => {
    const s = new SentenceSplitter();
    expect(s.update('Hello there. Gen')).toEqual(['Hello there.']);
    expect(s.update('Hello there. General Kenobi. ')).toEqual(['General Kenobi.']);
    expect(s.update('Goodbye now. ')).toEqual(['Goodbye now.']);
    // Same length, one character changed inside what was consumed: a restart.
    expect(s.update('Goodbye how. ')).toEqual(['Goodbye how.']);
  });

  it('a long reply: rewrites that keep the prefix continue, one that changes an early character restarts', () => {
    const sentence = (n: number) => `Sentence number ${n} is here. `;
    let text = '';
    for (let n = 0; text.length < 150_000; n++) text += sentence(n);
    const s = new SentenceSplitter();
    const spoken = [...s.push(text.slice(0, 100_000)), ...s.rewrite(text.slice(0, 120_000)), ...s.rewrite(text), ...s.flush()];
    expect(spoken).toEqual(text.trim().split(/(?<=\.) /));
    const changed = `X${text.slice(1)}`;
    const again = new SentenceSplitter();
    again.push(text);
    expect(again.rewrite(changed)[0]).toBe(`X${sentence(0).slice(1).trim()}`);
  });
});
