// The Change runtime dialog: the new runtime's launch facts and secrets, the reset of the old runtime's
// state, and the one PATCH that applies them.
import { ErrorText } from '../kit/ErrorText';
import { Modal } from '../kit/Modal';
import { Field } from '../kit/Form';
import { Box, Button, Flex, Heading, Select, Skeleton, Text, TextField } from '@radix-ui/themes';
import { Plus } from 'lucide-react';
import { useEffect, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import { runtimeFamily } from '../api/agents';
import type { BackendClient } from '../api/client';
import { messageOf } from '../api/errors';
import { RUNTIME_CHOICES } from '../create/rules';
import { runtimeLabel } from './labels';
import { agentFileAdapter, deleteAgentFile, getAgentRaw, patchAgent, secretNames, secretValue, setEnv } from './api';
import { OPENCLAW_ORIGIN_KEY, RESET_STATE_PATHS, droppedKeys, droppedText, fieldText, resetBlocked, resetDescription, runtimeChange, type KeyRow, type RuntimeForm } from './rules';
import type { Raw } from './screen_shared';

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

export function ChangeRuntime({ agent, client, onClose, onSaved }: { agent: AgentSummary; client: BackendClient; onClose: () => void; onSaved?: () => void }) {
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
