// An agent's scheduled jobs: the "Available tasks" with "Run now", the list with its enable
// switches, and the New/Edit Scheduled Job editor. Mounted by the agent inspector.
import { ErrorText } from '../kit/ErrorText';
import { EmptyState, LoadingState } from '../kit/states';
import { Field } from '../kit/Form';
import { Badge, Box, Button, Card, Flex, Heading, IconButton, Select, Switch, Text, TextArea, TextField, Tooltip } from '@radix-ui/themes';
import { CalendarClock, Play, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import '../files/files.css';
import './routines.css';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { messageOf } from '../api/errors';
import { createRoutine, deleteRoutine, listRoutines, routinesHttp, updateRoutine } from './api';
import { runNow } from './run_now';
import {
  FREQUENCIES, MONTHS, TIME_HINT, WEEKDAYS, WEEKDAY_ORDER, MAX_DAY, canSave, createBody, formOf, formSentence, formatTime,
  newForm, parseTime, routineSentence, scheduleOf, templatesAt, updateBody, utcDate, type Frequency, type Routine, type RoutineDraft,
} from './rules';

/** The session picker's value for "New session each run" (a picker value cannot be empty). */
const NEW_EACH_RUN = '__new';

export interface RoutinesProps {
  client: BackendClient;
  agent: AgentSummary;
  /** The agent's sessions a job may post into (ACP agents only). */
  sessions?: Array<{ id: string; title?: string | null }>;
  /** Why the agent cannot chat now; "Run now" is disabled with this text. */
  chatBlocked?: string | null;
  onRunNow?: (prompt: string) => void;
}

function nextRun(at: string | null | undefined): string {
  const d = at ? new Date(at) : null;
  if (!d || Number.isNaN(d.getTime())) return '—';
  return `${utcDate(d)} ${formatTime(`${String(d.getUTCHours()).padStart(2, '0')}:${String(d.getUTCMinutes()).padStart(2, '0')}`)} UTC`;
}

export function Routines({ client, agent, sessions = [], chatBlocked, onRunNow }: RoutinesProps) {
  const http = useMemo(() => routinesHttp(client.credentials), [client]);
  const [routines, setRoutines] = useState<Routine[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [rowError, setRowError] = useState<string | null>(null);
  const [all, setAll] = useState(false);
  const [editing, setEditing] = useState<Routine | 'new' | null>(null);
  const seq = useRef(0);
  const blocked = chatBlocked !== undefined ? chatBlocked : agent.state === 'RUNNING' ? null : `Start ${agent.name} to run a task.`;

  const load = useCallback(async () => {
    const mine = ++seq.current;
    setError(null);
    try {
      const list = await listRoutines(http, agent.id);
      if (mine === seq.current) setRoutines(list);
    } catch (e) {
      if (mine === seq.current) setError(messageOf(e));
    }
  }, [http, agent.id]);
  useEffect(() => {
    setRoutines(null);
    void load();
  }, [load]);

  const toggle = async (r: Routine, enabled: boolean) => {
    setRowError(null);
    setRoutines((list) => list?.map((x) => (x.id === r.id ? { ...x, enabled } : x)) ?? null);
    try {
      const saved = await updateRoutine(http, r.id, { enabled });
      if (saved && typeof saved === 'object' && saved.id) setRoutines((list) => list?.map((x) => (x.id === r.id ? saved : x)) ?? null);
    } catch (e) {
      setRoutines((list) => list?.map((x) => (x.id === r.id ? { ...x, enabled: r.enabled } : x)) ?? null);
      setRowError(messageOf(e));
    }
  };
  const remove = async (r: Routine) => {
    setRowError(null);
    try {
      await deleteRoutine(http, r.id);
      setRoutines((list) => list?.filter((x) => x.id !== r.id) ?? null);
    } catch (e) {
      setRowError(messageOf(e));
    }
  };

  if (editing) {
    return (
      <RoutineEditor client={client} agent={agent} sessions={sessions} routine={editing === 'new' ? null : editing}
        onCancel={() => setEditing(null)}
        onSaved={(saved) => {
          setEditing(null);
          setRoutines((list) => {
            const rest = (list ?? []).filter((x) => x.id !== saved.id);
            return editing === 'new' ? [...rest, saved] : (list ?? []).map((x) => (x.id === saved.id ? saved : x));
          });
          void load();
        }} />
    );
  }

  const tasks = (routines ?? []).slice(0, all ? undefined : 3);
  return (
    <Card asChild size="2" mt="3">
    <section className="routines" data-testid="routines">
      {routines === null && !error && <LoadingState rows={2} label="Loading routines…" />}
      {error && <ErrorText role="alert" text={error}> <Button size="1" variant="soft" color="gray" onClick={() => void load()}>Retry</Button></ErrorText>}
      {routines && routines.length > 0 && (
        <Box data-testid="available-tasks" mb="3">
          <Heading as="h4" size="2" mb="1">Available tasks</Heading>
          <ul className="kit-rows">
            {tasks.map((r) => (
              <li key={r.id}>
                <Text size="2" className="kit-row-main">{r.name || r.prompt}</Text>{' '}
                <Button size="1" variant="soft" disabled={Boolean(blocked)} title={blocked ?? undefined} onClick={() => (onRunNow ? onRunNow(r.prompt) : runNow(agent.id, r.prompt))}><Play size={13} aria-hidden="true" />Run now</Button>
                {blocked && <Text size="1" color="gray"> {blocked}</Text>}
              </li>
            ))}
          </ul>
          {routines.length > 3 && <Button size="1" variant="ghost" onClick={() => setAll((v) => !v)}>{all ? 'Show less' : 'View all'}</Button>}
        </Box>
      )}
      <Flex className="routines-head" align="center" justify="between" gap="2" wrap="wrap" mb="2">
        <Heading as="h4" size="2">Routines {routines ? <Badge color="gray" radius="full">{routines.length}</Badge> : null}</Heading>
        <Button size="2" variant="soft" onClick={() => setEditing('new')}>New Scheduled Job +</Button>
      </Flex>
      {rowError && <ErrorText role="alert" text={rowError} />}
      {routines && routines.length === 0 && (
        <EmptyState title="Your work, on autopilot" icon={<CalendarClock size={22} />}>
          Make AI proactive instead of reactive. Your agent can monitor, report, follow up, and trigger workflows automatically on schedules — without waiting for someone to ask.
        </EmptyState>
      )}
      <ul className="kit-rows routine-list" data-testid="routine-list">
        {(routines ?? []).map((r) => (
          <li key={r.id} data-routine-id={r.id}>
            <Box className="kit-row-main">
              <Button variant="ghost" color="gray" className="wrap-button routine-open" onClick={() => setEditing(r)}>
                {r.name ? <><strong>{r.name}</strong> <span>{r.prompt}</span></> : <span>{r.prompt}</span>}
              </Button>
              <div className="hint routine-line" data-testid="routine-sentence">{routineSentence(r)}{r.session_id ? ` · session ${r.session_id}` : ''}</div>
              <div className="hint routine-line">Next run {nextRun(r.next_run_at)}</div>
            </Box>
            <Switch aria-label={`Enable ${r.name || r.prompt}`} checked={r.enabled} onCheckedChange={(on) => void toggle(r, on)} />
            <Tooltip content="Delete routine">
              <IconButton size="1" variant="ghost" color="gray" aria-label="Delete routine" onClick={() => void remove(r)}><Trash2 size={14} aria-hidden="true" /></IconButton>
            </Tooltip>
          </li>
        ))}
      </ul>
    </section>
    </Card>
  );
}

export interface RoutineEditorProps {
  client: BackendClient;
  agent: AgentSummary;
  sessions?: Array<{ id: string; title?: string | null }>;
  /** null: a new job. */
  routine: Routine | null;
  onSaved: (routine: Routine) => void;
  onCancel: () => void;
}

const ACP_RUNTIMES = new Set(['opencode', 'codex', 'claude-code', 'goose', 'kimi-code', 'pi', 'mirel-agent']);

export function RoutineEditor({ client, agent, sessions = [], routine, onSaved, onCancel }: RoutineEditorProps) {
  const http = useMemo(() => routinesHttp(client.credentials), [client]);
  const [draft, setDraft] = useState<RoutineDraft>(() => ({
    prompt: routine?.prompt ?? '', name: routine?.name ?? '', sessionId: routine?.session_id ?? '',
    form: routine ? formOf(routine) : newForm(),
  }));
  const [timeText, setTimeText] = useState(() => formatTime(draft.form.time));
  const [timeBad, setTimeBad] = useState(false);
  const [step, setStep] = useState(0);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const form = draft.form;
  const setForm = (over: Partial<typeof form>) => setDraft((d) => ({ ...d, form: { ...d.form, ...over } }));

  const commitTime = (text: string) => {
    const parsed = parseTime(text);
    setTimeBad(parsed === null);
    if (parsed) {
      setForm({ time: parsed });
      setTimeText(formatTime(parsed));
    }
  };

  const save = async () => {
    if (!canSave(draft) || timeBad || saving) return;
    const body = routine ? updateBody(routine, draft) : createBody(agent.id, draft);
    if ('error' in body && typeof body.error === 'string') return setError(body.error);
    setSaving(true);
    setError(null);
    try {
      const saved = routine
        ? (Object.keys(body).length ? await updateRoutine(http, routine.id, body) : routine)
        : await createRoutine(http, body);
      onSaved(saved && typeof saved === 'object' && saved.id ? saved : { ...(routine ?? {}), ...body } as Routine);
    } catch (e) {
      setError(messageOf(e) || 'Could not save the scheduled job.');
    } finally {
      setSaving(false);
    }
  };

  const raw = form.rawCron.trim() !== '';
  return (
    <Card asChild size="2" mt="3">
    <section className="routine-editor kit-stack" data-testid="routine-editor">
      <Box>
        <Heading as="h4" size="3">{routine ? 'Edit Scheduled Job' : 'New Scheduled Job'}</Heading>
        <Text as="p" size="2" color="gray">Run a prompt on a schedule</Text>
      </Box>
      <Field label="What should this job do?">
        <TextArea aria-label="What should this job do?" rows={4} value={draft.prompt} onChange={(ev) => setDraft({ ...draft, prompt: ev.target.value })} />
      </Field>
      <Flex className="templates" gap="2" wrap="wrap">
        {templatesAt(step).map(([label, text]) => (
          <Button key={label} size="1" variant="soft" color="gray" onClick={() => setDraft({ ...draft, prompt: text })}>{label}</Button>
        ))}
        <Button size="1" variant="ghost" onClick={() => setStep((s) => s + 1)}>More templates</Button>
      </Flex>
      <Field label="Name (optional)"><TextField.Root aria-label="Name" value={draft.name} onChange={(ev) => setDraft({ ...draft, name: ev.target.value })} /></Field>
      {ACP_RUNTIMES.has(agent.runtime ?? '') && (
        <Field label="Session">
          <Select.Root value={draft.sessionId || NEW_EACH_RUN} onValueChange={(v) => setDraft({ ...draft, sessionId: v === NEW_EACH_RUN ? '' : v })}>
            <Select.Trigger aria-label="Session" />
            <Select.Content position="popper">
              <Select.Item value={NEW_EACH_RUN}>New session each run</Select.Item>
              {draft.sessionId && !sessions.some((s) => s.id === draft.sessionId) && <Select.Item value={draft.sessionId}>{draft.sessionId}</Select.Item>}
              {sessions.filter((s) => s.id).map((s) => <Select.Item key={s.id} value={s.id}>{s.title || 'New session'}</Select.Item>)}
            </Select.Content>
          </Select.Root>
        </Field>
      )}
      <fieldset className="kit-fieldset routine-when" disabled={raw}>
        <Field label="Repeat">
          <Select.Root value={form.frequency} disabled={raw} onValueChange={(v) => setForm({ frequency: v as Frequency })}>
            <Select.Trigger aria-label="Repeat" />
            <Select.Content position="popper">
              {FREQUENCIES.map(([value, label]) => <Select.Item key={value} value={value}>{label}</Select.Item>)}
            </Select.Content>
          </Select.Root>
        </Field>
        <Flex gap="2" wrap="wrap" mt="2" align="center">
        {form.frequency === 'weekly' && (
          <Select.Root value={String(form.weekday)} disabled={raw} onValueChange={(v) => setForm({ weekday: Number(v) })}>
            <Select.Trigger aria-label="Weekday" />
            <Select.Content position="popper">
              {WEEKDAY_ORDER.map((d) => <Select.Item key={d} value={String(d)}>{WEEKDAYS[d]}</Select.Item>)}
            </Select.Content>
          </Select.Root>
        )}
        {form.frequency === 'annually' && (
          <Select.Root value={String(form.month)} disabled={raw} onValueChange={(v) => setForm({ month: Number(v) })}>
            <Select.Trigger aria-label="Month" />
            <Select.Content position="popper">
              {MONTHS.map((m, i) => <Select.Item key={m} value={String(i + 1)}>{m}</Select.Item>)}
            </Select.Content>
          </Select.Root>
        )}
        {(form.frequency === 'monthly' || form.frequency === 'annually') && (
          <Select.Root value={String(form.dayOfMonth)} disabled={raw} onValueChange={(v) => setForm({ dayOfMonth: Number(v) })}>
            <Select.Trigger aria-label="Day of month" />
            <Select.Content position="popper">
              {Array.from({ length: MAX_DAY }, (_, i) => <Select.Item key={i + 1} value={String(i + 1)}>{i + 1}</Select.Item>)}
            </Select.Content>
          </Select.Root>
        )}
        {form.frequency === 'none' && (
          <TextField.Root type="date" aria-label="Date" value={form.date} disabled={raw} onChange={(ev) => setForm({ date: ev.target.value })} />
        )}
        <TextField.Root aria-label="Time" value={timeText} onChange={(ev) => setTimeText(ev.target.value)} style={{ width: 120 }}
          onBlur={(ev) => commitTime(ev.target.value)} onKeyDown={(ev) => ev.key === 'Enter' && commitTime(timeText)} />
        </Flex>
        {timeBad && <ErrorText text={TIME_HINT} />}
      </fieldset>
      <Field label="Cron expression" hint="When set, this cron expression overrides the pickers above. All times are UTC.">
        <TextField.Root aria-label="Cron expression" className="mono" value={form.rawCron} placeholder="0 9 * * 1-5" onChange={(ev) => setForm({ rawCron: ev.target.value })} />
      </Field>
      {raw && 'error' in scheduleOf(form) && <ErrorText text={(scheduleOf(form) as { error: string }).error} />}
      <Text as="p" size="2" color="gray" data-testid="schedule-sentence">Scheduled for: {formSentence(form)} UTC</Text>
      {error && <ErrorText role="alert" text={error} />}
      <Flex gap="2" wrap="wrap">
        <Button disabled={!canSave(draft) || timeBad || saving} onClick={() => void save()}>Save</Button>
        <Button variant="soft" color="gray" disabled title="Coming soon">Run Test</Button>
        <Button variant="ghost" color="gray" onClick={onCancel}>Cancel</Button>
      </Flex>
    </section>
    </Card>
  );
}
