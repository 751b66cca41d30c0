// One room conversation: the live transcript (day headings, added participants, messages with
// replies, attachments and reactions), a selection copied as Markdown, who is active, and the
// composer with mentions, attachments and a reply.
import { ErrorText } from '../ui/kit/ErrorText';
import { EmptyState } from '../ui/kit/states';
import { MarkdownText } from '../ui/kit/LazyMarkdown';
import { MessageLayout } from '../ui/kit/Message';
import { AgentAvatar } from '../ui/kit/AgentAvatar';
import { Badge, Button, Card, Checkbox, Flex, Heading, IconButton, Spinner, Text, TextArea, Tooltip } from '@radix-ui/themes';
import { ArrowUp, Check, Copy, CornerUpLeft, MessagesSquare, Paperclip, Reply, User, UserPlus, X } from 'lucide-react';
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { messageOf } from '../api/errors';
import { checkRoomMessage } from '../rules/rooms';
import { writeClipboard } from '../desktop/clipboard';
import { RoomHistoryStore, type RoomItem } from './history';
import { historyPage, react, roomEvents, sendRoomMessage, uploadRoomFile, type RoomSession } from './api';
import { observeRoom } from './live';
import { raise, type RoomsHooks } from './issues';
import {
  addedText, checkRoomFile, composerPlaceholder, copiedTime, copyMarkdown, createdAtText, mentionChoices, mentionQuery, mentions,
  participantEvents, reactionsView, REACTION_CHOICES, ROOM_TEXT, roomTitle, transcriptEntries, type ParticipantEvent,
} from './rules';
import './rooms.css';

/** A sender's picture: the agent's avatar (the roster's when it knows the agent), or a person's. */
function SenderAvatar({ item, roster }: { item: RoomItem; roster: AgentSummary[] }) {
  if (item.senderClass === 'agent') {
    const known = roster.find((a) => a.id === item.senderId);
    return <AgentAvatar agent={known ?? { id: item.senderId, name: item.senderName, meta: null, avatar_url: null }} size={28} />;
  }
  return <span className="avatar avatar-user" aria-hidden="true" style={{ width: 28, height: 28 }}><User size={16} /></span>;
}

