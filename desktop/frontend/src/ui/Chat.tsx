// The conversation pane: transcript (receipts, reactions, artifact references, replay, tool-call,
// thinking and plan cards, proposals), published cards, permission and form cards, options and
// native modes, notices, and the composer with Send, Stop, dropped files and the quick reply.
import { memo, useEffect, useLayoutEffect, useReducer, useRef, useState, type ReactNode } from 'react';
import { ArtifactCard } from '../cards/ArtifactCard';
import { useArtifacts } from '../cards/useArtifacts';
import { publishChatCards } from '../inspector/shared_cards';
import { publishChatTools } from '../inspector/shared_tools';
import { PermissionCard, FormCard } from '../cards/RequestCards';
import { Plan, Thinking, ToolCallCard } from '../cards/ToolCallCard';
import { MessageText } from '../cards/MessageText';
import { answersQuickReply, quickReply } from '../cards/artifact';
import { answerCard } from '../cards/answer';
import { dropFiles } from '../cards/composer';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import type { Credentials } from '../app/machine';
import { conversationPool } from '../api/pool';
import { ConversationController, SAVING_TOOL_MODE, TOOL_MODES, type Message } from '../conversation/controller';
import { conversationDeps } from '../conversation/deps';
import { deliverFirstRun } from '../start/first_run';
import { VoiceControls } from '../voice/VoiceControls';
import { voiceRuntime } from '../voice/runtime';
import { ConversationSearch, type Jump } from '../search/InConversation';
import { takeDraft as takeRunNowDraft } from '../routines/run_now';
import { takeDraft as takeStartDraft } from '../start/start_something';
import { AgentHome } from '../start/AgentHome';
import { StartProgress } from '../start/StartProgress';
import { isHiddenGreeting } from '../cards/artifact';
import { AwaitingNotices, ChatWaitLine, ConnectionLost, MessageDetail, SessionSettingsButton, useChatMode, useProvenance, useSimpleVersion } from '../cards/ChatChrome';
import type { LifecycleRegistry } from '../agent/lifecycle';
import { canInput, composerPlaceholder, sendBlockedReason, thinkingRows } from '../cards/chat_state';
import { cardStatus } from '../cards/artifact';
import { RUNNER_OFFLINE_CHAT } from '../conversation/types';
import { Badge, Button, Flex, IconButton, Spinner, Text, TextArea, Tooltip } from '@radix-ui/themes';
import { ArrowUp, Paperclip, Square, User, Volume2, VolumeX, X } from 'lucide-react';
import { ValueSelect } from '../cards/ValueSelect';
import '../cards/cards.css';
import { AgentAvatar } from './kit/AgentAvatar';
import { CopyButton } from './kit/CopyButton';
import { MessageLayout } from './kit/Message';

/** `session` opens that session on its own pooled key (the workbench); `onUpdate` follows every change;
 * `jump` brings a search hit into view; `header` draws the conversation header for the current session id. */
