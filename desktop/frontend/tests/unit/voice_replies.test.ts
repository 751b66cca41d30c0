// The voice-replies switch of the agent's settings: the stored key, and playback unlocked when it
// goes on and stopped when it goes off.
import { afterEach, describe, expect, it } from 'vitest';
import { switchVoiceReplies } from '../../src/voice/VoiceReplies';
import { readAloudOn } from '../../src/voice/voice_replies';

const store = new Map<string, string>();
const storage = {
  getItem: (k: string) => store.get(k) ?? null,
  setItem: (k: string, v: string) => void store.set(k, v),
  removeItem: (k: string) => void store.delete(k),
};

afterEach(() => {
  store.clear();
  delete (globalThis as { localStorage?: unknown }).localStorage;
});

describe('voice replies switch', () => {
  it.each([
    [true, '1', ['unlock']],
    [false, '0', ['stop']],
  ])('on=%s stores %s and calls %j', (on, stored, calls) => {
    (globalThis as { localStorage?: unknown }).localStorage = storage;
    const seen: string[] = [];
    const runtime = { player: { unlock: async () => void seen.push('unlock') }, speaker: { stop: () => void seen.push('stop') } };
    switchVoiceReplies('a1', on, runtime as never);
    expect(store.get('desktop-ng-voice-replies:a1')).toBe(stored);
    expect(seen).toEqual(calls);
    expect(readAloudOn({ id: 'a1', avatar_audio_url: 'https://cdn.example/v.wav' })).toBe(on);
    expect(readAloudOn({ id: 'a1', avatar_audio_url: null })).toBe(false);
  });

  it('without a voice runtime yet, only the key changes', () => {
    (globalThis as { localStorage?: unknown }).localStorage = storage;
    expect(() => switchVoiceReplies('a2', true, null)).not.toThrow();
    expect(store.get('desktop-ng-voice-replies:a2')).toBe('1');
  });
});
