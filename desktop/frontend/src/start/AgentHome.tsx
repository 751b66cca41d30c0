// An agent's home, shown in a new, empty conversation: for Tavrik its intro and starter chips (a
// chip sends its message at once), for other agents "What should {name} do?"; the task box puts
// the typed text in the composer, unsent.
import { useState } from 'react';
import type { AgentSummary } from '../api/agents';
import { homeTexts, TAVRIK } from './tavrik';

export function AgentHome({ agent, onChip, onTask }: { agent: AgentSummary; onChip(message: string): void; onTask(text: string): void }) {
  const tavrik = agent.slot_type === 'tavrik';
  const texts = homeTexts(tavrik ? TAVRIK.name : agent.name, tavrik);
  const [task, setTask] = useState('');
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
      <textarea aria-label="Task for this agent" placeholder={texts.box} value={task} onChange={(e) => setTask(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            submit();
          }
        }} />
      <button onClick={submit}>Start task</button>
      <p className="hint">{texts.hint}</p>
    </div>
  );
}