export function ChatView({ agent, client, credentials, session, onUpdate, jump = null, header, lifecycle }: {
  agent: AgentSummary; client: BackendClient; credentials: Credentials; session?: string | null;
  onUpdate?: (c: ConversationController) => void; jump?: Jump | null; header?: (sessionId: string | null) => ReactNode; lifecycle?: LifecycleRegistry;
}) {
  const [controller, setController] = useState<ConversationController | null>(null);
  const update = useRef(onUpdate);
  update.current = onUpdate;
  const [, render] = useReducer((n: number) => n + 1, 0);
  const [draft, setDraft] = useState(() => takeRunNowDraft(agent.id) || takeStartDraft(agent.id));
  const [files, setFiles] = useState<File[]>([]);
  const [picker, setPicker] = useState(0);
  const [dropNotes, setDropNotes] = useState<string[]>([]);
  const input = useRef<HTMLTextAreaElement | null>(null);
  const attach = useRef<HTMLInputElement | null>(null);
  // The composer grows with its text up to a limit, then scrolls.
  useLayoutEffect(() => {
    const el = input.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight + 2, 220)}px`;
  });
  const [resumed, setResumed] = useState<string | null>(null);
  const provenance = useProvenance(client, agent.id, resumed);
  const [chatMode, setChatMode] = useChatMode();
  const simpleVersion = useSimpleVersion();
  useEffect(() => {
    let gone = false;
    let made: ConversationController | null = null;
    let unsubscribe = () => {};
    // One render per frame however many updates arrived in it: a streamed reply sends thousands.
    let frame = 0;
    const paint = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        render();
      });
    };
    void conversationPool(credentials).then((pool) => {
      if (gone) return;
      const deps = { ...conversationDeps(client, pool, undefined, agent), readAloud: voiceRuntime(credentials).readAloudFor(agent) };
      if (session !== undefined) {
        // A workbench pane: its own key, and a new conversation when it has no session yet.
        deps.acquire = (agentId) => pool.acquire(agentId, session);
        deps.storage = { get: () => null, set: () => {}, remove: () => {} };
      }
      made = new ConversationController(agent, deps, session ?? null);
      const c = made;
      unsubscribe = made.subscribe(() => {
        paint();
        update.current?.(c);
      });
      update.current?.(c);
      setController(made);
      setResumed(made.sessionId);
      if (made.phase === 'ready') void deliverFirstRun(made).then((sent) => sent || made!.connect());
    });
    // Reactions of the live agent events; a null detail (the socket came back) is a reset.
    const onReactions = (ev: Event) => {
      const detail = (ev as CustomEvent).detail;
      if (!made) return;
      if (detail === null) void made.resetReactions();
      else made.applyReaction(detail);
    };
    window.addEventListener('desktop-ng-message-reactions', onReactions);
    return () => {
      gone = true;
      if (frame) cancelAnimationFrame(frame);
      window.removeEventListener('desktop-ng-message-reactions', onReactions);
      unsubscribe();
      made?.close();
      setController(null);
    };
    // A new controller per agent, runtime and state; other roster changes keep the conversation.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [agent.id, agent.runtime, agent.state, client, credentials]);

  const cards = useArtifacts(controller, client, agent);
  // The inspector's Artifacts tab lists the cards of the open conversation.
  useEffect(() => publishChatCards(agent.id, cards.list));
  useEffect(() => () => publishChatCards(agent.id, []), [agent.id]);
  // Its Permissions section shows and sets this conversation's tool mode.
  useEffect(() => publishChatTools(agent.id, controller));
  useEffect(() => () => publishChatTools(agent.id, null), [agent.id]);
  if (!controller) return null;
  const c = controller;
  const quick = quickReply(cards.items(), Date.now());
  const send = () => {
    const text = draft;
    if (quick && answersQuickReply(quick, text, files.length)) {
      // The suggested reply answers its card instead of going out as a message.
      setDraft('');
      void answerCard(client, quick.card, quick.option.id).then(cards.update, () => {});
      return;
    }
    if ((!text.trim() && !files.length) || c.busy) return;
    setDraft('');
    setFiles([]);
    setPicker((n) => n + 1);
    void c.send(text, [], files.map((file) => ({ path: file.name, blob: file })));
  };
  const model = c.configOptions.find((o) => o.id === 'model' && o.options?.length);
  const composer = { provenance, phase: c.phase, mount: c.mount, error: c.error, name: agent.name, busy: c.busy, empty: c.messages.length === 0, newConversation: !resumed };
  const answers = c.elicitations.length + cards.list.filter((r) => r.artifact.interaction && cardStatus(r, Date.now()).canAnswer).length;
  const shown = c.messages.filter((m) => !(m.role === 'user' && isHiddenGreeting(m.text)));
  const thinking = thinkingRows(shown, chatMode, simpleVersion);
  return (
    <section className="chat" data-testid="chat" data-phase={c.phase} data-busy={c.busy ? '1' : '0'}
      onDragOver={(ev) => ev.preventDefault()}
      onDrop={(ev) => {
        ev.preventDefault();
        const dropped = [...(ev.dataTransfer?.files ?? [])].map((file) => ({ path: file.name, blob: file, file }));
        const { accepted, notes } = dropFiles(dropped, Boolean(agent.runner), c.phase !== 'stopped' && c.phase !== 'idle');
        setDropNotes(notes);
        if (accepted.length) setFiles((list) => [...list, ...accepted.map((a) => a.file)]);
      }}>
      <div className="chat-bar">
        {header?.(c.sessionId)}
        <Flex className="chat-tools" align="center" gap="2" wrap="wrap">
          <SessionSettingsButton c={c} />
          <MessageDetail mode={chatMode} onMode={setChatMode} />
        </Flex>
      </div>
      <ConversationSearch client={client} controller={c} sessionId={c.sessionId} jump={jump} />
      {dropNotes.map((note, i) => <p key={i} className="error" role="alert">{note}</p>)}
      <StartProgress agent={agent} chatPhase={c.phase} />
      <ChatWaitLine c={c} agent={agent} lifecycle={lifecycle} />
      {c.phase === 'error' && c.error === RUNNER_OFFLINE_CHAT && (
        <p className="error" role="alert">{c.error} <Button size="1" variant="soft" onClick={() => void c.retry()}>Retry</Button></p>
      )}
      <ConnectionLost c={c} />
      {c.hasMoreHistory && <Flex justify="center"><Button variant="soft" color="gray" size="1" onClick={() => void c.loadOlderHistory()}>Load earlier messages</Button></Flex>}
      {c.historyNotice && (c.messages.length === 0 || c.historyNotice.kind === 'partial' || c.historyNotice.kind === 'error') && <p className="hint" data-testid="history-notice">{c.historyNotice.text}</p>}
      <ol className="transcript" data-testid="transcript">
        {shown.map((m) => (
          <MessageRow key={m.id} m={m} c={c} detailed={chatMode === 'detailed'} agent={agent} client={client} sessionId={c.sessionId} text={m.text} thinking={thinking.get(m.id)}
            status={m.status} audio={m.audioStatus} receipt={m.receipt} meta={m.meta} tools={m.toolCalls} plan={m.plan} />
        ))}
      </ol>
      {c.messages.length === 0 && !resumed && !c.busy && provenance === 'own' && (c.phase === 'ready' || c.phase === 'connecting') && (
        <AgentHome agent={agent} onChip={(message) => void c.send(message)} onTask={setDraft} client={client} credentials={credentials} currentSession={c.sessionId} />
      )}
      {cards.list.map((r) => <ArtifactCard key={`${r.sessionId}/${r.artifactId}`} revision={r} ctx={cards.ctx} onRevision={cards.update} />)}
      {c.approvals.map((a) => <PermissionCard key={a.requestKey} approval={a} />)}
      {c.elicitations.map((e) => <FormCard key={e.requestKey} form={e} agentName={agent.name} />)}
      {c.noticeText && <p className="hint chat-notice" data-testid="notice" data-notice={c.notice ?? ''}>{c.noticeText}</p>}
      <AwaitingNotices approvals={c.approvals.length} answers={answers} bottom={() => document.querySelector('[data-testid="chat"] .composer')?.scrollIntoView({ block: 'end' })} />
      <div className="composer">
        {files.length > 0 && (
          <Flex className="file-chips" gap="2" wrap="wrap" role="list" aria-label="Attached files">
            {files.map((file, i) => (
              <Badge key={`${file.name}:${i}`} role="listitem" size="2" variant="surface" color="gray" radius="full" className="file-chip">
                <Paperclip size={12} aria-hidden="true" /><span className="file-chip-name">{file.name}</span>
                <IconButton size="1" variant="ghost" color="gray" radius="full" onClick={() => setFiles((list) => list.filter((_, j) => j !== i))}>
                  <X size={12} aria-hidden="true" /><span className="visually-hidden">Remove {file.name}</span>
                </IconButton>
              </Badge>
            ))}
          </Flex>
        )}
        <TextArea ref={input} aria-label="Message" value={draft} onChange={(ev) => setDraft(ev.target.value)} placeholder={quick?.placeholder ?? composerPlaceholder(composer)}
          disabled={provenance !== 'own'} rows={1} resize="none" variant="soft" className="composer-input" size="2"
          onKeyDown={(ev) => {
            if (ev.key === 'Tab' && quick && !draft) {
              ev.preventDefault();
              setDraft(quick.option.label);
              return;
            }
            if (ev.key === 'Enter' && !ev.shiftKey) {
              ev.preventDefault();
              send();
            }
          }} />
        <Flex className="composer-bar" align="center" gap="2" wrap="wrap">
          <Tooltip content="Attach files">
            <IconButton variant="ghost" color="gray" size="2" type="button" onClick={() => attach.current?.click()}>
              <Paperclip size={18} aria-hidden="true" /><span className="visually-hidden">Attach</span>
            </IconButton>
          </Tooltip>
          <input key={picker} ref={attach} type="file" multiple aria-label="Attach files" className="visually-hidden" tabIndex={-1}
            onChange={(ev) => setFiles([...(ev.target.files ?? [])])} />
          {model && (
            <ComposerSelect label={model.name} value={c.pendingOptions.get('model') ?? String(model.currentValue ?? '')}
              options={model.options!.map((o) => ({ value: o.value, label: o.name ?? o.value }))} onChange={(v) => c.chooseOption('model', v)} />
          )}
          {c.modes && c.modes.availableModes.length > 0 && !c.configOptions.some((o) => o.id === 'mode') && (
            <ComposerSelect label="Mode" value={c.pendingMode ?? c.modes.currentModeId ?? ''}
              options={c.modes.availableModes.map((m) => ({ value: m.id, label: m.name ?? m.id }))} onChange={(v) => c.chooseMode(v)} />
          )}
          <ComposerSelect label="Tools mode" value={c.pendingToolMode ?? c.toolMode ?? ''} disabled={c.savingToolMode}
            options={[...(!(c.pendingToolMode ?? c.toolMode) ? [{ value: '', label: 'Tools mode' }] : []), ...TOOL_MODES.map((m) => ({ value: m, label: m }))]}
            onChange={(v) => void c.setToolMode(v)} />
          {c.savingToolMode && <Text size="1" className="hint">{SAVING_TOOL_MODE}</Text>}
          <span className="composer-spacer" />
          <VoiceControls agent={agent} credentials={credentials} input={input} setDraft={setDraft}
            onVoiceMessage={(text) => void c.send(text, [], [], true)} onBargeIn={() => c.busy && void c.cancel()} />
          {c.busy || c.notice === 'background' || c.notice === 'connection-lost' ? (
            <Tooltip content="Stop">
              <IconButton size="2" color="red" variant="soft" onClick={() => void c.cancel()} aria-label="Stop">
                <Square size={14} fill="currentColor" aria-hidden="true" />
              </IconButton>
            </Tooltip>
          ) : (
            <Tooltip content={sendBlockedReason(composer) ?? 'Send'}>
              <IconButton size="2" onClick={send} disabled={c.busy || (!draft.trim() && !files.length) || !canInput(composer)} title={sendBlockedReason(composer) ?? undefined} aria-label="Send">
                <ArrowUp size={18} aria-hidden="true" />
              </IconButton>
            </Tooltip>
          )}
        </Flex>
      </div>
    </section>
  );
}

/** A compact select in the composer's bar: its name stays the field's label. */
function ComposerSelect({ label, value, options, onChange, disabled }: {
  label: string; value: string; options: Array<{ value: string; label: string }>; onChange(value: string): void; disabled?: boolean;
}) {
  return <ValueSelect label={label} value={value} options={options} onChange={onChange} disabled={disabled} size="1" variant="soft" color="gray" radius="full" className="composer-select" />;
}

/** One transcript row; rows are updated in place, so the fields that change are its props. */
const MessageRow = memo(function MessageRow({ m, c, agent, client, sessionId, detailed, thinking }: {
  m: Message; c: ConversationController; detailed: boolean; agent: AgentSummary; client: BackendClient; sessionId: string | null; text: string;
  /** The Thinking row this message shows, by the chat mode (thinkingRows). */
  thinking?: string; status?: string; audio?: string; receipt?: string; meta?: unknown; tools?: unknown; plan?: unknown;
}) {
  const mine = m.role === 'user';
  const done = m.status !== 'streaming';
  return (
    <li data-role={m.role} data-message-id={m.id} data-status={m.status ?? ''} className={m.error ? 'error' : m.note ? 'hint' : ''}>
      <MessageLayout avatar={mine ? <UserAvatar /> : <AgentAvatar agent={agent} size={28} />} name={mine ? 'You' : agent.name} ts={m.ts}
        tone={m.error ? 'error' : m.note ? 'note' : undefined}
        status={<>
          {m.status === 'streaming' && <Spinner size="1" aria-hidden="true" />}
          {m.status === 'interrupted' && <Badge size="1" color="amber" variant="soft">Interrupted</Badge>}
          {m.receipt && <span className="hint" data-receipt={m.receipt} title={m.receiptAt}> · {m.receipt === 'seen' ? 'Seen' : 'Delivered'}</span>}
        </>}
        actions={done && (m.text || m.role === 'assistant') ? <>
          {m.text && <CopyButton text={m.text} label="Copy message" />}
          {m.role === 'assistant' && !m.error && !m.note && m.status === 'completed' && (
            m.audioStatus === 'playing'
              ? <Button size="1" variant="ghost" color="gray" onClick={() => c.stopAudio()}><VolumeX size={14} aria-hidden="true" />Stop reading</Button>
              : <Button size="1" variant="ghost" color="gray" onClick={() => void c.replayAudio(m.id)}><Volume2 size={14} aria-hidden="true" />Read aloud</Button>
          )}
        </> : null}>
        {thinking && <Thinking chunks={[thinking]} />}
        <MessageText message={m} sessionId={sessionId} agent={agent} client={client} />
        {m.plan && <Plan entries={m.plan} />}
        {detailed && m.toolCalls?.map((t) => <ToolCallCard key={t.id} call={t} />)}
        {m.artifact && <span className="hint" data-artifact={m.artifact.artifactId}> · Shared revision {m.artifact.rev}</span>}
        {reactionsOf(m.meta).length > 0 && (
          <Flex gap="1" mt="1" wrap="wrap">
            {reactionsOf(m.meta).map(([emoji, n]) => <span key={emoji} className="reaction" data-reaction={emoji}> {emoji} {n}</span>)}
          </Flex>
        )}
      </MessageLayout>
    </li>
  );
});

function UserAvatar() {
  return <span className="avatar avatar-user" aria-hidden="true" style={{ width: 28, height: 28 }}><User size={16} /></span>;
}

/** Reactions metadata → [emoji, count] pairs. */
function reactionsOf(meta: unknown): Array<[string, number]> {
  const reactions = (meta as { reactions?: Record<string, unknown> } | null | undefined)?.reactions;
  if (!reactions || typeof reactions !== 'object') return [];
  return Object.entries(reactions).flatMap(([emoji, who]) => {
    const n = Array.isArray(who) ? who.length : typeof who === 'number' ? who : 0;
    return n > 0 ? [[emoji, n] as [string, number]] : [];
  });
}
