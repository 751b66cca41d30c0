// The searches inside an open conversation: bringing a search hit into view (with retry and
// cancel) and the find bar (Cmd/Ctrl+F) that steps through this session's transcript hits.
import { ArrowDown, ArrowUp, X } from 'lucide-react';
import { Button, Flex, IconButton, Text, TextField, Tooltip } from '@radix-ui/themes';
import type { ReactNode } from 'react';
import './search.css';
import { useEffect, useMemo, useRef, useState } from 'react';
import type { BackendClient } from '../api/client';
import { transcriptSearch } from './api';
import { FIND_TEXT, FindMachine, findStatus } from './find';
import { NAV_TEXT, navigate, navigationText, type Navigable, type Navigation } from './navigate';

export interface Jump { seq: number | null; query: string; nonce: number }

function scrollToMessage(id: string): boolean {
  const el = document.querySelector<HTMLElement>(`[data-message-id="${CSS.escape(id)}"]`);
  if (!el) return false;
  document.querySelectorAll('[data-search-hit]').forEach((other) => other.removeAttribute('data-search-hit'));
  el.scrollIntoView({ block: 'center' });
  el.setAttribute('data-search-hit', '1');
  return true;
}

/** Runs a navigation for `seq` and shows its progress; "Cancel" drops the outcome. */
export function useNavigation(target: Navigable | null) {
  const [nav, setNav] = useState<{ state: Navigation; seq: number | null } | null>(null);
  const run = useRef(0);
  // The row may paint after the answer: every render tries until it is on screen.
  const scroll = useRef<string | null>(null);
  useEffect(() => {
    if (scroll.current && scrollToMessage(scroll.current)) scroll.current = null;
  });
  const go = (seq: number | null) => {
    if (!target) return;
    const id = ++run.current;
    setNav({ state: { status: 'loading' }, seq });
    void navigate(target, seq).then((state) => {
      if (id !== run.current) return;
      setNav({ state, seq });
      if (state.status === 'found') scroll.current = state.messageId;
    });
  };
  const cancel = () => {
    run.current++;
    scroll.current = null;
    setNav(null);
  };
  return { nav, go, cancel };
}

export function NavigationNotice({ nav, onRetry, onCancel }: {
  nav: { state: Navigation; seq: number | null } | null; onRetry: () => void; onCancel: () => void;
}) {
  const text = nav ? navigationText(nav.state) : null;
  if (!nav || !text) return null;
  return (
    <Flex align="center" gap="2" wrap="wrap" my="2" role="status" data-testid="history-navigation" data-status={nav.state.status}>
      <Text size="2" color={nav.state.status === 'failed' ? 'red' : 'gray'}>{text}</Text>
      {(nav.state.status === 'failed' || nav.state.status === 'changed') && <Button size="1" variant="soft" onClick={onRetry}>{NAV_TEXT.retry}</Button>}
      {nav.state.status !== 'no-location' && <Button size="1" variant="soft" color="gray" onClick={onCancel}>{NAV_TEXT.cancel}</Button>}
    </Flex>
  );
}

/** A transcript hit opened from the content search, then the find bar holding it as its only match. */
export function ConversationSearch({ client, controller, sessionId, jump }: {
  client: BackendClient; controller: Navigable | null; sessionId: string | null; jump: Jump | null;
}) {
  const { nav, go, cancel } = useNavigation(controller);
  const [findOpen, setFindOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [, render] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const find = useMemo(() => new FindMachine({ transcripts: (q, limit, cursor, signal, sid) => transcriptSearch(client, q, limit, cursor, signal, sid) }, sessionId ?? ''),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [client]);
  useEffect(() => {
    const off = find.subscribe(() => render((n) => n + 1));
    return () => { off(); find.close(); };
  }, [find]);
  useEffect(() => { if (sessionId) find.setSession(sessionId); }, [find, sessionId]);

  // The content search's hit: navigate once the conversation exists.
  const handled = useRef<number | null>(null);
  useEffect(() => {
    if (!jump || !controller || handled.current === jump.nonce) return;
    handled.current = jump.nonce;
    go(jump.seq);
    if (jump.seq !== null) {
      find.handOver(jump.query, jump.seq);
      setQuery(jump.query);
      setFindOpen(true);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [jump, controller]);

  // Cmd/Ctrl+F with an open session opens the bar.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.isComposing || e.altKey || e.shiftKey || !(e.metaKey || e.ctrlKey) || e.key.toLowerCase() !== 'f' || !sessionId) return;
      e.preventDefault();
      setFindOpen(true);
      requestAnimationFrame(() => input.current?.focus());
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [sessionId]);

  const step = (direction: 1 | -1) => {
    const seq = find.step(direction);
    if (seq !== null) go(seq);
  };
  return (
    <>
      <NavigationNotice nav={nav} onRetry={() => go(nav?.seq ?? null)} onCancel={cancel} />
      {findOpen && (
        <Flex className="find-bar" align="center" gap="1" wrap="wrap" my="2" role="search" aria-label={FIND_TEXT.title}>
          <TextField.Root ref={input} size="2" className="find-input" aria-label={FIND_TEXT.title} placeholder={FIND_TEXT.title} value={query}
            onChange={(e) => { setQuery(e.target.value); find.setQuery(e.target.value); }}
            onKeyDown={(e) => {
              if (e.nativeEvent.isComposing) return;
              if (e.key === 'Enter') { e.preventDefault(); step(e.shiftKey ? -1 : 1); }
              if (e.key === 'Escape') { e.preventDefault(); setFindOpen(false); }
            }} />
          <Text size="1" color="gray" className="hint" data-testid="find-status">{findStatus(find.state)}</Text>
          <FindAct label={FIND_TEXT.previous} onClick={() => step(-1)}><ArrowUp size={14} aria-hidden="true" /></FindAct>
          <FindAct label={FIND_TEXT.next} onClick={() => step(1)}><ArrowDown size={14} aria-hidden="true" /></FindAct>
          <FindAct label={FIND_TEXT.close} onClick={() => setFindOpen(false)}><X size={14} aria-hidden="true" /></FindAct>
        </Flex>
      )}
    </>
  );
}

function FindAct({ label, onClick, children }: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <Tooltip content={label}>
      <IconButton size="2" variant="ghost" color="gray" aria-label={label} onClick={onClick}>{children}</IconButton>
    </Tooltip>
  );
}
