// The per-agent voice-replies switch (`desktop-ng-voice-replies:` + agent id, `1`/`0`) and the
// agent's reference recording, fetched once per URL (at most 8 kept) as base64.
export const voiceRepliesKey = (agentId: string) => `desktop-ng-voice-replies:${agentId}`;
export const VOICE_REPLIES_CHANGED = 'desktop-ng-voice-replies-changed';

const read = (key: string) => (typeof localStorage === 'undefined' ? null : localStorage.getItem(key));

export function voiceRepliesValue(agentId: string): string | null {
  return read(voiceRepliesKey(agentId));
}

/** Sets (or with null removes) the stored value and tells the page. */
export function setVoiceReplies(agentId: string, value: '1' | '0' | null) {
  if (typeof localStorage !== 'undefined') {
    if (value === null) localStorage.removeItem(voiceRepliesKey(agentId));
    else localStorage.setItem(voiceRepliesKey(agentId), value);
  }
  if (typeof window !== 'undefined') window.dispatchEvent(new CustomEvent(VOICE_REPLIES_CHANGED, { detail: { agentId } }));
}

/** Read-aloud is on for an agent with a voice reference whose switch reads `1`. */
export function readAloudOn(agent: { id: string; avatar_audio_url?: string | null }): boolean {
  return Boolean(agent.avatar_audio_url) && voiceRepliesValue(agent.id) === '1';
}

export const REFERENCE_CACHE = 8;
const references = new Map<string, Promise<string>>();

function base64(bytes: ArrayBuffer): string {
  const view = new Uint8Array(bytes);
  let text = '';
  for (let i = 0; i < view.length; i += 0x8000) text += String.fromCharCode(...view.subarray(i, i + 0x8000));
  return btoa(text);
}

/** The reference recording as base64; a failed fetch is not kept. */
export function voiceReference(url: string, fetcher: typeof fetch = fetch): Promise<string> {
  const held = references.get(url);
  if (held) return held;
  const loading = fetcher(url).then(async (response) => {
    if (!response.ok) throw new Error(`voice reference fetch failed (${response.status})`);
    return base64(await response.arrayBuffer());
  });
  loading.catch(() => references.get(url) === loading && references.delete(url));
  if (references.size >= REFERENCE_CACHE) references.delete(references.keys().next().value!);
  references.set(url, loading);
  return loading;
}

/** Uploading or deleting a voice makes the kept recordings stale. */
export function clearVoiceReferences() {
  references.clear();
}
