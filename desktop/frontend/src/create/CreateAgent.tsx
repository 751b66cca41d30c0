// "New agent": identity, role, runtime and placement, then the agent is created (hosted agents get
// the largest free size), a chosen shared workspace granted, its first task stored, and it is started.
import { Box, Button, Card, Checkbox, Flex, Heading, RadioCards, Select, Spinner, Text, TextArea, TextField } from '@radix-ui/themes';
import { Cloud, Dices, HardDrive, Rocket, WandSparkles } from 'lucide-react';
import { ErrorState } from '../ui/kit/states';
import { Field } from '../ui/kit/Form';
import { RunnerSelect, type Runner } from './RunnerSelect';
import './create.css';
import { useEffect, useMemo, useRef, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import type { Issue } from '../api/classify';
import { messageOf } from '../api/errors';
import { startAndTrack } from '../start/start_wait';
import { creationBody, ROLE_PRESETS } from '../rules/creation';
import { entitlements, grantWorkspace, listWorkspaces } from './api';
import {
  checkCreateForm, CREATE_TEXT, creationFailure, CUSTOM_IMAGE, executorFor, pickSize, randomAgentName, RUNTIME_CHOICES, splitTags, suggestDisplayName,
} from './rules';

export { firstRunKey } from '../start/first_run';
import { firstRunKey } from '../start/first_run';
import { inDesktop } from '../desktop/ipc';
import { mapAgent } from '../api/agents';
import { MIREL_RELAY_URLS } from '../config/hosts';
import { desktopCalls, mirelPending, setMirel } from '../mirel/agent';
import { CODING_RUNTIMES, MIREL_TEXT } from '../mirel/rules';
import { DRAFT_FAILED, draftSoul } from '../inspector/api';

// Select items cannot carry an empty value: the "nothing chosen" items have names of their own.
const FRESH = '__fresh';
const NO_ROLE = '__none';
const OTHER = '__other';

export function CreateAgent({ client, roster, onCreated, onIssue, acquire }: {
  client: BackendClient; roster: AgentSummary[]; onCreated(agent: AgentSummary, issue: Issue | null): void;
  /** A failure that is also the workspace's issue (hosted capacity, a detached control plane). */
  onIssue(issue: Issue): void;
  /** The agent's lifecycle controller, which starts it and confirms the start against the roster. */
  acquire: Parameters<typeof startAndTrack>[0];
}) {
  const start = useMemo(() => Math.floor(Math.random() * 30), []);
  const [handle, setHandle] = useState(() => suggestDisplayName(roster.map((a) => (a as { handle?: string }).handle), start));
  const [name, setName] = useState(() => randomAgentName());
  const [workspaces, setWorkspaces] = useState<Array<{ id: string; name?: string; slug?: string }>>([]);
  const [workspace, setWorkspace] = useState('');
  const [role, setRole] = useState('');
  const [customRole, setCustomRole] = useState<string | null>(null);
  const [soul, setSoulText] = useState('');
  const [roleFocus, setRoleFocus] = useState('');
  const [drafting, setDrafting] = useState(false);
  const [draftError, setDraftError] = useState<string | null>(null);
  // A draft that lands after the user edited the soul is dropped.
  const draftGen = useRef(0);
  const setSoul = (text: string) => {
    draftGen.current++;
    setDrafting(false);
    setSoulText(text);
  };
  const [runtime, setRuntime] = useState(RUNTIME_CHOICES[0].id);
  const [placement, setPlacement] = useState<'hosted' | 'runner'>('hosted');
  const [runners, setRunners] = useState<Runner[] | null>(null);
  const [runnerNote, setRunnerNote] = useState<string | null>(null);
  const [runnerId, setRunnerId] = useState<string | null>(null);
  const [tags, setTags] = useState('');
  const [executor, setExecutor] = useState<'docker' | 'process'>('docker');
  const [folder, setFolder] = useState('');
  const [image, setImage] = useState('');
  const [task, setTask] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [mirel, setMirelOn] = useState(false);
  const mirelOffered = inDesktop() && CODING_RUNTIMES.includes(runtime) && !(placement === 'runner' && executor === 'process');

  useEffect(() => {
    listWorkspaces(client).then(setWorkspaces, () => setWorkspaces([]));
  }, [client]);
  useEffect(() => {
    if (placement !== 'runner' || runners) return;
    setRunnerNote('Loading runners…');
    client.listRunners().then((body) => {
      const list = (Array.isArray(body) ? body : ((body as { items?: Runner[] })?.items ?? [])) as Runner[];
      setRunners(list);
      setRunnerNote(list.length ? null : 'No runners registered yet; match by tags below.');
    }, () => {
      setRunners([]);
      setRunnerNote('Could not load your runners; match by tags below.');
    });
  }, [placement, runners, client]);

  const chooseRunner = (id: string) => {
    const runner = runners?.find((r) => r.id === id);
    if (!runner) return setRunnerId(null);
    const e = executorFor(runner.tags ?? []);
    if ('error' in e) return setError(e.error);
    setError(null);
    setRunnerId(id);
    if (e.executor) setExecutor(e.executor);
    if (e.executor === 'process') setImage('');
  };

  const draft = async () => {
    const gen = ++draftGen.current;
    setDrafting(true);
    setDraftError(null);
    const preset = ROLE_PRESETS.find(([id]) => id === role)?.[1] ?? null;
    const runtimeLabel = [...RUNTIME_CHOICES, CUSTOM_IMAGE].find((r) => r.id === runtime)?.label ?? runtime;
    try {
      const text = await draftSoul(client, {
        name: handle, role: customRole !== null ? customRole.trim() || null : preset, roleFocus: customRole !== null ? roleFocus.trim() || null : null,
        runtime: runtimeLabel, current: soul,
      });
      if (gen === draftGen.current) setSoulText(text);
    } catch (e) {
      if (gen === draftGen.current) setDraftError((e as Error).message || DRAFT_FAILED);
    } finally {
      if (gen === draftGen.current) setDrafting(false);
    }
  };

  const submit = async () => {
    if (busy) return;
    const tagList = splitTags(tags);
    const refused = checkCreateForm({
      placement, runtime, customRole, runnerId, tags: tagList, runnersListed: Boolean(runners?.length), folder, image: runtime === CUSTOM_IMAGE.id ? image : null,
    });
    if (refused) return setError(refused);
    setBusy(true);
    setError(null);
    try {
      const size = placement === 'hosted' ? pickSize(await entitlements(client).catch(() => null)) : null;
      const built = creationBody({
        runtime: runtime === CUSTOM_IMAGE.id ? CUSTOM_IMAGE.family : runtime, name, handle, description: soul,
        role: customRole !== null ? customRole.trim() : role || undefined, size: size ?? undefined,
        image: runtime === CUSTOM_IMAGE.id && executor !== 'process' ? image : undefined,
        runner: placement === 'runner' ? { tags: tagList, runner_id: runnerId, executor, cwd: folder } : null,
      });
      if ('error' in built) throw new Error(built.error);
      let created: Record<string, unknown>;
      try {
        created = await client.createAgent(built.body);
      } catch (e) {
        const failure = creationFailure(e, placement);
        if (failure.issue) onIssue(failure.issue);
        throw new Error(failure.text);
      }
      const id = String(created.id ?? '');
      // The agent is kept and started whether or not the workspace could be shared.
      if (workspace) await grantWorkspace(client, workspace, id).catch(() => {});
      if (task.trim()) sessionStorage.setItem(firstRunKey(id), task);
      if (mirelOffered && mirel) {
        // Mirel goes on before the first start; a failure leaves the agent created, its setup pending.
        const turned = await setMirel(client, desktopCalls, mapAgent({ ...created, id }), { enable: true, relay: MIREL_RELAY_URLS[0], created: true }, () => client)
          .catch((e: Error) => ({ error: e.message }));
        if ('error' in turned) {
          mirelPending.add(id);
          const mirelIssue: Issue = { id: `mirel:${id}`, kind: 'unknown', title: 'Mirel setup', detail: MIREL_TEXT.createdIncomplete, host: null, agentId: id, at: Date.now() };
          setError(MIREL_TEXT.createdIncomplete);
          onCreated({ ...(created as unknown as AgentSummary), id, name: String(created.name ?? name) }, mirelIssue);
          return;
        }
      }
      onCreated({ ...(created as unknown as AgentSummary), id, name: String(created.name ?? name) }, null);
      // The conversation that opens shows the start's progress and its outcome.
      void startAndTrack(acquire, id);
    } catch (e) {
      setError(messageOf(e) || CREATE_TEXT.failed);
    } finally {
      setBusy(false);
    }
  };

  const runtimes = placement === 'runner' ? [...RUNTIME_CHOICES, CUSTOM_IMAGE] : RUNTIME_CHOICES;
  return (
    <section className="create form-page" aria-label="New agent">
      <Heading as="h2" size="6" mb="1">New agent</Heading>
      <Card size="2" className="form-card">
        <div className="form-grid">
          <Field label="Display name"><TextField.Root aria-label="Display name" value={handle} onChange={(e) => setHandle(e.target.value)} /></Field>
          <Flex direction="column" gap="1" minWidth="0">
            <Text as="label" htmlFor="create-agent-name" size="2" weight="medium">Agent name</Text>
            <Flex gap="2" wrap="wrap">
              <Box flexGrow="1" minWidth="160px"><TextField.Root id="create-agent-name" aria-label="Agent name" value={name} onChange={(e) => setName(e.target.value)} /></Box>
              <Button variant="soft" color="gray" onClick={() => setName(randomAgentName())}><Dices size={15} aria-hidden="true" />Generate a new name</Button>
            </Flex>
          </Flex>
          <Field label="Workspace">
            <Select.Root value={workspace || FRESH} onValueChange={(v) => setWorkspace(v === FRESH ? '' : v)}>
              <Select.Trigger aria-label="Workspace" className="create-select" />
              <Select.Content position="popper">
                <Select.Item value={FRESH}>Start fresh — A clean workspace of its own.</Select.Item>
                {workspaces.length > 0 && (
                  <Select.Group>
                    <Select.Label>SHARED WORKSPACES</Select.Label>
                    {workspaces.filter((w) => w.id).map((w) => <Select.Item key={w.id} value={String(w.id)}>{w.name ?? w.slug ?? w.id}</Select.Item>)}
                  </Select.Group>
                )}
              </Select.Content>
            </Select.Root>
          </Field>
          <Field label="Role">
            <Select.Root value={customRole !== null ? OTHER : role || NO_ROLE} onValueChange={(v) => {
              if (v === OTHER) setCustomRole('');
              else {
                setCustomRole(null);
                setRole(v === NO_ROLE ? '' : v);
              }
            }}>
              <Select.Trigger aria-label="Role" className="create-select" />
              <Select.Content position="popper">
                <Select.Item value={NO_ROLE}>—</Select.Item>
                {ROLE_PRESETS.map(([id, label]) => <Select.Item key={id} value={id}>{label}</Select.Item>)}
                <Select.Item value={OTHER}>Something else</Select.Item>
              </Select.Content>
            </Select.Root>
          </Field>
          {customRole !== null && <Field label="Role identifier"><TextField.Root aria-label="Role identifier" value={customRole} onChange={(e) => setCustomRole(e.target.value)} /></Field>}
          {customRole !== null && (
            <Field label="Role focus for instruction drafting"><TextField.Root aria-label="Role focus for instruction drafting" value={roleFocus} onChange={(e) => setRoleFocus(e.target.value)} /></Field>
          )}
        </div>
        <Flex direction="column" gap="1" className="form-wide">
          <Text as="label" htmlFor="create-agent-soul" size="2" weight="medium">Agent soul</Text>
          <TextArea id="create-agent-soul" aria-label="Agent soul" value={soul} onChange={(e) => setSoul(e.target.value)} rows={4} resize="vertical" />
          <Flex gap="2" align="center" wrap="wrap" mt="1">
            <Button variant="soft" disabled={drafting} onClick={() => void draft()}>{drafting ? <Spinner size="1" /> : <WandSparkles size={15} aria-hidden="true" />}{drafting ? 'Drafting…' : 'Draft with AI'}</Button>
            {draftError && <Text size="2" color="red" role="alert">{draftError}</Text>}
          </Flex>
        </Flex>
      </Card>
      <Heading as="h3" size="3" mt="4" mb="2">Runtime</Heading>
      <RadioCards.Root aria-label="Runtime" value={runtime} onValueChange={setRuntime} columns={{ initial: '1', sm: '2', md: '3' }} size="1" gap="2">
        {runtimes.map((r, i) => (
          <RadioCards.Item key={r.id} value={r.id} className="choice-card">
            <Flex direction="column" gap="1" width="100%">
              <Text size="2" weight="bold">{r.label}{i === 0 && ' · Default'}</Text>
              <Text size="1" color="gray">{r.blurb}</Text>
            </Flex>
          </RadioCards.Item>
        ))}
      </RadioCards.Root>
      <Heading as="h3" size="3" mt="4" mb="2">Where it runs</Heading>
      <RadioCards.Root aria-label="Placement" value={placement} onValueChange={(v) => setPlacement(v as typeof placement)} columns={{ initial: '1', sm: '2' }} size="1" gap="2">
        <RadioCards.Item value="hosted" className="choice-card">
          <Flex direction="column" gap="1" width="100%"><Text size="2" weight="bold" className="choice-title"><Cloud size={14} aria-hidden="true" /> Quellan hosted</Text><Text size="1" color="gray">We run and manage the computer for you.</Text></Flex>
        </RadioCards.Item>
        <RadioCards.Item value="runner" className="choice-card">
          <Flex direction="column" gap="1" width="100%"><Text size="2" weight="bold" className="choice-title"><HardDrive size={14} aria-hidden="true" /> Local runner</Text><Text size="1" color="gray">Run on your computer or a machine you manage.</Text></Flex>
        </RadioCards.Item>
      </RadioCards.Root>
      {placement === 'runner' && (
        <Card size="2" mt="3" className="form-card">
          <div role="group" aria-label="Runner placement" className="form-grid">
            {runnerNote && (
              <Flex align="center" gap="2" className="form-wide">
                {runners === null && <Spinner size="1" />}
                <Text as="p" size="2" color="gray">{runnerNote}</Text>
              </Flex>
            )}
            {runners && runners.length > 0 && (
              <Field label="Runner">
                <RunnerSelect runners={runners} runnerId={runnerId} onChoose={chooseRunner} className="create-select" />
              </Field>
            )}
            <Field label="Runner tags"><TextField.Root aria-label="Runner tags" value={tags} onChange={(e) => setTags(e.target.value)} /></Field>
            <Field label="Executor">
              <Select.Root value={executor} onValueChange={(v) => setExecutor(v as 'docker' | 'process')}>
                <Select.Trigger aria-label="Executor" className="create-select" />
                <Select.Content position="popper">
                  <Select.Item value="docker">Docker</Select.Item><Select.Item value="process">Host process</Select.Item>
                </Select.Content>
              </Select.Root>
            </Field>
            <Field label="Working folder (optional)"><TextField.Root aria-label="Working folder (optional)" value={folder} onChange={(e) => setFolder(e.target.value)} /></Field>
            {runtime === CUSTOM_IMAGE.id && <Field label="Image reference"><TextField.Root aria-label="Image reference" value={image} onChange={(e) => setImage(e.target.value)} /></Field>}
          </div>
        </Card>
      )}
      <Card size="2" mt="4" className="form-card">
        {mirelOffered && (
          <Text as="label" size="2" className="check-row"><Checkbox aria-label="Turn on Mirel" checked={mirel} onCheckedChange={(on) => setMirelOn(on === true)} />Turn on Mirel</Text>
        )}
        <Flex direction="column" gap="1" className="form-wide">
          <Text as="label" htmlFor="create-first-task" size="2" weight="medium">First task</Text>
          <TextArea id="create-first-task" aria-label="First task" value={task} onChange={(e) => setTask(e.target.value)} rows={3} resize="vertical" />
        </Flex>
        <Flex gap="3" align="center" mt="3" wrap="wrap">
          <Button size="3" disabled={busy} onClick={() => void submit()}>{busy ? <Spinner /> : <Rocket size={16} aria-hidden="true" />}Create and start</Button>
        </Flex>
        {error && <Box mt="3"><ErrorState title={error} /></Box>}
      </Card>
    </section>
  );
}
