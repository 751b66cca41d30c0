// The inspector's agent settings screen: icon, name, description, intro, starters and notifications,
// each field saved when it loses focus.
import { ErrorText } from '../kit/ErrorText';
import { Field, OpenRow, SectionCard } from '../kit/Form';
import { Callout, Flex, IconButton, Switch, Text, TextArea, TextField } from '@radix-ui/themes';
import { Upload } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import { avatarFallback } from '../api/agents';
import type { BackendClient } from '../api/client';
import { messageOf } from '../api/errors';
import { patchAgent } from './api';
import { normalizeStarters, notifyKey, notifyOn, voiceRepliesKey, type ScreenId } from './rules';
import { readStorage, writeStorage } from '../api/credentials';
import { useManagesAgent } from './use_manages';
import { switchVoiceReplies } from '../voice/VoiceReplies';
import { VOICE_REPLIES_CHANGED } from '../voice/voice_replies';
import { type Raw, uiOf, str, AvatarIcon } from './screen_shared';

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
