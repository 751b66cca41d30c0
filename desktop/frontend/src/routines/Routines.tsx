// An agent's scheduled jobs: the "Available tasks" with "Run now", the list with its enable
// switches, and the New/Edit Scheduled Job editor. Mounted by the agent inspector.
import { ErrorText } from '../ui/kit/ErrorText';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import '../files/files.css';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { messageOf } from '../api/errors';
import { createRoutine, deleteRoutine, listRoutines, routinesHttp, updateRoutine } from './api';
import { runNow } from './run_now';
import {
  FREQUENCIES, MONTHS, TIME_HINT, WEEKDAYS, WEEKDAY_ORDER, MAX_DAY, canSave, createBody, formOf, formSentence, formatTime,
  newForm, parseTime, routineSentence, scheduleOf, templatesAt, updateBody, utcDate, type Frequency, type Routine, type RoutineDraft,
} from './rules';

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
    <section className="routines" data-testid="routines">
      {routines === null && !error && <p className="hint">Loading routines…</p>}
      {error && <p className="error" role="alert">{error} <button onClick={() => void load()}>Retry</button></p>}
      {routines && routines.length > 0 && (
        <div data-testid="available-tasks">
          <h4>Available tasks</h4>
          <ul>
            {tasks.map((r) => (
              <li key={r.id}>
                <span>{r.name || r.prompt}</span>{' '}
                <button disabled={Boolean(blocked)} title={blocked ?? undefined} onClick={() => (onRunNow ? onRunNow(r.prompt) : runNow(agent.id, r.prompt))}>Run now</button>
                {blocked && <span className="hint"> {blocked}</span>}
              </li>
            ))}
          </ul>
          {routines.length > 3 && <button className="plain" onClick={() => setAll((v) => !v)}>{all ? 'Show less' : 'View all'}</button>}
        </div>
      )}
      <div className="routines-head">
        <h4>Routines {routines ? <span className="hint">{routines.length}</span> : null}</h4>
        <button onClick={() => setEditing('new')}>New Scheduled Job +</button>
      </div>
      {rowError && <ErrorText role="alert" text={rowError} />}
      {routines && routines.length === 0 && (
        <div className="empty">
          <strong>Your work, on autopilot</strong>
          <p className="hint">Make AI proactive instead of reactive. Your agent can monitor, report, follow up, and trigger workflows automatically on schedules — without waiting for someone to ask.</p>
        </div>
      )}
      <ul data-testid="routine-list">
        {(routines ?? []).map((r) => (
          <li key={r.id} data-routine-id={r.id}>
            <button className="plain" onClick={() => setEditing(r)}>
              {r.name ? <><strong>{r.name}</strong> <span>{r.prompt}</span></> : <span>{r.prompt}</span>}
            </button>
            <div className="hint" data-testid="routine-sentence">{routineSentence(r)}{r.session_id ? ` · session ${r.session_id}` : ''}</div>
            <div className="hint">Next run {nextRun(r.next_run_at)}</div>
            <label>
              <input type="checkbox" role="switch" aria-label={`Enable ${r.name || r.prompt}`} checked={r.enabled}
                onChange={(ev) => void toggle(r, ev.target.checked)} />
            </label>
            <button className="plain" aria-label="Delete routine" onClick={() => void remove(r)}>Delete routine</button>
          </li>
        ))}
      </ul>
    </section>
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
    <section className="routine-editor" data-testid="routine-editor">
      <h4>{routine ? 'Edit Scheduled Job' : 'New Scheduled Job'}</h4>
      <p className="hint">Run a prompt on a schedule</p>
      <label>What should this job do?
        <textarea aria-label="What should this job do?" value={draft.prompt} onChange={(ev) => setDraft({ ...draft, prompt: ev.target.value })} />
      </label>
      <div className="templates">
        {templatesAt(step).map(([label, text]) => (
          <button key={label} className="plain" onClick={() => setDraft({ ...draft, prompt: text })}>{label}</button>
        ))}
        <button className="plain" onClick={() => setStep((s) => s + 1)}>More templates</button>
      </div>
      <label>Name (optional) <input aria-label="Name" value={draft.name} onChange={(ev) => setDraft({ ...draft, name: ev.target.value })} /></label>
      {ACP_RUNTIMES.has(agent.runtime ?? '') && (
        <label>Session
          <select aria-label="Session" value={draft.sessionId} onChange={(ev) => setDraft({ ...draft, sessionId: ev.target.value })}>
            <option value="">New session each run</option>
            {draft.sessionId && !sessions.some((s) => s.id === draft.sessionId) && <option value={draft.sessionId}>{draft.sessionId}</option>}
            {sessions.map((s) => <option key={s.id} value={s.id}>{s.title || 'New session'}</option>)}
          </select>
        </label>
      )}
      <fieldset disabled={raw}>
        <label>Repeat
          <select aria-label="Repeat" value={form.frequency} onChange={(ev) => setForm({ frequency: ev.target.value as Frequency })}>
            {FREQUENCIES.map(([value, label]) => <option key={value} value={value}>{label}</option>)}
          </select>
        </label>
        {form.frequency === 'weekly' && (
          <select aria-label="Weekday" value={form.weekday} onChange={(ev) => setForm({ weekday: Number(ev.target.value) })}>
            {WEEKDAY_ORDER.map((d) => <option key={d} value={d}>{WEEKDAYS[d]}</option>)}
          </select>
        )}
        {form.frequency === 'annually' && (
          <select aria-label="Month" value={form.month} onChange={(ev) => setForm({ month: Number(ev.target.value) })}>
            {MONTHS.map((m, i) => <option key={m} value={i + 1}>{m}</option>)}
          </select>
        )}
        {(form.frequency === 'monthly' || form.frequency === 'annually') && (
          <select aria-label="Day of month" value={form.dayOfMonth} onChange={(ev) => setForm({ dayOfMonth: Number(ev.target.value) })}>
            {Array.from({ length: MAX_DAY }, (_, i) => <option key={i + 1} value={i + 1}>{i + 1}</option>)}
          </select>
        )}
        {form.frequency === 'none' && (
          <input type="date" aria-label="Date" value={form.date} onChange={(ev) => setForm({ date: ev.target.value })} />
        )}
        <input aria-label="Time" value={timeText} onChange={(ev) => setTimeText(ev.target.value)}
          onBlur={(ev) => commitTime(ev.target.value)} onKeyDown={(ev) => ev.key === 'Enter' && commitTime(timeText)} />
        {timeBad && <span className="error">{TIME_HINT}</span>}
      </fieldset>
      <label>Cron expression
        <input aria-label="Cron expression" value={form.rawCron} placeholder="0 9 * * 1-5" onChange={(ev) => setForm({ rawCron: ev.target.value })} />
      </label>
      <p className="hint">When set, this cron expression overrides the pickers above. All times are UTC.</p>
      {raw && 'error' in scheduleOf(form) && <p className="error">{(scheduleOf(form) as { error: string }).error}</p>}
      <p className="hint" data-testid="schedule-sentence">Scheduled for: {formSentence(form)} UTC</p>
      {error && <ErrorText role="alert" text={error} />}
      <div>
        <button disabled={!canSave(draft) || timeBad || saving} onClick={() => void save()}>Save</button>
        <button disabled title="Coming soon">Run Test</button>
        <button className="plain" onClick={onCancel}>Cancel</button>
      </div>
    </section>
  );
}
