// The inspector's detail screens: agent settings, advanced settings with the runtime dialog, the
// desktop settings and the soul editor.
import { AVATAR_ICONS } from '../ui/kit/AgentAvatar';
import { ErrorText } from '../ui/kit/ErrorText';
import { useEffect, useRef, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import { avatarFallback, isRunnerOffline, runtimeFamily } from '../api/agents';
import type { BackendClient } from '../api/client';
import { messageOf } from '../api/errors';
import type { LifecycleRegistry } from '../agent/lifecycle';
import { RUNTIME_CHOICES } from '../create/rules';
import { checkRole } from '../rules/creation';
import { checkAvatar, checkVoice } from '../rules/uploads';
import { runtimeLabel } from './labels';
import {
  ACCOUNT_CHANGED, DRAFT_FAILED, agentFileAdapter, deleteAgentFile, draftSoul, getAgentRaw, patchAgent, sameAccount, secretNames,
  secretValue, setEnv,
} from './api';
import { LogView, ShellView } from './Computer';
import {
  OPENCLAW_ORIGIN_KEY, RESET_STATE_PATHS, desktopEnabled, droppedKeys, droppedText, fieldText, normalizeStarters, notifyKey,
  notifyOn, resetBlocked, voiceRepliesKey, resetDescription, runtimeChange, type KeyRow, type RuntimeForm, type ScreenId,
} from './rules';
import { readStorage, writeStorage } from '../api/credentials';
import { useManagesAgent } from './use_manages';
import { chooseGeneratedAvatar, overrideIcon } from './personas';
import { usePersonas } from './use_personas';
import { switchVoiceReplies } from '../voice/VoiceReplies';
import { VOICE_REPLIES_CHANGED } from '../voice/voice_replies';

type Raw = Record<string, unknown>;
const uiOf = (agent: AgentSummary): Raw => ((agent.meta?.ui ?? {}) as Raw);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

// ---- Agent settings ----

/** A text field that saves when it loses focus, only when changed. */
function SavedField({ label, value, max, placeholder, multiline, save, check, readOnly = false }: {
  label: string; value: string; max: number; placeholder?: string; multiline?: boolean; readOnly?: boolean;
  save: (v: string) => Promise<unknown>; check?: (v: string) => string | null;
}) {
  const [text, setText] = useState(value);
  const [saved, setSaved] = useState(value);
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setText(value);
    setSaved(value);
  }, [value]);
  const blur = async () => {
    if (text === saved) return;
    const refused = check?.(text) ?? null;
    if (refused) return setError(refused);
    setError(null);
    setStatus('Saving…');
    try {
      await save(text);
      setSaved(text);
      setStatus('Saved.');
    } catch (e) {
      setStatus(null);
      setError(messageOf(e));
      setText(saved);
    }
  };
  const props = { 'aria-label': label, value: text, maxLength: max, placeholder, readOnly, onChange: (e: { target: { value: string } }) => setText(e.target.value), onBlur: () => void blur() };
  return (
    <label className="field">
      {label}
      {multiline ? <textarea {...props} /> : <input {...props} />}
      {status && <span className="hint">{status}</span>}
      {error && <span className="error" role="alert">{error}</span>}
    </label>
  );
}

