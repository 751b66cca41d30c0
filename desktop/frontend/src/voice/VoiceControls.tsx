// The composer's voice buttons: dictation (the final text inserted at the caret, interim text
// shown below) and talk mode (transcripts sent as voice messages, a barge-in stopping the agent's
// turn, "Didn't catch that" for a dropped turn), with the dictation issues and their Retry.
import { Button, IconButton, Spinner } from '@radix-ui/themes';
import { AudioLines, Mic, Square, X } from 'lucide-react';
import { useEffect, useReducer, useRef, useState, type RefObject } from 'react';
import type { Credentials } from '../api/credentials';
import { recorderType } from './turns';
import { followDictation } from './dictation';
import { voiceRuntime, type VoiceAgent, type VoiceRuntime } from './runtime';
import { setVoiceReplies, voiceRepliesValue } from './voice_replies';

export const DROPPED_TEXT = "Didn't catch that";
export const DROPPED_MS = 2400;

export const DICTATION_TITLES = {
  idle: 'Dictate a message',
  starting: 'Starting microphone… (click to cancel)',
  recording: 'Stop and transcribe (Esc to discard)',
  transcribing: 'Transcribing… (Esc to discard)',
} as const;

/** Titles of the talk button: on, or off for an agent with or without a voice. */
export function talkTitle(on: boolean, hasVoice: boolean): string {
  if (on) return 'Talk mode on: speak freely, pause to send (click to stop)';
  return hasVoice ? 'Talk mode (hands-free voice chat)' : 'Talk mode (this agent has no voice, so replies stay text)';
}

/** Whether this page can record: a microphone and a supported recorder format. */
export function canDictate(): boolean {
  if (typeof navigator === 'undefined' || !navigator.mediaDevices?.getUserMedia || typeof MediaRecorder === 'undefined') return false;
  return 'type' in recorderType((t) => MediaRecorder.isTypeSupported(t));
}

let composers = 0;

export function VoiceControls({ agent, credentials, input, setDraft, onVoiceMessage, onBargeIn }: {
  agent: VoiceAgent; credentials: Credentials; input: RefObject<HTMLTextAreaElement | null>;
  setDraft(text: string): void; onVoiceMessage(text: string): void; onBargeIn(): void;
}) {
  const runtime = voiceRuntime(credentials);
  const [, render] = useReducer((n: number) => n + 1, 0);
  const id = useRef(`composer-${++composers}`).current;
  const [interim, setInterim] = useState('');
  const [dropped, setDropped] = useState(false);
  const callbacks = useRef({ setDraft, onVoiceMessage, onBargeIn });
  callbacks.current = { setDraft, onVoiceMessage, onBargeIn };
  const { dictation, talk } = runtime;
  const hasVoice = Boolean(agent.avatar_audio_url);

  useEffect(() => {
    let droppedTimer: ReturnType<typeof setTimeout> | null = null;
    // The voice-replies value before talk mode turned it on, restored when talk mode goes off.
    let previous: { value: string | null } | null = null;
    const offs = [
      ...followDictation(dictation, id, input, { render, setInterim, setDraft: (draft) => callbacks.current.setDraft(draft) }),
      talk.onState(() => {
        if (talk.stateFor(id) === 'off' && previous) {
          setVoiceReplies(agent.id, previous.value === '1' || previous.value === '0' ? previous.value : null);
          previous = null;
        }
        render();
      }),
      talk.onTranscript((text) => talk.owner === id && callbacks.current.onVoiceMessage(text)),
      talk.onBargeIn(() => talk.owner === id && callbacks.current.onBargeIn()),
      talk.onDropped(() => {
        if (talk.owner !== id) return;
        setDropped(true);
        if (droppedTimer) clearTimeout(droppedTimer);
        droppedTimer = setTimeout(() => setDropped(false), DROPPED_MS);
      }),
      runtime.onIssues(render),
    ];
    const startTalk = () => {
      if (hasVoice && !previous) {
        previous = { value: voiceRepliesValue(agent.id) };
        setVoiceReplies(agent.id, '1');
        void runtime.player.unlock();
      }
    };
    talkStarters.set(id, startTalk);
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key === 'Escape' && dictation.state !== 'idle' && dictation.owner === id) dictation.cancel();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      for (const off of offs) off();
      talkStarters.delete(id);
      window.removeEventListener('keydown', onKey);
      if (droppedTimer) clearTimeout(droppedTimer);
      // Leaving the view: this composer's dictation is cancelled and its talk mode turned off.
      if (dictation.owner === id) dictation.cancel();
      talk.stop(id);
      if (previous) setVoiceReplies(agent.id, previous.value === '1' || previous.value === '0' ? previous.value : null);
    };
  }, [runtime, dictation, talk, id, agent.id, hasVoice, input]);

  const talkState = talk.stateFor(id);
  const dictationState = dictation.owner === id ? dictation.state : 'idle';
  const busyElsewhere = dictation.state !== 'idle' && dictation.owner !== id;
  return (
    <>
      <DictationIssues runtime={runtime} owner={id} />
      {dropped && <p className="hint" data-testid="voice-dropped">{DROPPED_TEXT}</p>}
      {interim && <p className="hint" data-testid="voice-interim">{interim}</p>}
      {canDictate() && (
        <IconButton type="button" size="2" variant={dictationState === 'recording' ? 'solid' : 'ghost'} color={dictationState === 'recording' ? 'red' : 'gray'}
          aria-label="Dictate" title={DICTATION_TITLES[dictationState]} data-state={dictationState}
          disabled={busyElsewhere || talkState !== 'off'} onClick={() => dictation.toggle({ owner: id })}>
          {dictationState === 'idle' ? <Mic size={18} aria-hidden="true" /> : dictationState === 'recording' ? <Square size={14} fill="currentColor" aria-hidden="true" /> : <Spinner size="2" />}
        </IconButton>
      )}
      {canDictate() && (
        <IconButton type="button" size="2" variant={talkState !== 'off' ? 'soft' : 'ghost'} color={talkState !== 'off' ? undefined : 'gray'}
          aria-label="Talk mode" title={talkTitle(talkState === 'on', hasVoice)} data-state={talkState}
          aria-pressed={talkState !== 'off'} onClick={() => {
            if (talkState === 'off') talkStarters.get(id)?.();
            talk.toggle(id);
          }}><AudioLines size={18} aria-hidden="true" /></IconButton>
      )}
    </>
  );
}

const talkStarters = new Map<string, () => void>();

/** The voice issues with their Retry (dictation again for `owner`) and dismiss buttons. */
export function DictationIssues({ runtime, owner }: { runtime: VoiceRuntime; owner: string }) {
  const { dictation } = runtime;
  return (
    <>
      {[...runtime.issues.values()].map((issue) => (
        <div className="banner" role="alert" key={issue.id} data-issue-id={issue.id}>
          <strong>{issue.title}</strong> {issue.detail} {issue.hint && <span className="hint">{issue.hint}</span>}
          {issue.action?.kind === 'retry' && (
            <Button size="1" variant="soft" onClick={() => {
              runtime.dismissIssue(issue.id);
              if (dictation.state === 'idle') dictation.toggle({ owner });
            }}>{issue.action.label}</Button>
          )}
          <IconButton size="1" variant="ghost" color="gray" aria-label="Dismiss" onClick={() => runtime.dismissIssue(issue.id)}><X size={14} aria-hidden="true" /></IconButton>
        </div>
      ))}
    </>
  );
}
