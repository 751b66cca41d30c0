// The inspector's advanced settings: identity and runtime facts, the avatar and voice uploads with the
// generated avatars, the desktop switch, shell and logs access, and the way to change the runtime.
import { ErrorText } from '../kit/ErrorText';
import { Modal } from '../kit/Modal';
import { FilePick, OpenRow, SectionCard } from '../kit/Form';
import { Box, Button, Flex, Heading, IconButton, Text, TextField } from '@radix-ui/themes';
import { Upload } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import { avatarFallback } from '../api/agents';
import type { BackendClient } from '../api/client';
import { messageOf } from '../api/errors';
import type { LifecycleRegistry } from '../agent/lifecycle';
import { checkRole } from '../rules/creation';
import { checkAvatar, checkVoice } from '../rules/uploads';
import { runtimeLabel } from './labels';
import { patchAgent } from './api';
import { LogView, ShellView } from './Computer';
import { type ScreenId } from './rules';
import { chooseGeneratedAvatar, overrideIcon } from '../kit/personas';
import { usePersonas } from '../kit/use_personas';
import { type Raw, uiOf, AvatarIcon } from './screen_shared';
import { DesktopSwitch } from './DesktopScreen';
import { ChangeRuntime } from './ChangeRuntime';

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
