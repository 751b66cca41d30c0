// An agent's launch-time access, for the inspector's Connections: the GitHub token, the extra MCP
// servers, the chat connectors and the per-device switches of connected accounts. Each piece is
// self-contained (props: client, agent); the editors write only while the agent is stopped.
import { Modal } from '../kit/Modal';
import { ErrorText } from '../kit/ErrorText';
import { Field } from '../kit/Form';
import { Box, Button, Callout, Code, Flex, Heading, IconButton, Select, Switch, Text, TextArea, TextField } from '@radix-ui/themes';
import { X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { messageOf } from '../api/errors';
import { readStorage, writeStorage } from '../api/credentials';
import { PLATFORMS, checkMcpServers, type Platform } from '../rules/chat_platforms';
import { agentStore, listStates } from './api';
import { changeField, isSecretField, loadConnector, removeConnector, saveConnector, visibleFields, type FieldStore } from './access';
import {
  ACCESS_TEXT, GH_TOKEN, MCP_SECRET, accessLine, agentSwitches, githubState, mcpState, offKey, readOff, toggleOff, tokenToSave,
  type IntegrationState,
} from './rules';

type Props = { client: BackendClient; agent: AgentSummary };

const running = (agent: AgentSummary) => agent.state === 'RUNNING';
const writable = (agent: AgentSummary) => agent.state === 'STOPPED';

/** The agent's secret names, with loading, failure and retry. */
function useSecretNames(client: BackendClient, agentId: string) {
  const [names, setNames] = useState<string[] | null>(null);
  const [failed, setFailed] = useState(false);
  const load = () => {
    setFailed(false);
    agentStore.secretNames(client, agentId).then(setNames, () => setFailed(true));
  };
  useEffect(load, [client, agentId]); // eslint-disable-line react-hooks/exhaustive-deps
  return { names, failed, load, setNames };
}

function Dialog({ title, onClose, children }: { title: string; onClose: () => void; children: React.ReactNode }) {
  return (
    <Modal label={title} onClose={onClose} className="access">
      <Flex direction="column" gap="3" className="modal-body">
        <Flex align="center" gap="2">
          <Heading as="h2" size="4" style={{ flex: 1 }}>{title}</Heading>
          <IconButton variant="ghost" color="gray" aria-label="Close" onClick={onClose}><X size={16} aria-hidden="true" /></IconButton>
        </Flex>
        {children}
      </Flex>
    </Modal>
  );
}

const ReadOnly = ({ agent }: { agent: AgentSummary }) => (running(agent)
  ? <Callout.Root size="1" color="gray"><Callout.Text>{ACCESS_TEXT.readOnly}</Callout.Text></Callout.Root> : null);

/** One access row: its name, its state line and its buttons. */
function AccessRow({ testId, title, line, children }: { testId: string; title: string; line: string; children: React.ReactNode }) {
  return (
    <Flex align="center" gap="2" wrap="wrap" py="2" className="access-row" data-testid={testId}>
      <Box flexGrow="1" minWidth="160px">
        <Text as="div" size="2" weight="medium">{title}</Text>
        <Text as="div" size="1" color="gray">{line}</Text>
      </Box>
      {children}
    </Flex>
  );
}

export function GithubTokenRow({ client, agent }: Props) {
  const { names, failed, load, setNames } = useSecretNames(client, agent.id);
  const [open, setOpen] = useState(false);
  const [token, setToken] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const state = failed ? ACCESS_TEXT.secretsFailed : names ? githubState(names) : 'Loading…';
  const close = () => { setOpen(false); setToken(''); setError(null); };
  const save = async () => {
    const value = tokenToSave(token);
    if (value === null) return close();
    setBusy(true);
    try {
      await agentStore.setSecret(client, agent.id, GH_TOKEN, value);
      setNames((n) => [...(n ?? []).filter((k) => k !== GH_TOKEN), GH_TOKEN]);
      close();
    } catch {
      setError(ACCESS_TEXT.ghSaveFailed);
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    setBusy(true);
    try {
      await agentStore.deleteSecret(client, agent.id, GH_TOKEN);
      setNames((n) => (n ?? []).filter((k) => k !== GH_TOKEN));
      close();
    } catch {
      setError(ACCESS_TEXT.ghRemoveFailed);
    } finally {
      setBusy(false);
    }
  };
  return (
    <AccessRow testId="github-pat" title="GitHub PAT" line={accessLine(running(agent), `Agent secret · ${state}`)}>
      {failed && <Button size="1" variant="soft" color="gray" onClick={load}>Retry</Button>}
      <Button size="1" variant="soft" onClick={() => setOpen(true)}>{writable(agent) ? 'Edit' : 'View'}</Button>
      {open && (
        <Dialog title="Personal access token" onClose={close}>
          <ReadOnly agent={agent} />
          <Text as="p" size="2">Sets <Code>{GH_TOKEN}</Code> for direct GitHub CLI access in this agent. Applies on the next start.</Text>
          <Field label="Token" hint="Leave blank to keep the current secret. Remove deletes only GH_TOKEN.">
            <TextField.Root type="password" autoComplete="off" value={token} disabled={!writable(agent)} onChange={(e) => setToken(e.target.value)} />
          </Field>
          {error && <ErrorText role="alert" text={error} />}
          <div className="kit-dialog-actions">
            <Button disabled={!writable(agent) || busy} onClick={() => void save()}>Save</Button>
            <Button variant="soft" color="red" disabled={!writable(agent) || busy} onClick={() => void remove()}>Remove</Button>
          </div>
        </Dialog>
      )}
    </AccessRow>
  );
}

const MCP_PLACEHOLDER = JSON.stringify([{ name: 'docs', type: 'http', url: 'https://mcp.example.com/mcp', headers: [] }], null, 2);

export function McpServersRow({ client, agent }: Props) {
  const { names, failed, load, setNames } = useSecretNames(client, agent.id);
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const state = failed ? ACCESS_TEXT.secretsFailed : names ? mcpState(names) : 'Loading…';
  const close = () => { setOpen(false); setText(''); setError(null); };
  const reveal = async () => {
    setError(null);
    try {
      setText(await agentStore.secret(client, agent.id, MCP_SECRET) ?? '[]');
    } catch {
      setError(ACCESS_TEXT.mcpLoadFailed);
    }
  };
  const save = async () => {
    setError(null);
    let servers: unknown[];
    try {
      servers = checkMcpServers(text);
    } catch (e) {
      return setError(messageOf(e));
    }
    setBusy(true);
    try {
      await agentStore.setSecret(client, agent.id, MCP_SECRET, JSON.stringify(servers));
      setNames((n) => [...(n ?? []).filter((k) => k !== MCP_SECRET), MCP_SECRET]);
      close();
    } catch {
      setError(ACCESS_TEXT.mcpSaveFailed);
    } finally {
      setBusy(false);
    }
  };
  return (
    <AccessRow testId="mcp-servers" title="External MCP servers" line={accessLine(running(agent), `Agent secret · ${state}`)}>
      {failed && <Button size="1" variant="soft" color="gray" onClick={load}>Retry</Button>}
      <Button size="1" variant="soft" onClick={() => setOpen(true)}>{writable(agent) ? 'Edit' : 'View'}</Button>
      {open && (
        <Dialog title="Launch configuration" onClose={close}>
          <ReadOnly agent={agent} />
          <Text as="p" size="2">Enter the servers selected for this agent as a JSON array. Stored through the agent secret API as <Code>{MCP_SECRET}</Code>. Saving replaces the whole list and takes effect on a later explicit start with an MCP-enabled Vrell-ACP host.</Text>
          <Box><Button variant="soft" color="gray" onClick={() => void reveal()}>Load saved list (reveals credentials)</Button></Box>
          <Field label="Server definitions">
            <TextArea rows={8} className="mono" value={text} placeholder={MCP_PLACEHOLDER} disabled={!writable(agent)} onChange={(e) => setText(e.target.value)} />
          </Field>
          <Text as="p" size="1" color="gray">Stdio uses command, args and env without a type field. HTTP/SSE use type, url and headers; support depends on the native runtime. Use [] to select no additional servers. Blank leaves the saved list unchanged.</Text>
          <Text as="p" size="1" color="gray">This saves launch configuration, not live-session setup. It does not connect to or verify servers. No platform credentials are added automatically.</Text>
          {error && <ErrorText role="alert" text={error} />}
          <div className="kit-dialog-actions">
            <Button disabled={!writable(agent) || busy || !text.trim()} onClick={() => void save()}>Save launch list</Button>
          </div>
        </Dialog>
      )}
    </AccessRow>
  );
}

function fieldStore(client: BackendClient, agentId: string): FieldStore {
  return {
    secretNames: () => agentStore.secretNames(client, agentId),
    secret: (key) => agentStore.secret(client, agentId, key),
    env: () => agentStore.env(client, agentId),
    setSecret: (key, value) => agentStore.setSecret(client, agentId, key, value),
    deleteSecret: (key) => agentStore.deleteSecret(client, agentId, key),
    setEnv: (key, value) => agentStore.setEnv(client, agentId, key, value),
    deleteEnv: (key) => agentStore.deleteEnv(client, agentId, key),
  };
}

const MODES: Record<string, string[]> = { SLACK_MODE: ['socket', 'http'], TELEGRAM_MODE: ['polling', 'webhook'] };

export function ChatConnectorRow({ client, agent, platform }: Props & { platform: Platform }) {
  const label = PLATFORMS[platform].label;
  const [open, setOpen] = useState(false);
  const [values, setValues] = useState<Record<string, string>>({});
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const store = fieldStore(client, agent.id);
  const work = async (fn: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await fn();
    } catch (e) {
      setError(messageOf(e) || ACCESS_TEXT.connectorFailed);
    } finally {
      setBusy(false);
    }
  };
  const shown = visibleFields(platform, values);
  return (
    <AccessRow testId={`connector-${platform}`} title={label} line={accessLine(running(agent), saved ? ACCESS_TEXT.connectorSaved : ACCESS_TEXT.connectorLine)}>
      <Button size="1" variant="soft" onClick={() => setOpen(true)}>{writable(agent) ? 'Edit' : 'View'}</Button>
      {open && (
        <Dialog title={`${label} chat connector`} onClose={() => { setOpen(false); setError(null); }}>
          <ReadOnly agent={agent} />
          <Heading as="h3" size="2">Launch settings</Heading>
          <Text as="p" size="1" color="gray">Saves this connector's complete launch settings. Credentials use secrets; other fields use env. Blank optional fields are removed. Changes are saved per field and may partially succeed. Saving does not connect or verify credentials.</Text>
          <Text as="p" size="1" color="gray">The standalone adapters exist; automatic chat-adapter host activation is pending. Slack Socket Mode, Telegram polling/webhooks and Teams ingress require host support. Existing managed Mirel setup is separate.</Text>
          <Box><Button variant="soft" color="gray" disabled={busy} onClick={() => void work(async () => setValues(await loadConnector(platform, store)))}>Load saved settings (reveals credentials)</Button></Box>
          <fieldset className="kit-fieldset" disabled={!writable(agent)}>
            <legend><Text size="2" weight="medium">Connection fields</Text></legend>
            <Flex direction="column" gap="3">
              {shown.map((key) => (
                <Field key={key} label={<Code variant="ghost">{key}</Code>}>
                  {MODES[key] ? (
                    <Select.Root value={values[key] || PLATFORMS[platform].defaults[key]} disabled={!writable(agent)} onValueChange={(v) => setValues(changeField(platform, values, key, v))}>
                      <Select.Trigger aria-label={key} />
                      <Select.Content position="popper">
                        {MODES[key].map((m) => <Select.Item key={m} value={m}>{m}</Select.Item>)}
                      </Select.Content>
                    </Select.Root>
                  ) : (
                    <TextField.Root aria-label={key} type={isSecretField(platform, key) ? 'password' : 'text'} autoComplete="off" value={values[key] ?? ''}
                      disabled={!writable(agent)} onChange={(e) => setValues(changeField(platform, values, key, e.target.value))} />
                  )}
                </Field>
              ))}
            </Flex>
          </fieldset>
          {platform === 'teams' && <Text as="p" size="1" color="gray">Trusted service bases: nonempty JSON array of operator-approved HTTPS URLs ending in /. Uses single-tenant client-secret authentication.</Text>}
          {error && <ErrorText role="alert" text={error} />}
          <div className="kit-dialog-actions">
            <Button disabled={!writable(agent) || busy} onClick={() => void work(async () => { await saveConnector(platform, values, store); setSaved(true); })}>Save settings</Button>
            <Button variant="soft" color="red" disabled={!writable(agent) || busy} onClick={() => void work(async () => { await removeConnector(platform, store); setValues({}); setSaved(true); })}>Remove settings</Button>
          </div>
        </Dialog>
      )}
    </AccessRow>
  );
}

export function ChatConnectors({ client, agent }: Props) {
  return (
    <section aria-label="Chat connectors" className="access-group">
      <Heading as="h4" size="2" mt="3" mb="1">Chat connectors</Heading>
      {(Object.keys(PLATFORMS) as Platform[]).map((p) => <ChatConnectorRow key={p} client={client} agent={agent} platform={p} />)}
    </section>
  );
}

/** Connected accounts this agent may use; stored on this device only, nothing is sent. */
export function ConnectedAccountSwitches({ client, agent }: Props) {
  const [states, setStates] = useState<IntegrationState[] | null>(null);
  const [off, setOff] = useState<string[]>(() => readOff(readStorage(offKey(agent.id))));
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    listStates(client).then((s) => alive.current && setStates(s), () => alive.current && setStates([]));
    return () => { alive.current = false; };
  }, [client]);
  useEffect(() => setOff(readOff(readStorage(offKey(agent.id)))), [agent.id]);
  if (!states) return null;
  const switches = agentSwitches(states, off);
  if (!switches.length) return null;
  return (
    <section aria-label="Connected accounts" className="access-group">
      <Heading as="h4" size="2" mt="3" mb="1">Connected accounts</Heading>
      {switches.map((s) => (
        <Text as="label" key={s.key} size="2" className="access-row" data-provider={s.key}>
          <Flex gap="3" align="start" py="2">
            <Switch mt="1" aria-label={`${s.title} for this agent`} checked={s.on} onCheckedChange={(on) => {
              const next = toggleOff(off, s.key, on);
              setOff(next);
              writeStorage(offKey(agent.id), JSON.stringify(next));
            }} />
            <span><Text weight="medium">{s.title}</Text><br /><Text size="1" color="gray">{s.line}</Text></span>
          </Flex>
        </Text>
      ))}
    </section>
  );
}

/** Everything above, in the order the inspector shows it. */
export function AgentAccess({ client, agent }: Props) {
  return (
    <section aria-label="Agent access" data-testid="agent-access" className="agent-access">
      <Heading as="h4" size="2" mt="3" mb="1">Agent access</Heading>
      <GithubTokenRow client={client} agent={agent} />
      <McpServersRow client={client} agent={agent} />
      <ChatConnectors client={client} agent={agent} />
      <ConnectedAccountSwitches client={client} agent={agent} />
    </section>
  );
}
