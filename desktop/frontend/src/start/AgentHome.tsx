// An agent's home, shown in a new, empty conversation: for Tavrik its intro and starter chips (a
// chip sends its message at once), for other agents "What should {name} do?"; the task box (typed
// or dictated) puts its text in the composer, unsent. "Apps" opens the inspector; the agent's
// earlier sessions can be listed and opened.
import { useEffect, useRef, useState } from 'react';
import { Button, Card, Flex, Heading, Text, TextArea } from '@radix-ui/themes';
import { History, LayoutGrid, Play } from 'lucide-react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import type { Credentials } from '../api/credentials';
import { openSession } from '../signals/open_session';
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
    <Card className="agent-home" data-testid="agent-home" size="3">
      <Flex direction="column" gap="3">
        {tavrik ? (
          <>
            <p className="bubble assistant" data-testid="tavrik-intro">{TAVRIK.intro}</p>
            <Flex className="chips" role="group" aria-label="Tavrik suggestions" gap="2" wrap="wrap">
              {TAVRIK.chips.map(([label, message]) => <Button key={label} variant="surface" radius="full" onClick={() => onChip(message)}>{label}</Button>)}
            </Flex>
          </>
        ) : <Heading as="h2" size="5">{texts.heading}</Heading>}
        <Flex gap="2" align="end" className="agent-home-task">
          <TextArea ref={box} aria-label="Task for this agent" placeholder={texts.box} value={task} onChange={(e) => setTask(e.target.value)} rows={2} resize="vertical"
            style={{ flex: 1 }}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey) {
                e.preventDefault();
                submit();
              }
            }} />
          {credentials && <DictateButton credentials={credentials} input={box} setText={setTask} label="Dictate a task" />}
          <Button onClick={submit}><Play size={15} aria-hidden="true" />Start task</Button>
        </Flex>
        <Text as="p" size="2" className="hint">{texts.hint}</Text>
        <Flex gap="2" wrap="wrap">
          <Button variant="soft" color="gray" onClick={() => openInspector(agent.id)}><LayoutGrid size={15} aria-hidden="true" />Apps</Button>
          {sessions.length > 0 && (
            <Button variant="soft" color="gray" aria-expanded={open} onClick={() => { setOpen(!open); setAll(false); }}><History size={15} aria-hidden="true" />{sessionsToggle(sessions.length, open)}</Button>
          )}
        </Flex>
        {open && sessions.length > 0 && (
          <section aria-label={`Your sessions with ${name}`}>
            <Heading as="h4" size="2" mb="2">Your sessions with {name}</Heading>
            <ul className="plain-list list-rows">
              {shownSessions(sessions, all).map((s) => (
                <li key={s.id}><Button variant="ghost" data-session-id={s.id} onClick={() => openSession(agent.id, s.id)}>{s.title}</Button>
                  {s.at > 0 && <span className="hint"> · {new Date(s.at).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' })}</span>}</li>
              ))}
            </ul>
            {sessions.length > 3 && <Button variant="ghost" size="1" onClick={() => setAll(!all)}>{all ? 'Show less' : 'View all'}</Button>}
          </section>
        )}
      </Flex>
    </Card>
  );
}
