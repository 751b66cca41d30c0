// Voice input for a task box outside the composer: the page's one dictation machine, the final
// text inserted at the box's caret, interim text below it, Escape and leaving the view cancelling.
// Where no composer shows them, the dictation issues are shown here with their Retry.
import { IconButton, Spinner } from '@radix-ui/themes';
import { Mic, Square } from 'lucide-react';
import { useEffect, useReducer, useRef, useState, type RefObject } from 'react';
import type { Credentials } from '../api/credentials';
import { followDictation } from './dictation';
import { voiceRuntime } from './runtime';
import { canDictate, DictationIssues, DICTATION_TITLES } from './VoiceControls';

let boxes = 0;

export function DictateButton({ credentials, input, setText, label = 'Dictate a message', showIssues = false }: {
  credentials: Credentials; input: RefObject<HTMLTextAreaElement | null>; setText(text: string): void; label?: string; showIssues?: boolean;
}) {
  const runtime = voiceRuntime(credentials);
  const { dictation, talk } = runtime;
  const [, render] = useReducer((n: number) => n + 1, 0);
  const id = useRef(`task-box-${++boxes}`).current;
  const [interim, setInterim] = useState('');
  const set = useRef(setText);
  set.current = setText;
  useEffect(() => {
    const offs = [
      ...followDictation(dictation, id, input, { render, setInterim, setDraft: (draft) => set.current(draft), focus: true }),
      talk.onState(render),
      runtime.onIssues(render),
    ];
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key === 'Escape' && dictation.state !== 'idle' && dictation.owner === id) dictation.cancel();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      for (const off of offs) off();
      window.removeEventListener('keydown', onKey);
      if (dictation.owner === id) dictation.cancel();
    };
  }, [runtime, dictation, talk, id, input]);
  if (!canDictate()) return null;
  const state = dictation.owner === id ? dictation.state : 'idle';
  // Talk mode owns the microphone while it runs, as does another box's dictation.
  const busyElsewhere = (dictation.state !== 'idle' && dictation.owner !== id) || talk.state !== 'off';
  return (
    <>
      <IconButton type="button" size="2" variant={state === 'recording' ? 'solid' : 'ghost'} color={state === 'recording' ? 'red' : 'gray'}
        aria-label={label} title={state === 'idle' ? label : DICTATION_TITLES[state]} data-state={state}
        disabled={busyElsewhere} onClick={() => dictation.toggle({ owner: id })}>
        {state === 'idle' ? <Mic size={18} aria-hidden="true" /> : state === 'recording' ? <Square size={14} fill="currentColor" aria-hidden="true" /> : <Spinner size="2" />}
      </IconButton>
      {interim && <p className="hint" data-testid="voice-interim">{interim}</p>}
      {showIssues && <DictationIssues runtime={runtime} owner={id} />}
    </>
  );
}