export function RoomConversation({ client, session, archived, me, hooks, createdAt, roster }: {
  client: BackendClient; session: RoomSession; archived: boolean; me: string | null; hooks: RoomsHooks; createdAt: string | null; roster: AgentSummary[];
}) {
  const [, render] = useReducer((n: number) => n + 1, 0);
  const store = useMemo(() => new RoomHistoryStore({
    page: (cursor, limit, signal) => historyPage(client, session.session_id, cursor, limit, signal),
    now: () => Date.now(), ownerId: session.owner_id ?? null,
  }), [client, session.session_id, session.owner_id]);
  useEffect(() => {
    const off = store.subscribe(render);
    void store.start();
    const stopLive = observeRoom(client, session.session_id, store);
    // Room reactions of the live agent events; a null detail (the socket came back) is a reset.
    const onReaction = (ev: Event) => {
      const detail = (ev as CustomEvent).detail as { session_id?: string; message_id?: string; meta?: Record<string, unknown> | null } | null;
      if (detail === null) return store.reaction({});
      if (detail.session_id === session.session_id) store.reaction(detail);
    };
    window.addEventListener('desktop-ng-room-reaction', onReaction);
    // Actors fade when their expiry passes, without another frame.
    const fade = setInterval(render, 1_000);
    return () => {
      off();
      clearInterval(fade);
      window.removeEventListener('desktop-ng-room-reaction', onReaction);
      stopLive();
      store.stop();
    };
  }, [store, client, session.session_id]);
  const [draft, setDraft] = useState('');
  const [caret, setCaret] = useState(0);
  const [uploads, setUploads] = useState<Array<{ name: string; id: Promise<string> }>>([]);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [replyTo, setReplyTo] = useState<RoomItem | null>(null);
  const [selection, setSelection] = useState<Set<string>>(() => new Set());
  const [copied, setCopied] = useState(false);
  const [events, setEvents] = useState<ParticipantEvent[]>([]);
  // Participants added to the conversation join the transcript; the list is read again after each catch-up.
  const reading = store.snapshot().busy;
  useEffect(() => {
    if (reading) return;
    const abort = new AbortController();
    roomEvents(client, session.session_id, abort.signal).then((raw) => !abort.signal.aborted && setEvents(participantEvents(raw)), () => {});
    return () => abort.abort();
  }, [client, session.session_id, reading]);
  const input = useRef<HTMLTextAreaElement>(null);
  const attach = useRef<HTMLInputElement>(null);
  // The composer grows with its text up to a limit, then scrolls.
  useLayoutEffect(() => {
    const el = input.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight + 2, 220)}px`;
  }, [draft]);
  const agents = session.agents ?? [];
  const snap = store.snapshot();
  const query = mentionQuery(draft, caret);
  const nameOf = (kind: string, id: string) =>
    (kind === 'agent' ? agents.find((a) => a.agent_id === id)?.name : session.users?.find((u) => u.user_id === id)?.name) ?? (kind === 'agent' ? 'An agent' : 'Someone');
  const pick = (files: FileList | null) => {
    const refused: string[] = [];
    const added = [...(files ?? [])].flatMap((f) => {
      const bad = checkRoomFile(f.name, f.size);
      if (bad) {
        refused.push(bad);
        return [];
      }
      const id = uploadRoomFile(client, session.session_id, f);
      id.catch(() => {});
      return [{ name: f.name, id }];
    });
    setNotice(refused.length ? refused.join(' ') : null);
    setUploads((u) => [...u, ...added]);
  };
  const send = async () => {
    if (busy || archived) return;
    const refused = checkRoomMessage(draft);
    if (refused) return setNotice(refused);
    setBusy(true);
    try {
      const attachments = await Promise.all(uploads.map((u) => u.id));
      await sendRoomMessage(client, session.session_id, {
        body: draft, mentions: mentions(draft, agents), attachments, ...(replyTo ? { reply_to: replyTo.messageId } : {}),
      });
      setDraft('');
      setUploads([]);
      setReplyTo(null);
      setNotice(null);
      store.typing(false);
      await store.refresh();
    } catch (e) {
      setNotice(messageOf(e));
      raise(hooks, 'room:send', 'Send room message', e);
    } finally {
      setBusy(false);
    }
  };
  const toggleReaction = async (m: RoomItem, emoji: string, add: boolean) => {
    if (archived || !m.messageId) return;
    try {
      const answer = await react(client, session.session_id, m.messageId, emoji, add) as { meta?: unknown } | null;
      if (answer?.meta && typeof answer.meta === 'object') store.reaction({ message_id: m.messageId, meta: answer.meta as Record<string, unknown> });
      else void store.refresh();
    } catch (e) {
      setNotice(messageOf(e));
    }
  };
  const copySelection = async () => {
    const chosen = snap.history.filter((m) => selection.has(m.key));
    try {
      await writeClipboard(copyMarkdown(chosen, copiedTime));
      setCopied(true);
    } catch {
      setNotice('Could not copy the messages.');
    }
  };
  const created = createdAtText(createdAt);
  const entries = transcriptEntries(snap.history, events, new Date());
  const choices = query !== null ? mentionChoices(query, agents) : [];
  return (
    <div className="room-conversation">
      <div className="room-conversation-head">
        <Heading as="h3" size="2">{roomTitle(session.title)}</Heading>
        {created && <Text as="p" size="1" color="gray" data-testid="room-created">Created {created}</Text>}
      </div>
      {snap.nextCursor && (
        <Flex justify="center"><Button size="1" variant="soft" color="gray" onClick={() => void store.loadOlder()}>Load earlier messages</Button></Flex>
      )}
      {snap.error && <ErrorText role="alert" data-testid="room-error" text={snap.error} />}
      {selection.size > 0 && (
        <Card size="1" className="room-selection" data-testid="room-selection">
          <Flex align="center" gap="2" wrap="wrap">
            <Text size="2" weight="medium">{selection.size} selected</Text>
            <Flex flexGrow="1" />
            <Button size="1" variant="soft" onClick={() => void copySelection()}>
              {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}{copied ? 'Copied' : 'Copy as Markdown'}
            </Button>
            <Button size="1" variant="ghost" color="gray" onClick={() => { setSelection(new Set()); setCopied(false); }}>Clear selection</Button>
          </Flex>
        </Card>
      )}
      {snap.busy && !entries.length && !snap.error && (
        <Flex className="room-loading" align="center" justify="center" gap="2" py="6" role="status"><Spinner size="2" /><Text size="2" color="gray">Loading…</Text></Flex>
      )}
      {!snap.busy && !entries.length && !snap.error && (
        <EmptyState title="No messages yet." icon={<MessagesSquare size={22} />} />
      )}
      <ol className="transcript room-transcript" data-testid="room-transcript">
        {entries.map((entry) => {
          if (entry.kind === 'day') return <li key={entry.key} className="day"><Text size="1" color="gray" weight="medium">{entry.label}</Text></li>;
          if (entry.kind === 'added') {
            return (
              <li key={entry.key} className="room-added" data-added={entry.event.id}>
                <Text size="1" color="gray"><UserPlus size={13} aria-hidden="true" />{addedText(entry.event)}</Text>
              </li>
            );
          }
          const m = entry.item;
          const reactions = reactionsView(m.meta, me);
          const replied = m.replyTo ? snap.history.find((r) => r.messageId === m.replyTo) : null;
          const chosen = selection.has(m.key);
          const offered = !archived && m.messageId ? REACTION_CHOICES.filter((e) => !reactions.list.some((r) => r.emoji === e && r.mine)) : [];
          const ts = Date.parse(m.createdAt ?? '');
          return (
            <li key={m.key} className="room-msg" data-seq={m.seq} data-sender={m.senderClass} data-selected={chosen || undefined}>
              <Checkbox className="room-msg-select" aria-label={`Select message ${m.seq}`} checked={chosen} onCheckedChange={(c) => {
                const next = new Set(selection);
                if (c === true) next.add(m.key);
                else next.delete(m.key);
                setSelection(next);
                setCopied(false);
              }} />
              <MessageLayout avatar={<SenderAvatar item={m} roster={roster} />} name={m.senderName} ts={Number.isFinite(ts) ? ts : undefined}
                actions={offered.length || (!archived && m.messageId) ? (
                  <Flex className="room-msg-tools" align="center" gap="1" wrap="wrap">
                    {offered.map((e) => (
                      <IconButton key={e} size="1" variant="ghost" color="gray" className="room-react" aria-label={`React ${e} to ${m.messageId}`}
                        onClick={() => void toggleReaction(m, e, true)}>{e}</IconButton>
                    ))}
                    {!archived && m.messageId && (
                      <Button size="1" variant="ghost" color="gray" aria-label={`Reply to ${m.messageId}`} onClick={() => { setReplyTo(m); input.current?.focus(); }}>
                        <Reply size={14} aria-hidden="true" />Reply
                      </Button>
                    )}
                  </Flex>
                ) : null}>
                {replied && (
                  <Text as="div" size="1" color="gray" className="reply-quote">
                    <CornerUpLeft size={12} aria-hidden="true" className="reply-quote-icon" /><strong><bdi>{replied.senderName}</bdi></strong>: <bdi>{replied.body.slice(0, 80)}</bdi>
                  </Text>
                )}
                <MarkdownText className="text" text={m.body} />
                {m.attachments.length > 0 && (
                  <Flex gap="1" wrap="wrap" mt="1">
                    {m.attachments.map((a) => (
                      <Badge key={a.id} size="1" variant="surface" color="gray" className="file-chip"><Paperclip size={11} aria-hidden="true" /><span className="file-chip-name">{a.name}</span></Badge>
                    ))}
                  </Flex>
                )}
                {(reactions.list.length > 0 || reactions.notes.length > 0) && (
                  <Flex className="reactions" align="center" gap="1" wrap="wrap" mt="1">
                    {reactions.list.map((r) => (
                      <Button key={r.emoji} size="1" radius="full" variant={r.mine ? 'soft' : 'surface'} color={r.mine ? undefined : 'gray'} className="room-reaction"
                        data-reaction={r.emoji} aria-pressed={r.mine} disabled={archived}
                        title={r.actors.length ? r.actors.map((a) => nameOf('user', a)).join(', ') : undefined}
                        onClick={() => void toggleReaction(m, r.emoji, !r.mine)}>{r.emoji} {r.count}</Button>
                    ))}
                    {reactions.notes.map((n) => <Text key={n} size="1" color="gray">{n}</Text>)}
                  </Flex>
                )}
              </MessageLayout>
            </li>
          );
        })}
      </ol>
      <div className="room-composer-dock">
        {snap.actors.length > 0 && (
          <Text as="p" size="1" color="gray" className="room-activity" data-testid="room-activity">
            <span className="room-activity-dot" aria-hidden="true" />
            {snap.actors.map((a) => nameOf(a.kind, a.id)).join(', ')} {snap.actors.length === 1 ? 'is' : 'are'} active
          </Text>
        )}
        <div className="room-composer">
          {replyTo && (
            <Flex className="room-replying" align="center" gap="2" data-testid="replying">
              <CornerUpLeft size={14} aria-hidden="true" className="room-replying-icon" />
              <Text size="1" color="gray" className="room-replying-text">Replying to <strong><bdi>{replyTo.senderName}</bdi></strong>: <bdi>{replyTo.body.slice(0, 80)}</bdi></Text>
              <Tooltip content="Cancel reply">
                <IconButton size="1" variant="ghost" color="gray" aria-label="Cancel reply" onClick={() => setReplyTo(null)}><X size={14} aria-hidden="true" /></IconButton>
              </Tooltip>
            </Flex>
          )}
          {uploads.length > 0 && (
            <Flex className="file-chips" gap="2" wrap="wrap" role="list" aria-label="Attached files">
              {uploads.map((u, i) => (
                <Badge key={i} role="listitem" size="2" variant="surface" color="gray" radius="full" className="file-chip">
                  <Paperclip size={12} aria-hidden="true" /><span className="file-chip-name">{u.name}</span>
                </Badge>
              ))}
            </Flex>
          )}
          <TextArea ref={input} aria-label="Room message" placeholder={composerPlaceholder(session.title ?? null, archived)} disabled={archived}
            rows={1} resize="none" variant="soft" size="2" className="room-composer-input"
            value={draft} onChange={(e) => {
              setDraft(e.target.value);
              setCaret(e.target.selectionStart ?? e.target.value.length);
              store.typing(e.target.value !== '');
            }}
            onBlur={() => store.typing(false)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey) {
                e.preventDefault();
                void send();
              }
            }} />
          {query !== null && (
            <Card size="1" className="room-mentions">
              {choices.length ? (
                <div role="listbox" aria-label="Mention an agent" className="room-mention-list">
                  {choices.map((a) => (
                    <Button key={a.agent_id} role="option" aria-selected={false} size="2" variant="ghost" color="gray" highContrast className="room-mention" onClick={() => {
                      const before = draft.slice(0, caret).replace(/@[^\s@]*$/, `@${a.name} `);
                      setDraft(before + draft.slice(caret));
                      setCaret(before.length);
                      input.current?.focus();
                    }}>{a.name}</Button>
                  ))}
                </div>
              ) : <Text as="p" size="1" color="gray" className="room-mention-none">No matching agents</Text>}
            </Card>
          )}
          <Flex className="room-composer-bar" align="center" gap="2">
            <Tooltip content="Attach files">
              <IconButton type="button" size="2" variant="ghost" color="gray" disabled={archived} onClick={() => attach.current?.click()}>
                <Paperclip size={18} aria-hidden="true" /><span className="visually-hidden">Attach files</span>
              </IconButton>
            </Tooltip>
            <input ref={attach} type="file" multiple aria-label="Attach files to the room" className="visually-hidden" tabIndex={-1} disabled={archived}
              onChange={(e) => {
                pick(e.target.files);
                e.target.value = '';
              }} />
            <Flex flexGrow="1" />
            <Tooltip content="Send">
              <IconButton size="2" aria-label="Send" disabled={busy || archived} onClick={() => void send()}>
                <ArrowUp size={18} aria-hidden="true" />
              </IconButton>
            </Tooltip>
          </Flex>
        </div>
        {notice && <ErrorText role="alert" data-testid="room-notice" text={notice} />}
        <Text as="p" size="1" color="gray" className="room-footer">{ROOM_TEXT.footer}</Text>
      </div>
    </div>
  );
}
