// The inspector's detail screens: agent settings, advanced settings with the runtime dialog, the
// desktop settings and the soul editor.
import { AVATAR_ICONS } from '../kit/AgentAvatar';
import { ErrorText } from '../kit/ErrorText';
import { Modal } from '../kit/Modal';
import { Field, FilePick, OpenRow, SectionCard } from '../kit/Form';
import { Badge, Box, Button, Callout, Card, Flex, Heading, IconButton, Select, Skeleton, Switch, Text, TextArea, TextField } from '@radix-ui/themes';
import { Plus, Upload } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import { avatarFallback, isRunnerOffline, runtimeFamily } from '../api/agents';
import type { BackendClient } from '../api/client';
import { messageOf } from '../api/errors';
import type { LifecycleRegistry } from '../agent/lifecycle';
import { DRAFT_FAILED, draftSoul } from '../create/api';
import { RUNTIME_CHOICES } from '../create/rules';
import { checkRole } from '../rules/creation';
import { checkAvatar, checkVoice } from '../rules/uploads';
import { runtimeLabel } from './labels';
import {
  ACCOUNT_CHANGED, agentFileAdapter, deleteAgentFile, getAgentRaw, patchAgent, sameAccount, secretNames,
  secretValue, setEnv,
} from './api';
import { LogView, ShellView } from './Computer';
import {
  OPENCLAW_ORIGIN_KEY, RESET_STATE_PATHS, desktopEnabled, droppedKeys, droppedText, fieldText, normalizeStarters, notifyKey,
  notifyOn, resetBlocked, voiceRepliesKey, resetDescription, runtimeChange, type KeyRow, type RuntimeForm, type ScreenId,
} from './rules';
import { readStorage, writeStorage } from '../api/credentials';
import { useManagesAgent } from './use_manages';
import { chooseGeneratedAvatar, overrideIcon } from '../kit/personas';
import { usePersonas } from '../kit/use_personas';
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
    <Field label={label} hint={status ?? undefined}>
      {multiline ? <TextArea {...props} rows={3} /> : <TextField.Root {...props} />}
      {error && <ErrorText role="alert" text={error} />}
    </Field>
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
    <Flex direction="column" gap="3" data-testid="agent-settings" data-read-only={owner ? undefined : '1'}>
      {!owner && <Callout.Root size="1" color="gray" role="note"><Callout.Text>Only the owner can change these settings.</Callout.Text></Callout.Root>}
      <SectionCard title="Profile">
        <Flex direction="column" gap="3">
          <IconPicker agent={agent} disabled={!owner} save={(i) => saveUi({ avatar: { icon_index: i } })} />
          <SavedField label="Name" readOnly={!owner} value={agent.handle ?? agent.name} max={60} check={(v) => (v.trim() ? null : 'Name is required.')}
            save={async (v) => { await patchAgent(client, agent.id, { handle: v.trim() }); onSaved?.(); }} />
          <SavedField label="Description" readOnly={!owner} value={str(ui.description)} max={2000} multiline placeholder="What this agent is for, in a few sentences"
            save={(v) => saveUi({ description: v })} />
        </Flex>
      </SectionCard>
      <SectionCard title="How I introduce myself">
        <Flex direction="column" gap="3">
          <SavedField label="Intro message" readOnly={!owner} value={str(ui.intro)} max={2000} multiline placeholder={`What ${agent.name} says first in a new chat`}
            save={(v) => saveUi({ intro: v })} />
          <fieldset className="kit-fieldset">
            <legend><Text size="2" weight="medium">Suggested starters</Text></legend>
            <Flex direction="column" gap="2">
              {starters.map((s, i) => (
                <TextField.Root key={i} aria-label={`Starter ${i + 1}`} maxLength={120} value={s} readOnly={!owner}
                  onChange={(e) => setStarters((list) => list.map((v, j) => (j === i ? e.target.value : v)))} onBlur={() => void leaveStarter()} />
              ))}
            </Flex>
            <Text as="p" size="1" color="gray" mt="2">Shown under the intro.{startersNote && <> {startersNote}</>}</Text>
          </fieldset>
        </Flex>
      </SectionCard>
      <SectionCard title="Preferences">
        <Flex direction="column" gap="3">
          {agent.avatar_audio_url ? (
            <Text as="label" size="2">
              <Flex gap="2" align="start">
                <Switch mt="1" aria-label="Voice replies" checked={voice} onCheckedChange={() => {
                  switchVoiceReplies(agent.id, !voice);
                  setVoice(!voice);
                }} />
                <span>Voice replies <Text as="span" color="gray" size="1">Agent replies read aloud — applies immediately.</Text></span>
              </Flex>
            </Text>
          ) : <Text as="p" size="2" color="gray">Voice replies: Upload audio to have your agent speak</Text>}
          <Text as="label" size="2">
            <Flex gap="2" align="start">
              <Switch mt="1" aria-label="Notifications" checked={notify} onCheckedChange={() => {
                writeStorage(notifyKey(agent.id), notify ? '0' : '1');
                setNotify(!notify);
              }} />
              <span>Notifications <Text as="span" color="gray" size="1">Get notified when this agent finishes or needs input.</Text></span>
            </Flex>
          </Text>
        </Flex>
      </SectionCard>
      {owner && (
        <>
          <OpenRow title="Advanced settings" hint="Runtime, placement, voice and session imports" onClick={() => open('advanced')} />
          <SectionCard title="Archive or delete">
            <Flex direction="column" gap="2">
              {agent.state === 'ARCHIVED'
                ? <OpenRow title="Restore agent" hint="Bring this agent back from the archive" onClick={() => open('lifecycle')} />
                : (
                  <>
                    <OpenRow title="Archive agent" hint="Pack storage away; restore anytime" onClick={() => open('lifecycle')} />
                    <OpenRow title="Delete agent" hint="Permanently delete this agent" onClick={() => open('lifecycle')} />
                  </>
                )}
            </Flex>
          </SectionCard>
        </>
      )}
    </Flex>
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
          <IconButton key={i} role="radio" aria-checked={chosen === i} aria-label={`Icon ${i + 1}`} data-icon={icon} disabled={disabled}
            radius="full" variant="solid" highContrast className="icon-swatch" style={{ background: color }} onClick={() => {
              const previous = chosen;
              setChosen(i);
              setError(null);
              save(i).catch((e) => {
                setChosen(previous);
                setError(messageOf(e));
              });
            }}><AvatarIcon icon={icon} /></IconButton>
        );
      })}
      {error && <ErrorText role="alert" text={error} />}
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
    <Flex direction="column" gap="1" className="fact-row">
      <Flex align="center" gap="2" wrap="wrap">
        <Text size="2" color="gray" className="fact-label">{label}</Text>
        {editing === null ? (
          <>
            <Text size="2" className={value ? 'fact-value' : 'fact-value hint'}>{value || 'Not set'}</Text>
            <Button variant="ghost" size="1" aria-label={`Edit ${label}`} onClick={() => setEditing(value)}>Edit</Button>
          </>
        ) : (
          <>
            <TextField.Root aria-label={label} value={editing} maxLength={max} autoFocus onChange={(e) => setEditing(e.target.value)} onKeyDown={(e) => {
              if (e.key === 'Enter') void commit();
              if (e.key === 'Escape') {
                setEditing(null);
                setError(null);
              }
            }} />
            <Button size="1" onClick={() => void commit()}>Save</Button>
            <Button size="1" variant="soft" color="gray" onClick={() => { setEditing(null); setError(null); }}>Cancel</Button>
          </>
        )}
      </Flex>
      {error && <ErrorText role="alert" text={error} />}
    </Flex>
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
    <Flex direction="column" gap="3" data-testid="advanced-settings">
      <SectionCard title="Identity">
        <Text as="p" size="1" color="gray" mb="2">How this agent appears across sessions and directories.</Text>
        <Flex direction="column" gap="2">
          <EditableFact label="Display name" value={agent.handle ?? ''} max={64}
            save={async (v) => { await patchAgent(client, agent.id, { handle: v || null }); onSaved?.(); }} />
          <EditableFact label="Role" value={typeof agent.meta?.role === 'string' ? agent.meta.role : ''} max={64} check={checkRole}
            save={async (v) => { await patchAgent(client, agent.id, { role: v || null }); onSaved?.(); }} />
          <Flex gap="2" wrap="wrap">
            <Button variant="soft" onClick={() => setMedia('avatar')}>Change avatar</Button>
            <Button variant="soft" onClick={() => setMedia('voice')}>Change voice</Button>
          </Flex>
        </Flex>
        {media && <MediaDialog kind={media} agent={agent} registry={registry} onClose={() => setMedia(null)} />}
        <Text as="p" size="1" color="gray" mt="2">Soul and standing instructions live in Context.</Text>
      </SectionCard>
      <SectionCard title="Runtime">
        <Flex direction="column" gap="2">
          <Text as="p" size="1" color="gray">Execution family, launch defaults, and placement.</Text>
          <Text as="p" size="2" weight="medium">{runtimeLabel(agent.runtime)}</Text>
          <Text as="p" size="2">Vrell-ACP product version: {agent.vrell_acp_version ?? 'unknown'}</Text>
          {!agent.vrell_acp_version && (
            <Text as="p" size="1" color="gray">No runtime version has been reported. Runtime defaults can be reset while stopped; this does not verify or install a particular release.</Text>
          )}
          <dl className="kit-kv">
            <dt>Runtime</dt><dd>{runtimeLabel(agent.runtime)}</dd>
            <dt>Size</dt><dd>{agent.size ?? '—'}</dd>
            <dt>Host</dt><dd>{agent.runner ? 'Local runner' : 'Quellan hosted'}{agent.hostname ? ` · ${agent.hostname}` : ''}</dd>
          </dl>
          <Flex gap="2" wrap="wrap">
            <Button onClick={() => setDialog(true)}>Change runtime</Button>
            {!agent.vrell_acp_version && <Button variant="soft" color="gray" onClick={() => setDialog(true)}>Reset runtime…</Button>}
          </Flex>
        </Flex>
      </SectionCard>
      <SectionCard title="Preferences">
        <Text as="p" size="1" color="gray" mb="2">Launch-time capabilities.</Text>
        <DesktopSwitch agent={agent} registry={registry} />
      </SectionCard>
      <SectionCard title="Diagnostics & data">
        <Text as="p" size="1" color="gray" mb="2">Runtime diagnostics and native session data.</Text>
        <Flex gap="2" wrap="wrap">
          {running && <Button variant="soft" color="gray" aria-pressed={diag === 'shell'} onClick={() => setDiag(diag === 'shell' ? null : 'shell')}>Shell access</Button>}
          <Button variant="soft" color="gray" aria-pressed={diag === 'logs'} onClick={() => setDiag(diag === 'logs' ? null : 'logs')}>Logs access</Button>
          <Button variant="soft" color="gray" disabled={importing === 'Queueing…'} onClick={async () => {
            setImporting('Queueing…');
            try {
              const r = await client.agents.request<Raw>({ method: 'POST', path: '/sessions/discovery', query: { agent_id: agent.id }, attempts: 1 });
              setImporting(r?.status === 'unsupported' || r?.unsupported === true
                ? 'Native session discovery is not supported by this runtime.' : 'Session import queued. Follow progress in the session list.');
            } catch (e) {
              setImporting(messageOf(e));
            }
          }}>Import sessions</Button>
        </Flex>
        <Text as="p" size="1" color="gray" mt="2">{importing ?? 'Discover native sessions and queue history import for all known and new sessions. Existing history is preserved.'}</Text>
        {diag === 'shell' && running && <Box mt="2"><ShellView agent={agent} client={client} /></Box>}
        {diag === 'logs' && <Box mt="2"><LogView agent={agent} client={client} /></Box>}
      </SectionCard>
      <OpenRow title="Agent lifecycle" hint="Start, stop, restore, archive or delete" onClick={() => open('lifecycle')} />
      {dialog && <ChangeRuntime agent={agent} client={client} onClose={() => setDialog(false)} onSaved={onSaved} />}
    </Flex>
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
  const title = avatar ? 'Change avatar' : 'Change voice';
  return (
    <Modal label={title} onClose={onClose} testId="media-dialog" width="520px">
      <Flex direction="column" gap="3" className="modal-body"
        onDragOver={(e) => e.preventDefault()} onDrop={(e) => {
          e.preventDefault();
          pick(e.dataTransfer.files[0]);
        }}>
        <Box>
          <Heading as="h2" size="4">{title}</Heading>
          <Text as="p" size="2" color="gray" data-testid="media-subtitle">{avatar ? 'PNG, JPEG, WebP or GIF.' : noVoiceApi ? 'Voice upload is not available in this environment.' : has ? 'Voice set' : 'No voice yet'}</Text>
        </Box>
        <Flex direction="column" align="center" gap="2" className="kit-drop">
          <Upload size={20} aria-hidden="true" />
          <Text as="p" size="2" className="drop">{avatar ? 'Drop an image to upload' : 'Drop an audio clip to upload'}</Text>
          <FilePick label={avatar ? 'Choose image' : 'Choose audio'} accept={avatar ? 'image/png,image/jpeg,image/webp,image/gif' : 'audio/*,video/mp4,video/webm'}
            onChange={(e) => pick(e.target.files?.[0])} />
        </Flex>
        {avatar && <GeneratedAvatars agent={agent} />}
        {(error ?? failure) && <ErrorText role="alert" text={(error ?? failure)!} />}
        <div className="kit-dialog-actions">
          {has && <Button variant="soft" color="red" onClick={() => held.current?.controller.request({ kind: avatar ? 'deleteAvatar' : 'deleteVoice' })}>
            {avatar ? 'Remove avatar' : 'Remove voice'}</Button>}
          <Button variant="soft" color="gray" onClick={onClose}>Close</Button>
        </div>
      </Flex>
    </Modal>
  );
}