export function SettingsScreen({ agent, client, open, onSaved }: { agent: AgentSummary; client: BackendClient; open: (s: ScreenId) => void; onSaved?: () => void }) {
  const owner = useManagesAgent(client, agent);
  const ui = uiOf(agent);
  const saveUi = async (patch: Raw) => {
    await patchAgent(client, agent.id, { ui: patch });
    onSaved?.();
  };
  const savedStarters = Array.isArray(ui.suggestions) ? (ui.suggestions as unknown[]).filter((s): s is string => typeof s === 'string') : [];
  const [starters, setStarters] = useState<string[]>(() => [...savedStarters, '', '', '', '', '', ''].slice(0, 6));
  const [startersNote, setStartersNote] = useState<string | null>(null);
  const savedRef = useRef(savedStarters);
  const [notify, setNotify] = useState(() => notifyOn(readStorage(notifyKey(agent.id))));
  const [voice, setVoice] = useState(() => readStorage(voiceRepliesKey(agent.id)) === '1');
  // Talk mode turns the switch on for its duration and back after.
  useEffect(() => {
    const on = () => setVoice(readStorage(voiceRepliesKey(agent.id)) === '1');
    window.addEventListener(VOICE_REPLIES_CHANGED, on);
    return () => window.removeEventListener(VOICE_REPLIES_CHANGED, on);
  }, [agent.id]);
  const leaveStarter = async () => {
    const next = normalizeStarters(starters);
    if (JSON.stringify(next) === JSON.stringify(savedRef.current)) return;
    // Counted as saved from the start, so leaving the next input meanwhile does not send it twice.
    const previous = savedRef.current;
    savedRef.current = next;
    try {
      await saveUi({ suggestions: next });
      setStartersNote('Saved.');
    } catch (e) {
      if (savedRef.current === next) savedRef.current = previous;
      setStartersNote(messageOf(e));
    }
  };
  return (
    <div data-testid="agent-settings" data-read-only={owner ? undefined : '1'}>
      {!owner && <p className="hint" role="note">Only the owner can change these settings.</p>}
      <h4>Profile</h4>
      <IconPicker agent={agent} disabled={!owner} save={(i) => saveUi({ avatar: { icon_index: i } })} />
      <SavedField label="Name" readOnly={!owner} value={agent.handle ?? agent.name} max={60} check={(v) => (v.trim() ? null : 'Name is required.')}
        save={async (v) => { await patchAgent(client, agent.id, { handle: v.trim() }); onSaved?.(); }} />
      <SavedField label="Description" readOnly={!owner} value={str(ui.description)} max={2000} multiline placeholder="What this agent is for, in a few sentences"
        save={(v) => saveUi({ description: v })} />
      <h4>How I introduce myself</h4>
      <SavedField label="Intro message" readOnly={!owner} value={str(ui.intro)} max={2000} multiline placeholder={`What ${agent.name} says first in a new chat`}
        save={(v) => saveUi({ intro: v })} />
      <fieldset>
        <legend>Suggested starters</legend>
        {starters.map((s, i) => (
          <input key={i} aria-label={`Starter ${i + 1}`} maxLength={120} value={s} readOnly={!owner}
            onChange={(e) => setStarters((list) => list.map((v, j) => (j === i ? e.target.value : v)))} onBlur={() => void leaveStarter()} />
        ))}
        <span className="hint">Shown under the intro.</span> {startersNote && <span className="hint">{startersNote}</span>}
      </fieldset>
      <h4>Preferences</h4>
      {agent.avatar_audio_url ? (
        <label className="row">
          <input type="checkbox" role="switch" aria-label="Voice replies" checked={voice} onChange={() => {
            switchVoiceReplies(agent.id, !voice);
            setVoice(!voice);
          }} /> Voice replies <span className="hint">Agent replies read aloud — applies immediately.</span>
        </label>
      ) : <p className="hint">Voice replies: Upload audio to have your agent speak</p>}
      <label className="row">
        <input type="checkbox" role="switch" aria-label="Notifications" checked={notify} onChange={() => {
          writeStorage(notifyKey(agent.id), notify ? '0' : '1');
          setNotify(!notify);
        }} /> Notifications <span className="hint">Get notified when this agent finishes or needs input.</span>
      </label>
      {owner && (
        <>
          <button className="plain" onClick={() => open('advanced')}>Advanced settings <span className="hint">Runtime, placement, voice and session imports</span></button>
          <h4>Archive or delete</h4>
          {agent.state === 'ARCHIVED'
            ? <button className="plain" onClick={() => open('lifecycle')}>Restore agent <span className="hint">Bring this agent back from the archive</span></button>
            : (
              <>
                <button className="plain" onClick={() => open('lifecycle')}>Archive agent <span className="hint">Pack storage away; restore anytime</span></button>
                <button className="plain" onClick={() => open('lifecycle')}>Delete agent <span className="hint">Permanently delete this agent</span></button>
              </>
            )}
        </>
      )}
    </div>
  );
}

