// An agent's home, shown in a new, empty conversation: for Tavrik its intro and starter chips (a
// chip sends its message at once), for other agents "What should {name} do?"; the task box (typed
// or dictated) puts its text in the composer, unsent. "Apps" opens the inspector; the agent's
// earlier sessions can be listed and opened.
import { useEffect, useRef, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import type { Credentials } from '../app/machine';
import { openSession } from '../inspector/open_session';
import { DictateButton } from '../voice/DictateButton';
import { openInspector, previousSessions, sessionsToggle, shownSessions, type PreviousSession } from './home_sessions';
import { homeTexts, TAVRIK } from './tavrik';

export function AgentHome({ agent, onChip, onTask, client, credentials, currentSession = null }: {
  agent: AgentSummary; onChip(message: string): void; onTask(text: string): void;
  client?: BackendClient; credentials?: Credentials; currentSession?: string | null;
}) {
  const tavrik = agent.slot_type === 'tavrik';
  const name = tavrik ? TAVRIK.name : agent.name;
  const texts = homeTexts(name, tavrik);
  const [task, setTask] = useState('');
  const box = useRef<HTMLTextAreaElement | null>(null);
  const [sessions, setSessions] = useState<PreviousSession[]>([]);
  const [open, setOpen] = useState(false);
  const [all, setAll] = useState(false);
  useEffect(() => {
    if (!client) return;
    const abort = new AbortController();
    client.sessionCatalogue(agent.id, abort.signal).then((list) => !abort.signal.aborted && setSessions(previousSessions(list, currentSession)), () => {});
    return () => abort.abort();
  }, [client, agent.id, currentSession]);
  const submit = () => {
    if (!task.trim()) return;
    onTask(task);
    setTask('');
  };
  return (
    <div className="agent-home" data-testid="agent-home">
      {tavrik ? (
        <>
          <p className="bubble assistant" data-testid="tavrik-intro">{TAVRIK.intro}</p>
          <div className="chips" role="group" aria-label="Tavrik suggestions">
            {TAVRIK.chips.map(([label, message]) => <button key={label} onClick={() => onChip(message)}>{label}</button>)}
          </div>
        </>
      ) : <h2>{texts.heading}</h2>}
      <textarea ref={box} aria-label="Task for this agent" placeholder={texts.box} value={task} onChange={(e) => setTask(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            submit();
          }
        }} />
      {credentials && <DictateButton credentials={credentials} input={box} setText={setTask} label="Dictate a task" />}
      <button onClick={submit}>Start task</button>
      <p className="hint">{texts.hint}</p>
      <div className="row">
        <button className="plain" onClick={() => openInspector(agent.id)}>Apps</button>
        {sessions.length > 0 && (
          <button className="plain" aria-expanded={open} onClick={() => { setOpen(!open); setAll(false); }}>{sessionsToggle(sessions.length, open)}</button>
        )}
      </div>
      {open && sessions.length > 0 && (
        <section aria-label={`Your sessions with ${name}`}>
          <h4>Your sessions with {name}</h4>
          <ul>
            {shownSessions(sessions, all).map((s) => (
              <li key={s.id}><button className="plain" data-session-id={s.id} onClick={() => openSession(agent.id, s.id)}>{s.title}</button>
                {s.at > 0 && <span className="hint"> · {new Date(s.at).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' })}</span>}</li>
            ))}
          </ul>
          {sessions.length > 3 && <button className="plain" onClick={() => setAll(!all)}>{all ? 'Show less' : 'View all'}</button>}
        </section>
      )}
    </div>
  );
}
