// A copy button: an icon with a tooltip; its name (kept in its content, so that it never reads as
// the label of a field) stays the same and a status line says "Copied".
import { useEffect, useState } from 'react';
import { IconButton, Tooltip } from '@radix-ui/themes';
import { Check, Copy } from 'lucide-react';
import { copyText } from './copy';

export function CopyButton({ text, label, size = '1' }: { text: string | (() => string); label: string; size?: '1' | '2' }) {
  const [state, setState] = useState<'idle' | 'copied' | 'failed'>('idle');
  useEffect(() => {
    if (state === 'idle') return;
    const t = setTimeout(() => setState('idle'), 1600);
    return () => clearTimeout(t);
  }, [state]);
  return (
    <>
      <Tooltip content={state === 'copied' ? 'Copied' : state === 'failed' ? 'Copy failed' : label}>
        <IconButton type="button" size={size} variant="ghost" color="gray" data-copied={state === 'copied' ? '1' : undefined}
          onClick={() => void copyText(typeof text === 'function' ? text() : text).then(() => setState('copied'), () => setState('failed'))}>
          {state === 'copied' ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
          <span className="visually-hidden">{label}</span>
        </IconButton>
      </Tooltip>
      <span className="visually-hidden" role="status">{state === 'copied' ? 'Copied' : state === 'failed' ? 'Copy failed' : ''}</span>
    </>
  );
}