/** The 16 generated icons; a choice shows at once and reverts when its save fails. */
function IconPicker({ agent, save, disabled = false }: { agent: AgentSummary; save: (index: number) => Promise<unknown>; disabled?: boolean }) {
  const stored = (uiOf(agent).avatar as Raw | undefined)?.icon_index;
  const [chosen, setChosen] = useState<number | null>(typeof stored === 'number' ? stored : null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => setChosen(typeof stored === 'number' ? stored : null), [stored]);
  return (
    <div role="radiogroup" aria-label="Icon" className="icon-grid">
      {Array.from({ length: 16 }, (_, i) => {
        const { color, icon } = avatarFallback(agent.name, { ui: { avatar: { icon_index: i } } });
        return (
          <button key={i} role="radio" aria-checked={chosen === i} aria-label={`Icon ${i + 1}`} data-icon={icon} disabled={disabled}
            style={{ background: color }} onClick={() => {
              const previous = chosen;
              setChosen(i);
              setError(null);
              save(i).catch((e) => {
                setChosen(previous);
                setError(messageOf(e));
              });
            }}><AvatarIcon icon={icon} /></button>
        );
      })}
      {error && <span className="error" role="alert">{error}</span>}
    </div>
  );
}

/** A fact with edit, save (Enter) and cancel (Escape); "Not set" when empty. */
function EditableFact({ label, value, max, check, save }: {
  label: string; value: string; max: number; check?: (v: string) => string | null; save: (v: string) => Promise<unknown>;
}) {
  const [editing, setEditing] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const commit = async () => {
    if (editing === null) return;
    const text = editing.trim();
    const refused = text ? check?.(text) ?? null : null;
    if (refused) return setError(refused);
    try {
      await save(text);
      setEditing(null);
      setError(null);
    } catch (e) {
      setError(messageOf(e));
    }
  };
  return (
    <div className="row">
      <span>{label}</span>
      {editing === null ? (
        <>
          <span className={value ? '' : 'hint'}>{value || 'Not set'}</span>
          <button className="plain" aria-label={`Edit ${label}`} onClick={() => setEditing(value)}>Edit</button>
        </>
      ) : (
        <>
          <input aria-label={label} value={editing} maxLength={max} autoFocus onChange={(e) => setEditing(e.target.value)} onKeyDown={(e) => {
            if (e.key === 'Enter') void commit();
            if (e.key === 'Escape') {
              setEditing(null);
              setError(null);
            }
          }} />
          <button onClick={() => void commit()}>Save</button>
          <button className="plain" onClick={() => { setEditing(null); setError(null); }}>Cancel</button>
        </>
      )}
      {error && <span className="error" role="alert">{error}</span>}
    </div>
  );
}

// ---- Advanced settings ----

