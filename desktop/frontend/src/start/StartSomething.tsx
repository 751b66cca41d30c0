// "Start something": a typed or dictated task turned into a new session with an existing agent (whose
// ready-to-run tasks can fill the draft) or into a new agent.
import { Button, Card, Flex, Heading, Text, TextArea } from '@radix-ui/themes';
import { LoadingState } from '../kit/states';
import './start.css';
import { Play, Plus } from 'lucide-react';
import { AgentAvatar } from '../kit/AgentAvatar';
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
    <section className="start form-page" aria-label="Start something">
      <Heading as="h2" size="6" mb="3">{START_TEXT.title}</Heading>
      <Card size="2">
        <Flex gap="2" align="end">
          <TextArea ref={box} aria-label="Task" placeholder={taskPlaceholder(agent)} value={draft} onChange={(e) => setDraft(e.target.value)} rows={3} resize="vertical"
            style={{ flex: 1 }}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey) {
                e.preventDefault();
                start();
              }
            }} />
          <DictateButton credentials={client.credentials} input={box} setText={setDraft} label="Dictate a task" showIssues />
        </Flex>
        <Heading as="h3" size="3" mt="4" mb="2">{START_TEXT.existing}</Heading>
        <ul aria-label={START_TEXT.existing} className="agent-choices">
          {shown.map((a) => (
            <li key={a.id}><Button size="3" variant={a.id === agentId ? 'soft' : 'surface'} color={a.id === agentId ? undefined : 'gray'} aria-pressed={a.id === agentId}
              onClick={() => { setAgentId(a.id); setNote(null); }}>
              <AgentAvatar agent={a} size={24} /><span className="agent-choice-name">{a.name}</span>
            </Button></li>
          ))}
        </ul>
        <Flex gap="2" wrap="wrap" mt="2">
          {!all && agents.length > SHORT_LIST && <Button variant="soft" color="gray" onClick={() => setAll(true)}>{START_TEXT.all}</Button>}
          <Button variant="soft" color="gray" onClick={onCreate}><Plus size={15} aria-hidden="true" />{START_TEXT.create}</Button>
        </Flex>
        {agent && (
          <div role="group" aria-label={`Tasks for ${agent.name}`} className="start-tasks">
            <Heading as="h4" size="2" mt="4" mb="1">Tasks for {agent.name}</Heading>
            {jobs === null ? <LoadingState rows={2} label={START_TEXT.loading} /> : jobs.length === 0 ? <Text as="p" size="2" color="gray">{START_TEXT.noTasks}</Text> : (
              <ul className="start-task-rows">{jobs.map((j) => (
                <li key={j.id}>
                  <Button variant="ghost" color="gray" className="start-task" title={START_TEXT.fill} onClick={() => setDraft(j.prompt)}>{j.name || j.prompt}</Button>
                  <Text size="1" color="gray"> {scheduleText(j)}</Text>
                </li>
              ))}</ul>
            )}
            <Text as="p" size="2" color="gray" mt="2">{sessionHint(agent)}</Text>
          </div>
        )}
        <Flex gap="3" align="center" mt="4" wrap="wrap">
          <Button size="3" onClick={start}><Play size={16} aria-hidden="true" />Start task</Button>
          {note && <Text as="p" size="2" color="gray" role="status">{note}</Text>}
        </Flex>
      </Card>
    </section>
  );
}
