// The per-agent "Voice replies" switch, for the agent's settings: on unlocks playback, off stops it.
import { useEffect, useReducer } from 'react';
import { currentVoiceRuntime, type VoiceRuntime } from './runtime';
import { setVoiceReplies, VOICE_REPLIES_CHANGED, voiceRepliesValue } from './voice_replies';

export const VOICE_REPLIES_HINT = 'Agent replies read aloud — applies immediately.';
export const NO_VOICE_HINT = 'Upload audio to have your agent speak';

/** Turns an agent's voice replies on (unlocking playback) or off (stopping what plays). */
export function switchVoiceReplies(agentId: string, on: boolean,
  runtime: Pick<VoiceRuntime, 'player' | 'speaker'> | null = currentVoiceRuntime()) {
  setVoiceReplies(agentId, on ? '1' : '0');
  if (on) void runtime?.player.unlock();
  else runtime?.speaker.stop();
}

export function VoiceRepliesSwitch({ agent }: { agent: { id: string; avatar_audio_url?: string | null } }) {
  const [, render] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const changed = (ev: Event) => ((ev as CustomEvent).detail?.agentId === agent.id ? render() : undefined);
    window.addEventListener(VOICE_REPLIES_CHANGED, changed);
    return () => window.removeEventListener(VOICE_REPLIES_CHANGED, changed);
  }, [agent.id]);
  if (!agent.avatar_audio_url) {
    return <div className="setting"><strong>Voice replies</strong> <span className="hint">{NO_VOICE_HINT}</span></div>;
  }
  const on = voiceRepliesValue(agent.id) === '1';
  return (
    <label className="setting">
      <input type="checkbox" checked={on} onChange={(ev) => {
        switchVoiceReplies(agent.id, ev.target.checked);
      }} />
      Voice replies <span className="hint">{VOICE_REPLIES_HINT}</span>
    </label>
  );
}