export function AdvancedScreen({ agent, client, registry, open, onSaved }: {
  agent: AgentSummary; client: BackendClient; registry: LifecycleRegistry; open: (s: ScreenId) => void; onSaved?: () => void;
}) {
  const [dialog, setDialog] = useState(false);
  const [media, setMedia] = useState<'avatar' | 'voice' | null>(null);
  const [diag, setDiag] = useState<'shell' | 'logs' | null>(null);
  const [importing, setImporting] = useState<string | null>(null);
  const running = agent.state === 'RUNNING';
  return (
    <div data-testid="advanced-settings">
      <h4>Identity</h4>
      <p className="hint">How this agent appears across sessions and directories.</p>
      <EditableFact label="Display name" value={agent.handle ?? ''} max={64}
        save={async (v) => { await patchAgent(client, agent.id, { handle: v || null }); onSaved?.(); }} />
      <EditableFact label="Role" value={typeof agent.meta?.role === 'string' ? agent.meta.role : ''} max={64} check={checkRole}
        save={async (v) => { await patchAgent(client, agent.id, { role: v || null }); onSaved?.(); }} />
      <div className="row">
        <button className="plain" onClick={() => setMedia('avatar')}>Change avatar</button>
        <button className="plain" onClick={() => setMedia('voice')}>Change voice</button>
      </div>
      {media && <MediaDialog kind={media} agent={agent} registry={registry} onClose={() => setMedia(null)} />}
      <p className="hint">Soul and standing instructions live in Context.</p>
      <h4>Runtime</h4>
      <p className="hint">Execution family, launch defaults, and placement.</p>
      <p>{runtimeLabel(agent.runtime)}</p>
      <p>Vrell-ACP product version: {agent.vrell_acp_version ?? 'unknown'}</p>
      {!agent.vrell_acp_version && (
        <p className="hint">No runtime version has been reported. Runtime defaults can be reset while stopped; this does not verify or install a particular release.</p>
      )}
      <dl className="facts">
        <div><dt>Runtime</dt><dd>{runtimeLabel(agent.runtime)}</dd></div>
        <div><dt>Size</dt><dd>{agent.size ?? '—'}</dd></div>
        <div><dt>Host</dt><dd>{agent.runner ? 'Local runner' : 'Quellan hosted'}{agent.hostname ? ` · ${agent.hostname}` : ''}</dd></div>
      </dl>
      <div className="row">
        <button onClick={() => setDialog(true)}>Change runtime</button>
        {!agent.vrell_acp_version && <button className="plain" onClick={() => setDialog(true)}>Reset runtime…</button>}
      </div>
      <h4>Preferences</h4>
      <p className="hint">Launch-time capabilities.</p>
      <DesktopSwitch agent={agent} registry={registry} />
      <h4>Diagnostics &amp; data</h4>
      <p className="hint">Runtime diagnostics and native session data.</p>
      <div className="row">
        {running && <button className="plain" onClick={() => setDiag(diag === 'shell' ? null : 'shell')}>Shell access</button>}
        <button className="plain" onClick={() => setDiag(diag === 'logs' ? null : 'logs')}>Logs access</button>
        <button className="plain" disabled={importing === 'Queueing…'} onClick={async () => {
          setImporting('Queueing…');
          try {
            const r = await client.agents.request<Raw>({ method: 'POST', path: '/sessions/discovery', query: { agent_id: agent.id }, attempts: 1 });
            setImporting(r?.status === 'unsupported' || r?.unsupported === true
              ? 'Native session discovery is not supported by this runtime.' : 'Session import queued. Follow progress in the session list.');
          } catch (e) {
            setImporting(messageOf(e));
          }
        }}>Import sessions</button>
      </div>
      <p className="hint">{importing ?? 'Discover native sessions and queue history import for all known and new sessions. Existing history is preserved.'}</p>
      {diag === 'shell' && running && <ShellView agent={agent} client={client} />}
      {diag === 'logs' && <LogView agent={agent} client={client} />}
      <button className="plain" onClick={() => open('lifecycle')}>Agent lifecycle <span className="hint">Start, stop, restore, archive or delete</span></button>
      {dialog && <ChangeRuntime agent={agent} client={client} onClose={() => setDialog(false)} onSaved={onSaved} />}
    </div>
  );
}

/** Change avatar / Change voice: the upload check, then the upload or removal through the agent's controller. */
function MediaDialog({ kind, agent, registry, onClose }: { kind: 'avatar' | 'voice'; agent: AgentSummary; registry: LifecycleRegistry; onClose: () => void }) {
  const [error, setError] = useState<string | null>(null);
  const [, render] = useState(0);
  const held = useRef<ReturnType<LifecycleRegistry['acquire']> | null>(null);
  useEffect(() => {
    const h = registry.acquire(agent.id);
    held.current = h;
    const off = h.controller.subscribe(() => render((n) => n + 1));
    return () => {
      off();
      h.release();
      held.current = null;
    };
  }, [registry, agent.id]);
  const avatar = kind === 'avatar';
  const pick = (file: File | undefined) => {
    if (!file) return;
    const refused = avatar ? checkAvatar(file) : checkVoice(file);
    if (refused) return setError(refused);
    setError(null);
    held.current?.controller.request({ kind: avatar ? 'uploadAvatar' : 'uploadVoice', file });
  };
  const failure = held.current?.controller.failure ?? null;
  const has = avatar ? Boolean(agent.avatar_url) : Boolean(agent.avatar_audio_url);
  // The backend answered a voice upload with 404 or 405: it has no voice API here.
  const state = held.current?.controller.state;
  const noVoiceApi = state !== undefined && 'outcome' in state && state.outcome?.kind === 'voice-unavailable';
  return (
    <div className="modal">
      <div role="dialog" aria-modal="true" aria-label={avatar ? 'Change avatar' : 'Change voice'} className="runtime-dialog" data-testid="media-dialog"
        onDragOver={(e) => e.preventDefault()} onDrop={(e) => {
          e.preventDefault();
          pick(e.dataTransfer.files[0]);
        }}>
        <h3>{avatar ? 'Change avatar' : 'Change voice'}</h3>
        <p className="hint" data-testid="media-subtitle">{avatar ? 'PNG, JPEG, WebP or GIF.' : noVoiceApi ? 'Voice upload is not available in this environment.' : has ? 'Voice set' : 'No voice yet'}</p>
        <p className="drop">{avatar ? 'Drop an image to upload' : 'Drop an audio clip to upload'}</p>
        <label className="row">{avatar ? 'Choose image' : 'Choose audio'}
          <input type="file" aria-label={avatar ? 'Choose image' : 'Choose audio'} accept={avatar ? 'image/png,image/jpeg,image/webp,image/gif' : 'audio/*,video/mp4,video/webm'}
            onChange={(e) => pick(e.target.files?.[0])} />
        </label>
        {avatar && <GeneratedAvatars agent={agent} />}
        {has && <button className="plain" onClick={() => held.current?.controller.request({ kind: avatar ? 'deleteAvatar' : 'deleteVoice' })}>
          {avatar ? 'Remove avatar' : 'Remove voice'}</button>}
        {(error ?? failure) && <p className="error" role="alert">{error ?? failure}</p>}
        <button className="plain" onClick={onClose}>Close</button>
      </div>
    </div>
  );
}

