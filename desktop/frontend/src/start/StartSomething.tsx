// "Start something": a typed or dictated task turned into a new session with an existing agent (whose
// ready-to-run tasks can fill the draft) or into a new agent.
import { useEffect, useRef, useState } from 'react';
import { DictateButton } from '../voice/DictateButton';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { agentJobs, offeredAgents, scheduleText, sessionHint, START_TEXT, startSession, taskPlaceholder, type Job } from './start_something';

const SHORT_LIST = 5;

export function StartSomething({ client, roster, onStart, onCreate }: {
  client: BackendClient; roster: AgentSummary[]; onStart(agentId: string): void; onCreate(): void;
}) {
  const [draft, setDraft] = useState('');
  const [agentId, setAgentId] = useState<string | null>(null);
  const [all, setAll] = useState(false);
  const [jobs, setJobs] = useState<Job[] | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const box = useRef<HTMLTextAreaElement | null>(null);
  const agents = offeredAgents(roster);
  const agent = agents.find((a) => a.id === agentId) ?? null;
  useEffect(() => {
    if (!agentId) return;
    setJobs(null);
    const abort = new AbortController();
    agentJobs(client, agentId, abort.signal).then((list) => !abort.signal.aborted && setJobs(list), () => !abort.signal.aborted && setJobs([]));
    return () => abort.abort();
  }, [client, agentId]);
  const start = () => {
    if (!agent) return setNote(START_TEXT.chooseAgent);
    startSession(agent.id, draft);
    onStart(agent.id);
  };
  const shown = all ? agents : agents.slice(0, SHORT_LIST);
  return (
    <section className="start" aria-label="Start something">
      <h2>{START_TEXT.title}</h2>
      <textarea ref={box} aria-label="Task" placeholder={taskPlaceholder(agent)} value={draft} onChange={(e) => setDraft(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            start();
          }
        }} />
      <DictateButton credentials={client.credentials} input={box} setText={setDraft} label="Dictate a task" showIssues />
      <h3>{START_TEXT.existing}</h3>
      <ul aria-label={START_TEXT.existing}>
        {shown.map((a) => (
          <li key={a.id}><button aria-pressed={a.id === agentId} onClick={() => { setAgentId(a.id); setNote(null); }}>{a.name}</button></li>
        ))}
      </ul>
      {!all && agents.length > SHORT_LIST && <button onClick={() => setAll(true)}>{START_TEXT.all}</button>}
      <button onClick={onCreate}>{START_TEXT.create}</button>
      {agent && (
        <div role="group" aria-label={`Tasks for ${agent.name}`}>
          <h4>Tasks for {agent.name}</h4>
          {jobs === null ? <p className="hint">{START_TEXT.loading}</p> : jobs.length === 0 ? <p className="hint">{START_TEXT.noTasks}</p> : (
            <ul>{jobs.map((j) => (
              <li key={j.id}>
                <button title={START_TEXT.fill} onClick={() => setDraft(j.prompt)}>{j.name || j.prompt}</button>
                <span className="hint"> {scheduleText(j)}</span>
              </li>
            ))}</ul>
          )}
          <p className="hint">{sessionHint(agent)}</p>
        </div>
      )}
      <button onClick={start}>Start task</button>
      {note && <p className="hint" role="status">{note}</p>}
    </section>
  );
}
