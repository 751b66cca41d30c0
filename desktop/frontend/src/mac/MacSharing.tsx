// Settings → Integrations → "This device" → "Mac sharing": the status row, the handle and the
// enable switch, one operation reviewed then published, and the publications with their copied
// instructions and withdrawal.
import { ErrorText } from '../kit/ErrorText';
import { Field } from '../kit/Form';
import { Badge, Box, Button, Card, Checkbox, Flex, Heading, Select, Text, TextField } from '@radix-ui/themes';
import { Laptop, Plus } from 'lucide-react';
import { useEffect, useState } from 'react';
import { macSharingStatus, macSharingWrite } from '../desktop/commands';
import { backendClient } from '../api/client';
import type { AgentSummary } from '../api/agents';
import { operationFacts, type Operation } from './requests';
import {
  agentInstruction, DEFAULT_FORM, formOperation, normaliseHandle, publicationStatus, publicationTitle, SHARING_TEXT, statusRow, type OperationForm,
  type Publication, type Snapshot,
} from './sharing';
import { writeClipboard } from '../desktop/clipboard';

const messageOf = (e: unknown, fallback: string) => (typeof e === 'string' && e ? e : (e as Error)?.message || fallback);

export function MacSharingRow() {
  const [snap, setSnap] = useState<Snapshot | null>(null);
  const [handle, setHandle] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [agents, setAgents] = useState<AgentSummary[]>([]);
  const [agentId, setAgentId] = useState('');
  const [form, setForm] = useState<OperationForm>(DEFAULT_FORM);
  const [review, setReview] = useState<Operation | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  useEffect(() => {
    macSharingStatus().then((s) => {
      setSnap(s as Snapshot);
      setHandle((h) => h || String((s as Snapshot).handle ?? ''));
    }, (e) => setError(messageOf(e, SHARING_TEXT.readFailed)));
    backendClient().then((c) => c.listAgents()).then((list) => {
      setAgents(list);
      setAgentId((id) => id || list[0]?.id || '');
    }, () => {});
  }, []);
  const enabled = Boolean(snap?.handle);
  const act = async (run: () => Promise<unknown>, fallback: string) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      const result = await run();
      if (result && typeof result === 'object' && !Array.isArray(result) && 'publications' in (result as object)) setSnap(result as Snapshot);
      return result;
    } catch (e) {
      setError(messageOf(e, fallback));
      return undefined;
    } finally {
      setBusy(false);
    }
  };
  const toggle = async (on: boolean) => {
    if (!on) return void act(() => macSharingWrite('mac_sharing_disable'), SHARING_TEXT.notConfirmed);
    const normal = normaliseHandle(handle);
    if ('error' in normal) return setError(normal.error);
    setHandle(normal.handle);
    await act(() => macSharingWrite('mac_sharing_enable', { handle: normal.handle }), SHARING_TEXT.notConfirmed);
  };
  const edit = (patch: Partial<OperationForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    setReview(null);
  };
  const startReview = async () => {
    const built = formOperation(form);
    if ('error' in built) return setError(built.error);
    const checked = await act(() => macSharingWrite('mac_sharing_prepare', { operation: built.operation }), SHARING_TEXT.notConfirmed);
    if (checked) setReview(checked as Operation);
  };
  const publish = async () => {
    if (!review) return setError(SHARING_TEXT.reviewFirst);
    const done = await act(() => macSharingWrite('mac_sharing_publish', { agentId, operation: review }), SHARING_TEXT.notConfirmed);
    if (done) setReview(null);
  };
  const copy = async (p: Publication) => {
    try {
      await writeClipboard(agentInstruction(p, snap?.handle));
      setCopied(p.exposure);
    } catch {
      setError(SHARING_TEXT.copyFailed);
    }
  };
  const row = snap ? statusRow(snap, enabled) : null;
  const agent = agents.find((a) => a.id === agentId);
  return (
    <Card asChild size="2"><section className="mac-sharing" aria-label="Mac sharing">
      <Flex align="center" gap="2" mb="1">
        <Laptop size={18} aria-hidden="true" />
        <Heading as="h4" size="2">Mac sharing</Heading>
      </Flex>
      {row && <Text as="p" size="2" weight="medium" data-testid="mac-status">{row.status}</Text>}
      {row?.availability && <Text as="p" size="2" color="gray">{row.availability}</Text>}
      <Flex direction="column" gap="3" mt="3">
        <Field label="Handle on this Mac">
          <TextField.Root aria-label="Handle on this Mac" placeholder="mbp" maxLength={63} disabled={enabled || busy}
            value={handle} onChange={(e) => setHandle(e.target.value)} />
        </Field>
        <Text as="label" size="2">
          <Flex gap="2" align="center">
            <Checkbox aria-label="Enable Mac publisher" checked={enabled} disabled={busy} onCheckedChange={(c) => void toggle(c === true)} /> Enable Mac publisher
          </Flex>
        </Text>
        <Text as="p" size="1" color="gray">Choose an agent and publish one exact connection or one-shot command from this Mac. Enabling the connection alone approves nothing.</Text>
        <Text as="p" size="1" color="gray">Starts disconnected by default. Disable withdraws current publications and never revives them later.</Text>
      </Flex>
      {enabled && (
        <Flex direction="column" gap="3" mt="4" className="publish" aria-label="Publish one operation" role="group">
          <Heading as="h5" size="2">Publish one operation</Heading>
          <Text as="p" size="1" color="gray">Publication is the owner approval. The selected agent does not receive a second prompt.</Text>
          <Flex gap="3" wrap="wrap">
            <Field label="Agent">
              <Select.Root value={agentId} onValueChange={(v) => { setAgentId(v); setReview(null); }}>
                <Select.Trigger aria-label="Agent" placeholder="No agents" />
                <Select.Content position="popper">
                  {agents.filter((a) => a.id).map((a) => <Select.Item key={a.id} value={a.id}>{a.name} · {a.state}</Select.Item>)}
                </Select.Content>
              </Select.Root>
            </Field>
            <Field label="Kind">
              <Select.Root value={form.kind} onValueChange={(v) => edit({ kind: v as OperationForm['kind'] })}>
                <Select.Trigger aria-label="Kind" />
                <Select.Content position="popper">
                  <Select.Item value="connect">Connect</Select.Item><Select.Item value="exec">Run once</Select.Item>
                </Select.Content>
              </Select.Root>
            </Field>
          </Flex>
          {form.kind === 'connect' ? (
            <Field label="Mac loopback port"><TextField.Root aria-label="Mac loopback port" inputMode="numeric" value={form.port} onChange={(e) => edit({ port: e.target.value })} /></Field>
          ) : (
            <>
              <Field label="Executable"><TextField.Root aria-label="Executable" className="mono" placeholder="/bin/echo" value={form.executable} onChange={(e) => edit({ executable: e.target.value })} /></Field>
              <Flex direction="column" gap="2" aria-label="Literal arguments" role="group">
                <Text size="2" weight="medium">Literal arguments</Text>
                {form.args.length === 0 && <Text as="p" size="1" color="gray">No arguments. Nothing is parsed as a shell command.</Text>}
                {form.args.map((a, i) => (
                  <TextField.Root key={i} aria-label={`Argument ${i + 1}`} className="mono" value={a} onChange={(e) => edit({ args: form.args.map((x, j) => (j === i ? e.target.value : x)) })} />
                ))}
                <Box><Button size="1" variant="soft" color="gray" onClick={() => edit({ args: [...form.args, ''] })}><Plus size={13} aria-hidden="true" />Add argument</Button></Box>
              </Flex>
              <Field label="Working directory (optional)"><TextField.Root aria-label="Working directory (optional)" className="mono" value={form.cwd} onChange={(e) => edit({ cwd: e.target.value })} /></Field>
              <Field label="Timeout in seconds"><TextField.Root aria-label="Timeout in seconds" inputMode="numeric" value={form.timeout} onChange={(e) => edit({ timeout: e.target.value })} /></Field>
              <Text as="label" size="2"><Flex gap="2" align="center"><Checkbox checked={form.pipedStdin} onCheckedChange={(c) => edit({ pipedStdin: c === true })} /> Allow piped stdin</Flex></Text>
            </>
          )}
          <Box><Button variant="soft" disabled={busy} onClick={() => void startReview()}>{form.kind === 'connect' ? 'Review connection' : 'Review command'}</Button></Box>
          {review && (
            <Card asChild size="2"><article className="mac-review" aria-label="Review">
              <Flex align="center" gap="2" wrap="wrap" mb="2"><Text weight="bold" size="2">{review.kind === 'connect' ? 'Review connection' : 'Review one command'}</Text> <Badge color="amber">Not published yet</Badge></Flex>
              <dl className="kit-kv">
                <div style={{ display: 'contents' }}><dt>Agent</dt><dd>{agent?.name ?? agentId}</dd></div>
                {operationFacts(review).map(([k, v]) => <div key={k} style={{ display: 'contents' }}><dt>{k}</dt><dd>{v}</dd></div>)}
              </dl>
              <Text as="p" size="1" color="gray" my="2">Publish only this exact operation for this agent. No listener or process starts during review.</Text>
              <Flex gap="2" wrap="wrap">
                <Button disabled={busy} onClick={() => void publish()}>{review.kind === 'connect' ? 'Publish connection' : 'Publish command once'}</Button>
                <Button variant="soft" color="gray" onClick={() => setReview(null)}>Cancel review</Button>
              </Flex>
            </article></Card>
          )}
        </Flex>
      )}
      {(snap?.publications?.length ?? 0) > 0 && <Heading as="h5" size="2" mt="4" mb="1">Publications on this Mac</Heading>}
      <ul className="kit-rows">
        {(snap?.publications ?? []).map((p) => (
          <li key={p.exposure} aria-label={publicationTitle(p, snap?.handle)} data-exposure={p.exposure} style={{ display: 'block' }}>
            <Flex align="center" gap="2" wrap="wrap"><strong>{publicationTitle(p, snap?.handle)}</strong> <Badge color={p.status === 'published' ? 'green' : 'gray'}>{publicationStatus(p.status)}</Badge></Flex>
            <dl className="kit-kv" style={{ margin: '6px 0' }}>
              <div style={{ display: 'contents' }}><dt>Publication expires</dt><dd>{new Date(p.expires_at_ms).toLocaleString()}</dd></div>
              <div style={{ display: 'contents' }}><dt>Exposure</dt><dd>{p.exposure}</dd></div>
            </dl>
            {p.status === 'published' && (
              <Flex gap="2" wrap="wrap">
                <Button size="1" variant="soft" onClick={() => void copy(p)}>{copied === p.exposure ? 'Copied' : 'Copy agent instruction'}</Button>
                <Button size="1" variant="soft" color="red" disabled={busy} onClick={() => void act(() => macSharingWrite('mac_sharing_withdraw', { exposure: p.exposure }), SHARING_TEXT.notConfirmed)}>Withdraw publication</Button>
              </Flex>
            )}
          </li>
        ))}
      </ul>
      {error && <ErrorText role="alert" text={error} />}
    </section></Card>
  );
}