/** The 16 generated avatars; a choice is a display override on this device only. */
function GeneratedAvatars({ agent }: { agent: AgentSummary }) {
  const personas = usePersonas();
  const stored = (uiOf(agent).avatar as Raw | undefined)?.icon_index;
  const chosen = overrideIcon(personas, agent.id) ?? (typeof stored === 'number' ? ((stored % 16) + 16) % 16 : null);
  return (
    <section aria-label="Generated avatar">
      <strong>Generated avatar</strong> <span className="hint">{agent.avatar_url ? 'Hidden by upload' : 'Used whenever no uploaded avatar is set.'}</span>
      <div role="radiogroup" aria-label="Generated avatars" className="icon-grid">
        {Array.from({ length: 16 }, (_, i) => {
          const { color, icon } = avatarFallback(agent.name, { ui: { avatar: { icon_index: i } } });
          return <button key={i} role="radio" aria-checked={chosen === i} aria-label={`Generated avatar ${i + 1}`} data-icon={icon}
            style={{ background: color }} onClick={() => chooseGeneratedAvatar(agent.id, i)}><AvatarIcon icon={icon} /></button>;
        })}
      </div>
    </section>
  );
}

function DesktopSwitch({ agent, registry, label = 'Desktop' }: { agent: AgentSummary; registry: LifecycleRegistry; label?: string }) {
  const on = desktopEnabled(agent.launchConfig, agent.routes, agent.has_desktop);
  const stopped = agent.state === 'STOPPED';
  const text = stopped ? (on ? 'Enabled — applies next start.' : 'Disabled for this agent.')
    : `${on ? 'Enabled.' : 'Disabled.'} Stop the agent to change this — it writes launch env.`;
  return (
    <label className="row">
      <input type="checkbox" role="switch" aria-label={label} checked={on} disabled={!stopped} onChange={() => {
        const h = registry.acquire(agent.id);
        h.controller.request({ kind: 'setDesktopEnabled', enabled: !on });
        h.release();
      }} /> {label} <span className="hint">{text}</span>
    </label>
  );
}

export function DesktopScreen({ agent, registry, onOpen }: { agent: AgentSummary; registry: LifecycleRegistry; onOpen: () => void }) {
  const on = desktopEnabled(agent.launchConfig, agent.routes, agent.has_desktop);
  const lifecycle = (kind: 'start' | 'stop') => {
    const h = registry.acquire(agent.id);
    h.controller.request({ kind });
    h.release();
  };
  const running = agent.state === 'RUNNING';
  const status = running ? (on ? (agent.routes && 'desktop' in agent.routes ? 'Connected' : 'Enabled · route applies next start') : 'Agent running · Desktop is off')
    : isRunnerOffline(agent) ? 'Desktop session unavailable' : 'Agent stopped · Desktop session unavailable';
  return (
    <div data-testid="desktop-settings">
      <p className="pill">{status}</p>
      {!on && (
        <p><strong>Desktop is turned off</strong> <span className="hint">Enable a managed graphical environment for browser and desktop-app work. This changes the agent’s launch environment.</span></p>
      )}
      <h4>Launch configuration</h4>
      <DesktopSwitch agent={agent} registry={registry} label="Desktop environment" />
      <p className="hint">{running ? 'Stop the agent to change this — it writes launch env.' : agent.state === 'STOPPED' ? (on ? 'Enabled for the next launch.' : 'Available while the agent is stopped.') : ''}</p>
      <div className="row">
        {running && on && <button onClick={onOpen}>Open desktop</button>}
        {running && !on && <button onClick={() => lifecycle('stop')}>Stop agent to configure</button>}
        {agent.state === 'STOPPED' && <button onClick={() => lifecycle('start')}>{on ? 'Start agent to open desktop' : 'Start agent'}</button>}
      </div>
    </div>
  );
}