/** The 16 generated avatars; a choice is a display override on this device only. */
function GeneratedAvatars({ agent }: { agent: AgentSummary }) {
  const personas = usePersonas();
  const stored = (uiOf(agent).avatar as Raw | undefined)?.icon_index;
  const chosen = overrideIcon(personas, agent.id) ?? (typeof stored === 'number' ? ((stored % 16) + 16) % 16 : null);
  return (
    <section aria-label="Generated avatar">
      <Text as="p" size="2" mb="2"><Text weight="medium">Generated avatar</Text> <Text color="gray" size="1">{agent.avatar_url ? 'Hidden by upload' : 'Used whenever no uploaded avatar is set.'}</Text></Text>
      <div role="radiogroup" aria-label="Generated avatars" className="icon-grid">
        {Array.from({ length: 16 }, (_, i) => {
          const { color, icon } = avatarFallback(agent.name, { ui: { avatar: { icon_index: i } } });
          return <IconButton key={i} role="radio" aria-checked={chosen === i} aria-label={`Generated avatar ${i + 1}`} data-icon={icon}
            radius="full" variant="solid" highContrast className="icon-swatch" style={{ background: color }} onClick={() => chooseGeneratedAvatar(agent.id, i)}><AvatarIcon icon={icon} /></IconButton>;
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
    <Text as="label" size="2">
      <Flex gap="2" align="start">
        <Switch mt="1" aria-label={label} checked={on} disabled={!stopped} onCheckedChange={() => {
          const h = registry.acquire(agent.id);
          h.controller.request({ kind: 'setDesktopEnabled', enabled: !on });
          h.release();
        }} />
        <span>{label} <Text as="span" color="gray" size="1">{text}</Text></span>
      </Flex>
    </Text>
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
    <Flex direction="column" gap="3" data-testid="desktop-settings">
      <Box><Badge size="2" color={status === 'Connected' ? 'green' : 'gray'}>{status}</Badge></Box>
      {!on && (
        <Callout.Root size="1" color="gray">
          <Callout.Text><Text weight="medium">Desktop is turned off</Text> <Text color="gray">Enable a managed graphical environment for browser and desktop-app work. This changes the agent’s launch environment.</Text></Callout.Text>
        </Callout.Root>
      )}
      <SectionCard title="Launch configuration">
        <DesktopSwitch agent={agent} registry={registry} label="Desktop environment" />
        <Text as="p" size="1" color="gray" mt="2">{running ? 'Stop the agent to change this — it writes launch env.' : agent.state === 'STOPPED' ? (on ? 'Enabled for the next launch.' : 'Available while the agent is stopped.') : ''}</Text>
      </SectionCard>
      <Flex gap="2" wrap="wrap">
        {running && on && <Button onClick={onOpen}>Open desktop</Button>}
        {running && !on && <Button onClick={() => lifecycle('stop')}>Stop agent to configure</Button>}
        {agent.state === 'STOPPED' && <Button onClick={() => lifecycle('start')}>{on ? 'Start agent to open desktop' : 'Start agent'}</Button>}
      </Flex>
    </Flex>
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
    <div className="kit-pair" key={`${which}${i}`}>
      <TextField.Root aria-label={`${which === 'env' ? 'Env' : 'Secret'} key ${i + 1}`} value={r.key}
        onChange={(e) => setForm({ ...form!, [which]: form![which].map((x, j) => (j === i ? { ...x, key: e.target.value } : x)) })} />
      <TextField.Root aria-label={`${which === 'env' ? 'Env' : 'Secret'} value ${i + 1}`} value={r.value}
        type={which === 'secrets' && !reveal.includes(i) ? 'password' : 'text'}
        onChange={(e) => setForm({ ...form!, [which]: form![which].map((x, j) => (j === i ? { ...x, value: e.target.value } : x)) })} />
      {which === 'secrets' && <Button variant="ghost" color="gray" onClick={() => setReveal((l) => (l.includes(i) ? l.filter((x) => x !== i) : [...l, i]))}>Reveal</Button>}
    </div>
  ));
  return (
    <Modal label="Change runtime" onClose={onClose} canClose={!busy} testId="change-runtime" width="640px">
      <Flex direction="column" gap="3" className="modal-body">
        <Box>
          <Heading as="h2" size="4">Change runtime</Heading>
          <Text as="p" size="2" color="gray">Current: {label}</Text>
        </Box>
        {!form ? (error ? null : (
          <Flex direction="column" gap="3" role="status" aria-label="Loading…">
            <Skeleton height="36px" /><Skeleton height="56px" /><Skeleton height="36px" />
          </Flex>
        )) : (
          <>
            <Field label="Runtime">
              <Select.Root value={form.runtime} onValueChange={(runtime) => setForm({ ...form, runtime })}>
                <Select.Trigger aria-label="Runtime" />
                <Select.Content position="popper">
                  {form.runtime && !RUNTIME_CHOICES.some((r) => r.id === form.runtime) && <Select.Item value={form.runtime}>{label}</Select.Item>}
                  {RUNTIME_CHOICES.map((r) => <Select.Item key={r.id} value={r.id}>{r.label}</Select.Item>)}
                </Select.Content>
              </Select.Root>
            </Field>
            <Flex align="center" gap="3" wrap="wrap" className="runtime-reset">
              <Box flexGrow="1" minWidth="180px">
                <Text as="p" size="2" weight="medium">Runtime defaults</Text>
                <Text as="p" size="1" color="gray">{resetDescription(current)}</Text>
              </Box>
              <Button variant="soft" color="gray" disabled={busy || blocked !== null} title={blocked ?? undefined} onClick={() => void reset()}>Reset</Button>
            </Flex>
            <Heading as="h3" size="2">Overrides</Heading>
            <Field label="Image" hint="Applies on next start. Use the reset above to restore this runtime's default.">
              <TextField.Root aria-label="Image" value={form.image} placeholder={`${label} default`} onChange={(e) => setForm({ ...form, image: e.target.value })} />
            </Field>
            <Field label="Custom entrypoint">
              <TextField.Root aria-label="Custom entrypoint" value={form.entrypoint} placeholder="/entrypoint.sh" onChange={(e) => setForm({ ...form, entrypoint: e.target.value })} />
            </Field>
            <Field label="Custom command">
              <TextField.Root aria-label="Custom command" value={form.command} placeholder="/usr/local/bin/opencode" onChange={(e) => setForm({ ...form, command: e.target.value })} />
            </Field>
            <div className="kit-stack runtime-group">
              <Heading as="h3" size="2">Env</Heading>
              {rows('env')}
              <Box><Button variant="soft" color="gray" onClick={() => setForm({ ...form, env: [...form.env, { key: '', value: '' }] })}><Plus size={14} aria-hidden="true" />Add env</Button></Box>
              <Text as="p" size="1" color="gray">Plaintext environment variables — replaces all env on next start.</Text>
            </div>
            <div className="kit-stack runtime-group">
              <Heading as="h3" size="2">Secrets</Heading>
              {secretError && <ErrorText text={secretError} />}
              {rows('secrets')}
              <Box><Button variant="soft" color="gray" onClick={() => setForm({ ...form, secrets: [...form.secrets, { key: '', value: '' }] })}><Plus size={14} aria-hidden="true" />Add secret</Button></Box>
              <Text as="p" size="1" color="gray">Stored encrypted — leave the value blank to keep the current secret. A key removed here is deleted.</Text>
            </div>
          </>
        )}
        {note && <Text as="p" size="2" color="gray" role="status" data-testid="runtime-note">{note}</Text>}
        {error && <ErrorText role="alert" data-testid="runtime-error" text={error} />}
        <div className="kit-dialog-actions">
          <Button disabled={busy || !form || JSON.stringify(form) === JSON.stringify(initial)} onClick={() => void apply()}>Apply</Button>
          <Button variant="soft" color="gray" onClick={onClose}>Cancel</Button>
        </div>
      </Flex>
    </Modal>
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
    <Card asChild size="1" className="kit-open-row soul-card">
      <button type="button" onClick={onOpen} data-testid="soul-card">
        <Text as="span" size="2" weight="medium" style={{ display: 'block' }}>Soul &amp; instructions</Text>
        {' '}<Text as="span" size="2" style={{ display: 'block' }}>How {agent.name} works</Text>
        {' '}<Text as="span" size="1" color="gray" style={{ display: 'block', whiteSpace: 'pre-wrap' }}>{text}</Text>
      </button>
    </Card>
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
    <Flex direction="column" gap="3" data-testid="soul-editor" data-drafting={drafting}>
      {load.phase === 'loading' && (
        <Flex direction="column" gap="2" role="status" aria-label="Loading…">
          <Skeleton height="14px" width="80%" /><Skeleton height="14px" width="65%" /><Skeleton height="14px" width="72%" />
        </Flex>
      )}
      {load.phase === 'failed' && (
        <Callout.Root color="red" size="1" className="error">
          <Callout.Text>Instructions unavailable. <Button size="1" variant="soft" color="gray" onClick={retry}>Retry</Button></Callout.Text>
        </Callout.Root>
      )}
      {load.phase === 'ready' && draft === null && (
        <>
          <pre className="soul" data-testid="soul-text">{load.soul.trim() ? load.soul : 'No instructions yet.'}</pre>
          <Box><Button onClick={() => edit(load.soul)}>Edit instructions</Button></Box>
        </>
      )}
      {load.phase === 'ready' && draft !== null && (
        <>
          <TextArea aria-label="Instructions" rows={12} maxLength={32768} value={draft} onChange={(e) => edit(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== 'Escape') return;
              draftGen.current++;
              setDrafting(false);
              setDraft(null);
            }} />
          <Flex gap="2" wrap="wrap">
            <Button disabled={draft === saved} onClick={() => void save()}>Save instructions</Button>
            <Button variant="soft" disabled={drafting} onClick={() => void generate()}>{drafting ? 'Drafting…' : 'Generate with AI'}</Button>
          </Flex>
        </>
      )}
      {status && <Text as="p" size="2" color="gray" role="status">{status}</Text>}
      {error && <ErrorText role="alert" text={error} />}
      <Text as="p" size="1" color="gray">Stored as this agent's Backend metadata. Account profile: Settings → General.</Text>
    </Flex>
  );
}

/** A picker swatch's icon, drawn like the avatar it picks. */
function AvatarIcon({ icon }: { icon: string }) {
  const Icon = AVATAR_ICONS[icon];
  return Icon ? <Icon size={15} color="#fff" aria-hidden="true" /> : null;
}
