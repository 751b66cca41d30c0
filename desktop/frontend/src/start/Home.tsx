// The home without a selected agent: the roster's Tavrik ("Open Tavrik") or "Launch Tavrik", and
// the describe-an-agent page that creates and starts a first agent in one step. Both run as the
// one first-agent flow, tied to the app session they began in.
import { Button, Card, Flex, Heading, TextArea } from '@radix-ui/themes';
import { Sparkles, SlidersHorizontal } from 'lucide-react';
import { ErrorText } from '../kit/ErrorText';
import './start.css';
import { useEffect, useRef, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import type { Issue } from '../api/classify';
import { lifecycleBackend } from '../agent/backend';
import { creationBody } from '../rules/creation';
import { pickSize, randomAgentName, suggestDisplayName } from '../create/rules';
import { entitlements } from '../create/api';
import { HOSTED_PLACEMENT, PLACEMENT_HINTS, PlacementOptions, placementRefusal, placementRunner, type PlacementChoice } from '../create/Placement';
import { firstRunKey } from '../create/first_run';
import { launchTavrik, startFailedIssue, startOnce, waitForState, START_WAIT_MS, SLOW_START } from './launch';
import { progressText, startWaits, useProgressTick, type ProgressPhase } from '../agent/start_wait';
import { DESCRIBE_LIMIT, DESCRIBE_SUGGESTIONS, FirstAgentFlows, FLOW_TEXT, rosterTavrik, TAVRIK } from './tavrik';

export const flows = new FirstAgentFlows();
const materialiseNext = new Set<string>();

// "Retry" on a failed first-agent flow's issue: the shown home re-runs that flow with its prompt.
let retryHook: ((agentId: string) => boolean) | null = null;
/** Re-runs the failed flow of this agent when the home that ran it is shown; false otherwise. */
export function retryFirstAgentFlow(agentId: string): boolean {
  return retryHook?.(agentId) ?? false;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export function Home({ client, roster, onOpen, onIssue }: {
  client: BackendClient; roster: AgentSummary[]; onOpen(agent: AgentSummary): void; onIssue?(issue: Issue): void;
}) {
  const tavrik = rosterTavrik(roster);
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [launchError, setLaunchError] = useState<string | null>(null);
  const [running, setRunning] = useState<{ tavrik: boolean; name: string; step: ProgressPhase; since: number } | null>(null);
  useProgressTick(running !== null);
  const box = useRef<HTMLTextAreaElement>(null);
  const [advanced, setAdvanced] = useState(false);
  const [placement, setPlacement] = useState<PlacementChoice>(HOSTED_PLACEMENT);
  const [runnersListed, setRunnersListed] = useState(false);
  const placementVeto = placementRefusal(placement, runnersListed);
  // The app session the page belongs to: a new client (account or backend change) or leaving ends a flow.
  const live = useRef<{ client: BackendClient | null }>({ client });
  live.current.client = client;
  useEffect(() => () => {
    live.current.client = null;
  }, []);
  const guard = (began: BackendClient, text: string) => () => {
    if (live.current.client !== began) throw new Error(text);
  };
  const waitDeps = (still: () => void) => ({
    getAgent: (id: string) => client.agents.request<Record<string, unknown>>({ path: `/deployments/${encodeURIComponent(id)}` }),
    sleep, now: () => Date.now(), still,
  });
  // The last failed flow, kept for its issue's "Retry".
  const failed = useRef<{ agentId: string; tavrik: boolean; prompt: string } | null>(null);
  const fail = (e: unknown, tavrik: boolean, prompt: string) => {
    const id = (e as { agentId?: string }).agentId;
    if (!id || (e as Error).message === FLOW_TEXT.sessionChanged) return;
    failed.current = { agentId: id, tavrik, prompt };
    onIssue?.(startFailedIssue(id, e, Boolean((e as { workspaceGone?: boolean }).workspaceGone)));
  };
  useEffect(() => {
    retryHook = (agentId) => {
      const f = failed.current;
      if (!f || f.agentId !== agentId) return false;
      failed.current = null;
      if (f.tavrik) void launch();
      else void describe(f.prompt, f.agentId);
      return true;
    };
    return () => {
      retryHook = null;
    };
  });

  const launch = async () => {
    setLaunchError(null);
    const still = guard(client, FLOW_TEXT.sessionChanged);
    try {
      await flows.launch(true, TAVRIK.launchPrompt, async (flow) => {
        setRunning({ tavrik: true, name: TAVRIK.name, step: 'creating', since: Date.now() });
        const agent = await launchTavrik({
          ...waitDeps(still),
          reserve: () => client.agents.request({ method: 'POST', path: '/deployments/tavrik', attempts: 1 }),
          materialise: (id) => client.agents.request({ method: 'POST', path: `/deployments/${encodeURIComponent(id)}/create`, attempts: 1 }),
          deleteAgent: async (id) => {
            await client.agents.request({ method: 'DELETE', path: `/deployments/${encodeURIComponent(id)}`, attempts: 1, timeoutMs: 30_000, redirect: 'error' });
          },
          canDelete: true,
          start: (id) => {
            setRunning({ tavrik: true, name: TAVRIK.name, step: 'starting', since: Date.now() });
            return lifecycleBackend(client).start(id, new AbortController().signal);
          },
          select: (a) => {
            flow.agentId = String(a.id);
          },
          storage: sessionStorage,
          materialiseNext,
        });
        still();
        onOpen({ ...(agent as unknown as AgentSummary), id: String(agent.id), name: String(agent.display_name ?? agent.name ?? TAVRIK.name) });
      });
    } catch (e) {
      setLaunchError((e as Error).message || FLOW_TEXT.launchFailed);
      fail(e, true, TAVRIK.launchPrompt);
    } finally {
      setRunning(null);
    }
  };

  // `again`: a retry of a failed flow, with its prompt and the agent it already created.
  const describe = async (againPrompt?: string, againId?: string) => {
    const prompt = againPrompt ?? text.trim();
    if (!prompt) return;
    // The placement options can veto the launch before anything is sent.
    if (placementVeto && !againId) return setError(placementVeto);
    setError(null);
    const still = guard(client, FLOW_TEXT.sessionChanged);
    let mine = false;
    try {
      await flows.launch(false, prompt, async (flow) => {
        mine = true;
        const handle = againId ? (roster.find((a) => a.id === againId)?.handle ?? againId) : suggestDisplayName(roster.map((a) => a.handle), Math.floor(Math.random() * 30));
        let id = againId ?? '';
        let record: AgentSummary | null = roster.find((a) => a.id === id) ?? null;
        if (!againId) {
          setRunning({ tavrik: false, name: handle, step: 'creating', since: Date.now() });
          // Hosted agents get the largest size the plan still has a slot for.
          const size = placement.placement === 'hosted' ? pickSize(await entitlements(client).catch(() => null)) : null;
          still();
          const built = creationBody({
            runtime: 'opencode', name: randomAgentName(), description: prompt, handle, size: size ?? undefined, runner: placementRunner(placement),
          });
          if ('error' in built) throw new Error(built.error);
          const created = await client.createAgent(built.body);
          still();
          id = String(created.id ?? '');
          record = { ...(created as unknown as AgentSummary), id };
        }
        flow.agentId = id;
        sessionStorage.setItem(firstRunKey(id), prompt);
        setRunning({ tavrik: false, name: handle, step: 'starting', since: Date.now() });
        try {
          await startOnce({ ...waitDeps(still), start: (agentId) => lifecycleBackend(client).start(agentId, new AbortController().signal) }, id);
          // The conversation shows the start's steps and sends the stored prompt once the agent runs.
          startWaits.phase(id, 'starting');
          onOpen(record ?? ({ id, name: handle } as AgentSummary));
          await waitForState(waitDeps(still), id, ['RUNNING'], START_WAIT_MS, SLOW_START).catch((e) => {
            if ((e as Error).message !== FLOW_TEXT.sessionChanged) throw e;
          });
          startWaits.phase(id, 'connecting');
        } catch (e) {
          // The flow's issue (with its Retry) says what went wrong.
          startWaits.end(id);
          throw Object.assign(e as Error, { agentId: id });
        }
      });
    } catch (e) {
      // A flow ended by a change of session stops quietly.
      if ((e as Error).message === FLOW_TEXT.sessionChanged) return;
      setError((e as Error).message || FLOW_TEXT.createFailed);
      if (mine) fail(e, false, prompt);
    } finally {
      setRunning(null);
    }
  };
  return (
    <section className="home form-page" aria-label="Home">
      {tavrik ? (
        <Button size="4" variant="soft" className="tavrik-card" onClick={() => onOpen(tavrik)}><Sparkles size={20} aria-hidden="true" className="tavrik-icon" />Open {tavrik.name} <span className="hint">Your chief of staff</span></Button>
      ) : (
        <Button size="4" variant="soft" className="tavrik-card" disabled={running?.tavrik} onClick={() => void launch()}>
          <Sparkles size={20} aria-hidden="true" className="tavrik-icon" />{running?.tavrik ? 'Launching Tavrik…' : 'Launch Tavrik'} <span className="hint">Start your reserved Tavrik</span>
        </Button>
      )}
      {launchError && <ErrorText role="alert" data-testid="launch-error" text={launchError} />}
      <Card size="3" className="home-describe">
      <Heading as="h2" size="5" mb="1">What do you want your agent to do?</Heading>
      <p className="hint">Describe the outcome. Your agent starts with safe defaults and refines the same run in chat. Hosting is automatic unless you choose otherwise.</p>
      <TextArea ref={box} size="3" aria-label="Describe your agent" placeholder="I want an agent that…" maxLength={DESCRIBE_LIMIT} value={text}
        rows={3} resize="vertical" onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            void describe();
          }
        }} />
      {advanced && <p className={placementVeto ? 'error' : 'hint'} data-testid="placement-hint">{placementVeto ?? PLACEMENT_HINTS[placement.placement]}</p>}
      <Flex className="chips" gap="2" wrap="wrap" my="3">
        {DESCRIBE_SUGGESTIONS.map(([label, fill]) => <Button key={label} variant="surface" radius="full" onClick={() => { setText(fill); box.current?.focus(); }}>{label}</Button>)}
      </Flex>
      <Button variant="ghost" color="gray" aria-expanded={advanced} onClick={() => setAdvanced((v) => !v)}><SlidersHorizontal size={15} aria-hidden="true" />{advanced ? 'Hide advanced' : 'Advanced'}</Button>
      {advanced && <PlacementOptions client={client} value={placement} onChange={setPlacement} onListed={setRunnersListed} />}
      {running && (
        <div className="hint" role="status" data-testid="first-agent-progress">
          <p>Setting up {running.name}, your first agent…</p>
          {running.tavrik && <p>Send {running.name} a message to get started.</p>}
          <p>{progressText(running.step, Date.now() - running.since)}…</p>
        </div>
      )}
      {error && <ErrorText role="alert" text={error} />}
      </Card>
    </section>
  );
}