// ---- Change runtime ----

function rowsOf(record: unknown): KeyRow[] {
  if (!record || typeof record !== 'object') return [];
  return Object.entries(record as Raw).map(([key, value]) => ({ key, value: typeof value === 'string' ? value : JSON.stringify(value) }));
}

function formOf(runtime: string, launch: Raw, secrets: string[]): RuntimeForm {
  return {
    runtime, image: fieldText(launch.image), entrypoint: fieldText(launch.entrypoint), command: fieldText(launch.command),
    env: rowsOf(launch.env), secrets: secrets.map((key) => ({ key, value: '' })),
  };
}

function ChangeRuntime({ agent, client, onClose, onSaved }: { agent: AgentSummary; client: BackendClient; onClose: () => void; onSaved?: () => void }) {
  const current = agent.runtime ?? '';
  const [initial, setInitial] = useState<RuntimeForm | null>(null);
  const [form, setForm] = useState<RuntimeForm | null>(null);
  const [secretError, setSecretError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [reveal, setReveal] = useState<number[]>([]);

  const load = async (answer?: Raw) => {
    const raw = answer ?? await getAgentRaw(client, agent.id);
    const launch = ((raw.launch_config ?? {}) as Raw);
    let names: string[] = [];
    try {
      names = await secretNames(client, agent.id);
      setSecretError(null);
    } catch {
      setSecretError('Could not load secret names.');
    }
    const f = formOf(String(raw.runtime ?? current), launch, names);
    setInitial(f);
    setForm(f);
  };
  useEffect(() => {
    load().catch((e) => setError(messageOf(e)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [agent.id]);

  const blocked = resetBlocked(agent.state, agent.stopped_at);
  const reset = async () => {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      const answer = await patchAgent(client, agent.id, { runtime: current, reset_image: true, launch_config: {} });
      const family = runtimeFamily(current);
      if (family === 'openclaw') await setEnv(client, agent.id, OPENCLAW_ORIGIN_KEY, '*').catch(() => {});
      const paths = RESET_STATE_PATHS[family] ?? [];
      if (paths.length) {
        // One adapter keeps one file grant for all the deletes; `.openclaw/devices` is a folder.
        const files = agentFileAdapter(client, agent.id);
        for (const path of paths) await deleteAgentFile(client, agent.id, path, true, files).catch(() => {});
      }
      const dropped = droppedKeys(answer);
      await load(answer.launch_config ? answer : undefined).catch(() => {});
      setNote(dropped.length ? droppedText(dropped) : 'Defaults restored — they apply on next start.');
      onSaved?.();
    } catch {
      setError('Could not reset the runtime defaults.');
    } finally {
      setBusy(false);
    }
  };

  const apply = async () => {
    if (!form || !initial) return;
    setError(null);
    setNote(null);
    setBusy(true);
    try {
      // The stored configuration, with its secret values read back, is the base of the rebuild.
      const raw = await getAgentRaw(client, agent.id);
      const stored: Raw = { ...((raw.launch_config ?? {}) as Raw) };
      const names = initial.secrets.map((r) => r.key);
      const values: Record<string, string> = {};
      for (const key of names) {
        const v = await secretValue(client, agent.id, key);
        if (v !== null) values[key] = v;
      }
      stored.secrets = values;
      const change = runtimeChange(initial, form, stored, current);
      if ('error' in change) return setError(change.error);
      if (!change.body) return onClose();
      const answer = await patchAgent(client, agent.id, change.body);
      onSaved?.();
      const dropped = droppedKeys(answer);
      if (dropped.length) {
        setNote(droppedText(dropped));
        return;
      }
      onClose();
    } catch (e) {
      setError(messageOf(e) || 'Could not apply the runtime change.');
    } finally {
      setBusy(false);
    }
  };

  const label = runtimeLabel(current);
  const rows = (which: 'env' | 'secrets') => form![which].map((r, i) => (
    <div className="row" key={`${which}${i}`}>
      <input aria-label={`${which === 'env' ? 'Env' : 'Secret'} key ${i + 1}`} value={r.key}
        onChange={(e) => setForm({ ...form!, [which]: form![which].map((x, j) => (j === i ? { ...x, key: e.target.value } : x)) })} />
      <input aria-label={`${which === 'env' ? 'Env' : 'Secret'} value ${i + 1}`} value={r.value}
        type={which === 'secrets' && !reveal.includes(i) ? 'password' : 'text'}
        onChange={(e) => setForm({ ...form!, [which]: form![which].map((x, j) => (j === i ? { ...x, value: e.target.value } : x)) })} />
      {which === 'secrets' && <button className="plain" onClick={() => setReveal((l) => (l.includes(i) ? l.filter((x) => x !== i) : [...l, i]))}>Reveal</button>}
    </div>
  ));
  return (
    <div className="modal">
      <div role="dialog" aria-modal="true" aria-label="Change runtime" className="runtime-dialog" data-testid="change-runtime">
        <h3>Change runtime</h3>
        <p className="hint">Current: {label}</p>
        {!form ? <p className="hint">Loading…</p> : (
          <>
            <label>Runtime
              <select aria-label="Runtime" value={form.runtime} onChange={(e) => setForm({ ...form, runtime: e.target.value })}>
                {!RUNTIME_CHOICES.some((r) => r.id === form.runtime) && <option value={form.runtime}>{label}</option>}
                {RUNTIME_CHOICES.map((r) => <option key={r.id} value={r.id}>{r.label}</option>)}
              </select>
            </label>
            <div className="row">
              <span>Runtime defaults</span>
              <span className="hint">{resetDescription(current)}</span>
              <button disabled={busy || blocked !== null} title={blocked ?? undefined} onClick={() => void reset()}>Reset</button>
            </div>
            <h4>Overrides</h4>
            <label>Image <input aria-label="Image" value={form.image} placeholder={`${label} default`} onChange={(e) => setForm({ ...form, image: e.target.value })} /></label>
            <p className="hint">Applies on next start. Use the reset above to restore this runtime's default.</p>
            <label>Custom entrypoint <input aria-label="Custom entrypoint" value={form.entrypoint} placeholder="/entrypoint.sh" onChange={(e) => setForm({ ...form, entrypoint: e.target.value })} /></label>
            <label>Custom command <input aria-label="Custom command" value={form.command} placeholder="/usr/local/bin/opencode" onChange={(e) => setForm({ ...form, command: e.target.value })} /></label>
            <h4>Env</h4>
            {rows('env')}
            <button className="plain" onClick={() => setForm({ ...form, env: [...form.env, { key: '', value: '' }] })}>Add env</button>
            <p className="hint">Plaintext environment variables — replaces all env on next start.</p>
            <h4>Secrets</h4>
            {secretError && <ErrorText text={secretError} />}
            {rows('secrets')}
            <button className="plain" onClick={() => setForm({ ...form, secrets: [...form.secrets, { key: '', value: '' }] })}>Add secret</button>
            <p className="hint">Stored encrypted — leave the value blank to keep the current secret. A key removed here is deleted.</p>
          </>
        )}
        {note && <p className="hint" role="status" data-testid="runtime-note">{note}</p>}
        {error && <ErrorText role="alert" data-testid="runtime-error" text={error} />}
        <div className="row">
          <button disabled={busy || !form || JSON.stringify(form) === JSON.stringify(initial)} onClick={() => void apply()}>Apply</button>
          <button className="plain" onClick={onClose}>Cancel</button>
        </div>
      </div>
    </div>
  );
}

// ---- Soul ----

type SoulLoad = { phase: 'loading' } | { phase: 'ready'; soul: string } | { phase: 'failed' };

function useSoul(agent: AgentSummary, client: BackendClient) {
  const [load, setLoad] = useState<SoulLoad>({ phase: 'loading' });
  const [tick, setTick] = useState(0);
  useEffect(() => {
    const abort = new AbortController();
    setLoad({ phase: 'loading' });
    getAgentRaw(client, agent.id, abort.signal).then((raw) => {
      const meta = (raw.meta ?? {}) as Raw;
      setLoad({ phase: 'ready', soul: str(meta.soul ?? raw.soul) });
    }, () => !abort.signal.aborted && setLoad({ phase: 'failed' }));
    return () => abort.abort();
  }, [client, agent.id, tick]);
  return { load, setLoad, retry: () => setTick((n) => n + 1) };
}

export function SoulCard({ agent, client, onOpen }: { agent: AgentSummary; client: BackendClient; onOpen: () => void }) {
  const { load } = useSoul(agent, client);
  const text = load.phase === 'loading' ? 'Loading instructions…' : load.phase === 'failed' ? 'Instructions unavailable.'
    : load.soul.trim() ? load.soul.split('\n').filter((l) => l.trim()).slice(0, 2).join('\n') : 'No instructions yet.';
  return (
    <button className="plain card" onClick={onOpen} data-testid="soul-card">
      <strong>Soul &amp; instructions</strong>
      <span>How {agent.name} works</span>
      <span className="hint" style={{ whiteSpace: 'pre-wrap' }}>{text}</span>
    </button>
  );
}

export function SoulEditor({ agent, client, onSaved }: { agent: AgentSummary; client: BackendClient; onSaved?: () => void }) {
  const { load, setLoad, retry } = useSoul(agent, client);
  const [draft, setDraft] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [drafting, setDrafting] = useState(false);
  // Any edit, cancel or account change makes a draft under way stale.
  const draftGen = useRef(0);
  const edit = (text: string) => {
    draftGen.current++;
    setDrafting(false);
    setDraft(text);
  };
  const saved = load.phase === 'ready' ? load.soul : '';
  const save = async () => {
    if (draft === null || draft === saved) return;
    setError(null);
    try {
      const text = draft;
      await patchAgent(client, agent.id, { soul: text });
      if (!(await sameAccount(client))) return setError(ACCOUNT_CHANGED);
      setLoad({ phase: 'ready', soul: text });
      setDraft(null);
      setStatus('Saved to Backend metadata.');
      onSaved?.();
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const generate = async () => {
    const gen = ++draftGen.current;
    setDrafting(true);
    setError(null);
    const role = typeof agent.meta?.role === 'string' ? agent.meta.role : null;
    try {
      const text = await draftSoul(client, { name: agent.name, role, runtime: runtimeLabel(agent.runtime), current: draft ?? saved });
      // A draft that lands after an edit or after signing in to another account is dropped.
      if (gen !== draftGen.current || !(await sameAccount(client))) return;
      setDraft(text);
    } catch (e) {
      if (gen === draftGen.current) setError(messageOf(e) || DRAFT_FAILED);
    } finally {
      if (gen === draftGen.current) setDrafting(false);
    }
  };
  return (
    <div data-testid="soul-editor" data-drafting={drafting}>
      {load.phase === 'loading' && <p className="hint">Loading…</p>}
      {load.phase === 'failed' && <p className="error">Instructions unavailable. <button className="plain" onClick={retry}>Retry</button></p>}
      {load.phase === 'ready' && draft === null && (
        <>
          <pre className="soul" data-testid="soul-text">{load.soul.trim() ? load.soul : 'No instructions yet.'}</pre>
          <button onClick={() => edit(load.soul)}>Edit instructions</button>
        </>
      )}
      {load.phase === 'ready' && draft !== null && (
        <>
          <textarea aria-label="Instructions" maxLength={32768} value={draft} onChange={(e) => edit(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== 'Escape') return;
              draftGen.current++;
              setDrafting(false);
              setDraft(null);
            }} />
          <div className="row">
            <button disabled={draft === saved} onClick={() => void save()}>Save instructions</button>
            <button disabled={drafting} onClick={() => void generate()}>{drafting ? 'Drafting…' : 'Generate with AI'}</button>
          </div>
        </>
      )}
      {status && <p className="hint" role="status">{status}</p>}
      {error && <ErrorText role="alert" text={error} />}
      <p className="hint">Stored as this agent's Backend metadata. Account profile: Settings → General.</p>
    </div>
  );
}

/** A picker swatch's icon, drawn like the avatar it picks. */
function AvatarIcon({ icon }: { icon: string }) {
  const Icon = AVATAR_ICONS[icon];
  return Icon ? <Icon size={15} color="#fff" aria-hidden="true" /> : null;
}
