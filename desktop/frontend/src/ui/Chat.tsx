// The conversation pane: transcript, approvals (one button per option), forms with their fields
// and errors, options, notices, and the composer with Send and Stop.
import { useEffect, useReducer, useState } from 'react';
import { ArtifactCard } from '../cards/ArtifactCard';
import { useArtifacts } from '../cards/useArtifacts';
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
import { ConversationController } from '../conversation/controller';
import { conversationDeps } from '../conversation/deps';
import { deliverFirstRun } from '../start/first_run';

export function ChatView({ agent, client, credentials }: { agent: AgentSummary; client: BackendClient; credentials: Credentials }) {
  const [controller, setController] = useState<ConversationController | null>(null);
  const [, render] = useReducer((n: number) => n + 1, 0);
  const [draft, setDraft] = useState('');
  const [files, setFiles] = useState<File[]>([]);
  const [picker, setPicker] = useState(0);
  const [dropNotes, setDropNotes] = useState<string[]>([]);
  useEffect(() => {
    let gone = false;
    let made: ConversationController | null = null;
    let unsubscribe = () => {};
    void conversationPool(credentials).then((pool) => {
      if (gone) return;
      made = new ConversationController(agent, conversationDeps(client, pool));
      unsubscribe = made.subscribe(render);
      setController(made);
      if (made.phase === 'ready') void deliverFirstRun(made).then((sent) => sent || made!.connect());
    });
    return () => {
      gone = true;
      unsubscribe();
      made?.close();
      setController(null);
    };
    // A new controller per agent, runtime and state; other roster changes keep the conversation.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [agent.id, agent.runtime, agent.state, client, credentials]);

  const cards = useArtifacts(controller, client, agent);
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
      {dropNotes.map((note, i) => <p key={i} className="error" role="alert">{note}</p>)}
      {c.phase === 'connecting' && c.stageLabel && <p className="hint" data-testid="stage">{c.stageLabel}</p>}
      {c.phase === 'error' && c.error && (
        <p className="error" role="alert">{c.error} <button onClick={() => void c.retry()}>Retry</button></p>
      )}
      {c.hasMoreHistory && <button onClick={() => void c.loadOlderHistory()}>Load earlier messages</button>}
      {c.historyNotice && (c.messages.length === 0 || c.historyNotice.kind === 'partial' || c.historyNotice.kind === 'error') && <p className="hint" data-testid="history-notice">{c.historyNotice.text}</p>}
      <ol className="transcript" data-testid="transcript">
        {c.messages.map((m) => (
          <li key={m.id} data-role={m.role} data-status={m.status ?? ''} className={m.error ? 'error' : m.note ? 'hint' : ''}>
            {m.thoughts && <Thinking chunks={[m.thoughts]} />}
            <MessageText message={m} sessionId={c.sessionId} agent={agent} client={client} />
            {m.plan && <Plan entries={m.plan} />}
            {m.toolCalls?.map((t) => <ToolCallCard key={t.id} call={t} />)}
          </li>
        ))}
      </ol>
      {cards.list.map((r) => <ArtifactCard key={`${r.sessionId}/${r.artifactId}`} revision={r} ctx={cards.ctx} onRevision={cards.update} />)}
      {c.approvals.map((a) => <PermissionCard key={a.requestKey} approval={a} />)}
      {c.elicitations.map((e) => <FormCard key={e.requestKey} form={e} agentName={agent.name} />)}
      {c.noticeText && <p className="hint" data-testid="notice" data-notice={c.notice ?? ''}>{c.noticeText}</p>}
      <div className="composer">
        {model && (
          <select aria-label={model.name} value={c.pendingOptions.get('model') ?? String(model.currentValue ?? '')}
            onChange={(ev) => c.chooseOption('model', ev.target.value)}>
            {model.options!.map((o) => <option key={o.value} value={o.value}>{o.name ?? o.value}</option>)}
          </select>
        )}
        <textarea aria-label="Message" value={draft} onChange={(ev) => setDraft(ev.target.value)} placeholder={quick?.placeholder}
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
        <input key={picker} type="file" multiple aria-label="Attach files" onChange={(ev) => setFiles([...(ev.target.files ?? [])])} />
        <button onClick={send} disabled={c.busy || (!draft.trim() && !files.length)}>Send</button>
        <button onClick={() => void c.cancel()} disabled={!c.busy && c.notice !== 'background' && c.notice !== 'connection-lost'}>Stop</button>
      </div>
    </section>
  );
}
