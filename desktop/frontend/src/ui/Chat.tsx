// The conversation pane: transcript (receipts, reactions, artifact references, replay), approvals
// (one button per option), forms with their fields and errors, options and native modes, notices,
// and the composer with Send and Stop.
import { memo, useEffect, useReducer, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import type { Credentials } from '../app/machine';
import { conversationPool } from '../api/pool';
import { ConversationController, type Elicitation, type Message } from '../conversation/controller';
import { conversationDeps } from '../conversation/deps';

export function ChatView({ agent, client, credentials }: { agent: AgentSummary; client: BackendClient; credentials: Credentials }) {
  const [controller, setController] = useState<ConversationController | null>(null);
  const [, render] = useReducer((n: number) => n + 1, 0);
  const [draft, setDraft] = useState('');
  const [files, setFiles] = useState<File[]>([]);
  const [picker, setPicker] = useState(0);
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
      made = new ConversationController(agent, conversationDeps(client, pool));
      unsubscribe = made.subscribe(paint);
      setController(made);
      if (made.phase === 'ready') void made.connect();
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

  if (!controller) return null;
  const c = controller;
  const send = () => {
    const text = draft;
    if ((!text.trim() && !files.length) || c.busy) return;
    setDraft('');
    setFiles([]);
    setPicker((n) => n + 1);
    void c.send(text, [], files.map((file) => ({ path: file.name, blob: file })));
  };
  const model = c.configOptions.find((o) => o.id === 'model' && o.options?.length);
  return (
    <section className="chat" data-testid="chat" data-phase={c.phase} data-busy={c.busy ? '1' : '0'}>
      {c.phase === 'connecting' && c.stageLabel && <p className="hint" data-testid="stage">{c.stageLabel}</p>}
      {c.phase === 'error' && c.error && (
        <p className="error" role="alert">{c.error} <button onClick={() => void c.retry()}>Retry</button></p>
      )}
      {c.hasMoreHistory && <button onClick={() => void c.loadOlderHistory()}>Load earlier messages</button>}
      {c.historyNotice && (c.messages.length === 0 || c.historyNotice.kind === 'partial' || c.historyNotice.kind === 'error') && <p className="hint" data-testid="history-notice">{c.historyNotice.text}</p>}
      <ol className="transcript" data-testid="transcript">
        {c.messages.map((m) => (
          <MessageRow key={m.id} m={m} c={c} text={m.text} thoughts={m.thoughts} status={m.status} audio={m.audioStatus}
            receipt={m.receipt} meta={m.meta} tools={m.toolCalls?.map((t) => `${t.id}:${t.status}:${t.title}`).join('|')} />
        ))}
      </ol>
      {c.approvals.map((a) => (
        <div key={a.requestKey} className="approval" role="group" aria-label={a.title}>
          <strong>{a.title}</strong>
          {a.options.map((o) => <button key={o.optionId} onClick={() => a.respond(o.optionId)}>{o.name}</button>)}
        </div>
      ))}
      {c.elicitations.map((e) => <FormCard key={e.requestKey} form={e} />)}
      {c.noticeText && <p className="hint" data-testid="notice" data-notice={c.notice ?? ''}>{c.noticeText}</p>}
      <div className="composer">
        {model && (
          <select aria-label={model.name} value={c.pendingOptions.get('model') ?? String(model.currentValue ?? '')}
            onChange={(ev) => c.chooseOption('model', ev.target.value)}>
            {model.options!.map((o) => <option key={o.value} value={o.value}>{o.name ?? o.value}</option>)}
          </select>
        )}
        {c.modes && c.modes.availableModes.length > 0 && !c.configOptions.some((o) => o.id === 'mode') && (
          <select aria-label="Mode" value={c.pendingMode ?? c.modes.currentModeId ?? ''} onChange={(ev) => c.chooseMode(ev.target.value)}>
            {c.modes.availableModes.map((m) => <option key={m.id} value={m.id}>{m.name ?? m.id}</option>)}
          </select>
        )}
        <textarea aria-label="Message" value={draft} onChange={(ev) => setDraft(ev.target.value)}
          onKeyDown={(ev) => {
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

/** One transcript row; rows are updated in place, so the fields that change are its props. */
const MessageRow = memo(function MessageRow({ m, c }: {
  m: Message; c: ConversationController; text: string; thoughts?: string; status?: string; audio?: string; receipt?: string;
  meta?: unknown; tools?: string;
}) {
  return (
    <li data-role={m.role} data-status={m.status ?? ''} className={m.error ? 'error' : m.note ? 'hint' : ''}>
      {m.thoughts && <details><summary>Thinking</summary>{m.thoughts}</details>}
      <span className="text">{m.text}</span>
      {m.toolCalls?.map((t) => <span key={t.id} className="hint" data-tool={t.id}> · {t.title} ({t.status})</span>)}
      {m.artifact && <span className="hint" data-artifact={m.artifact.artifactId}> · Shared revision {m.artifact.rev}</span>}
      {m.receipt && <span className="hint" data-receipt={m.receipt} title={m.receiptAt}> · {m.receipt === 'seen' ? 'Seen' : 'Delivered'}</span>}
      {reactionsOf(m.meta).map(([emoji, n]) => <span key={emoji} className="reaction" data-reaction={emoji}> {emoji} {n}</span>)}
      {m.role === 'assistant' && !m.error && !m.note && m.status === 'completed' && (
        m.audioStatus === 'playing'
          ? <button className="plain" onClick={() => c.stopAudio()}>Stop reading</button>
          : <button className="plain" onClick={() => void c.replayAudio(m.id)}>Read aloud</button>
      )}
    </li>
  );
});

/** Reactions metadata → [emoji, count] pairs. */
function reactionsOf(meta: unknown): Array<[string, number]> {
  const reactions = (meta as { reactions?: Record<string, unknown> } | null | undefined)?.reactions;
  if (!reactions || typeof reactions !== 'object') return [];
  return Object.entries(reactions).flatMap(([emoji, who]) => {
    const n = Array.isArray(who) ? who.length : typeof who === 'number' ? who : 0;
    return n > 0 ? [[emoji, n] as [string, number]] : [];
  });
}

function FormCard({ form }: { form: Elicitation }) {
  const [values, setValues] = useState<Record<string, unknown>>({});
  const set = (key: string, value: unknown) => setValues((v) => ({ ...v, [key]: value }));
  return (
    <form className="elicitation" aria-label={form.message || 'Form'} onSubmit={(ev) => {
      ev.preventDefault();
      form.respond('accept', values);
    }}>
      <p>{form.message}</p>
      {form.fields.map((f) => (
        <label key={f.key}>
          {f.title}{f.required ? ' *' : ''}
          {f.type === 'boolean' ? (
            <input type="checkbox" checked={values[f.key] === true} onChange={(ev) => set(f.key, ev.target.checked)} />
          ) : f.choices && f.type !== 'array' ? (
            <select value={String(values[f.key] ?? '')} onChange={(ev) => set(f.key, ev.target.value || undefined)}>
              <option value="" />
              {f.choices.map((choice) => <option key={choice} value={choice}>{choice}</option>)}
            </select>
          ) : (
            <input type={f.type === 'number' || f.type === 'integer' ? 'number' : 'text'} value={String(values[f.key] ?? '')}
              onChange={(ev) => {
                const raw = ev.target.value;
                if (raw === '') return set(f.key, undefined);
                if (f.type === 'number' || f.type === 'integer') return set(f.key, Number(raw));
                if (f.type === 'array') return set(f.key, raw.split(',').map((s) => s.trim()).filter(Boolean));
                set(f.key, raw);
              }} />
          )}
        </label>
      ))}
      {form.error && <p className="error" role="alert">{form.error}</p>}
      <button type="submit">Submit</button>
      <button type="button" onClick={() => form.respond('decline')}>Decline</button>
      <button type="button" onClick={() => form.respond('cancel')}>Cancel</button>
    </form>
  );
}
