// The per-agent "Voice replies" switch, for the agent's settings: on unlocks playback, off stops it.
import { useEffect, useReducer } from 'react';
import { Flex, Switch, Text } from '@radix-ui/themes';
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
    return <Text as="p" size="2" className="setting"><Text weight="medium">Voice replies</Text> <Text color="gray">{NO_VOICE_HINT}</Text></Text>;
  }
  const on = voiceRepliesValue(agent.id) === '1';
  return (
    <Text as="label" size="2" className="setting">
      <Flex gap="2" align="start">
        <Switch mt="1" aria-label="Voice replies" checked={on} onCheckedChange={(next) => switchVoiceReplies(agent.id, next)} />
        <span>Voice replies <Text as="span" color="gray" size="1">{VOICE_REPLIES_HINT}</Text></span>
      </Flex>
    </Text>
  );
}
