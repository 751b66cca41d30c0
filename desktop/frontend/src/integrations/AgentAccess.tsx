// An agent's launch-time access, for the inspector's Connections: the GitHub token, the extra MCP
// servers, the chat connectors and the per-device switches of connected accounts. Each piece is
// self-contained (props: client, agent); the editors write only while the agent is stopped.
import { Modal } from '../ui/kit/Modal';
import { ErrorText } from '../ui/kit/ErrorText';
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
      <div className="modal-body">
        <div className="row"><h3 style={{ flex: 1 }}>{title}</h3><button className="plain" aria-label="Close" onClick={onClose}><X size={14} aria-hidden="true" /></button></div>
        {children}
      </div>
    </Modal>
  );
}

const ReadOnly = ({ agent }: { agent: AgentSummary }) => (running(agent) ? <p className="hint">{ACCESS_TEXT.readOnly}</p> : null);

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
    <div className="row" data-testid="github-pat">
      <span style={{ flex: 1 }}><strong>GitHub PAT</strong><br /><span className="hint">{accessLine(running(agent), `Agent secret · ${state}`)}</span></span>
      {failed && <button onClick={load}>Retry</button>}
      <button onClick={() => setOpen(true)}>{writable(agent) ? 'Edit' : 'View'}</button>
      {open && (
        <Dialog title="Personal access token" onClose={close}>
          <ReadOnly agent={agent} />
          <p>Sets <code>{GH_TOKEN}</code> for direct GitHub CLI access in this agent. Applies on the next start.</p>
          <label>Token <input type="password" autoComplete="off" value={token} disabled={!writable(agent)} onChange={(e) => setToken(e.target.value)} /></label>
          <p className="hint">Leave blank to keep the current secret. Remove deletes only GH_TOKEN.</p>
          {error && <ErrorText role="alert" text={error} />}
          <div className="row">
            <button disabled={!writable(agent) || busy} onClick={() => void save()}>Save</button>
            <button disabled={!writable(agent) || busy} onClick={() => void remove()}>Remove</button>
          </div>
        </Dialog>
      )}
    </div>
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
    <div className="row" data-testid="mcp-servers">
      <span style={{ flex: 1 }}><strong>External MCP servers</strong><br /><span className="hint">{accessLine(running(agent), `Agent secret · ${state}`)}</span></span>
      {failed && <button onClick={load}>Retry</button>}
      <button onClick={() => setOpen(true)}>{writable(agent) ? 'Edit' : 'View'}</button>
      {open && (
        <Dialog title="Launch configuration" onClose={close}>
          <ReadOnly agent={agent} />
          <p>Enter the servers selected for this agent as a JSON array. Stored through the agent secret API as <code>{MCP_SECRET}</code>. Saving replaces the whole list and takes effect on a later explicit start with an MCP-enabled Vrell-ACP host.</p>
          <button onClick={() => void reveal()}>Load saved list (reveals credentials)</button>
          <label>Server definitions
            <textarea rows={8} value={text} placeholder={MCP_PLACEHOLDER} disabled={!writable(agent)} onChange={(e) => setText(e.target.value)} />
          </label>
          <p className="hint">Stdio uses command, args and env without a type field. HTTP/SSE use type, url and headers; support depends on the native runtime. Use [] to select no additional servers. Blank leaves the saved list unchanged.</p>
          <p className="hint">This saves launch configuration, not live-session setup. It does not connect to or verify servers. No platform credentials are added automatically.</p>
          {error && <ErrorText role="alert" text={error} />}
          <button disabled={!writable(agent) || busy || !text.trim()} onClick={() => void save()}>Save launch list</button>
        </Dialog>
      )}
    </div>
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
    <div className="row" data-testid={`connector-${platform}`}>
      <span style={{ flex: 1 }}><strong>{label}</strong><br />
        <span className="hint">{accessLine(running(agent), saved ? ACCESS_TEXT.connectorSaved : ACCESS_TEXT.connectorLine)}</span></span>
      <button onClick={() => setOpen(true)}>{writable(agent) ? 'Edit' : 'View'}</button>
      {open && (
        <Dialog title={`${label} chat connector`} onClose={() => { setOpen(false); setError(null); }}>
          <ReadOnly agent={agent} />
          <h4>Launch settings</h4>
          <p className="hint">Saves this connector's complete launch settings. Credentials use secrets; other fields use env. Blank optional fields are removed. Changes are saved per field and may partially succeed. Saving does not connect or verify credentials.</p>
          <p className="hint">The standalone adapters exist; automatic chat-adapter host activation is pending. Slack Socket Mode, Telegram polling/webhooks and Teams ingress require host support. Existing managed Mirel setup is separate.</p>
          <button disabled={busy} onClick={() => void work(async () => setValues(await loadConnector(platform, store)))}>Load saved settings (reveals credentials)</button>
          <fieldset disabled={!writable(agent)}>
            <legend>Connection fields</legend>
            {shown.map((key) => (
              <label key={key} className="row">{key}
                {MODES[key] ? (
                  <select aria-label={key} value={values[key] || PLATFORMS[platform].defaults[key]} onChange={(e) => setValues(changeField(platform, values, key, e.target.value))}>
                    {MODES[key].map((m) => <option key={m} value={m}>{m}</option>)}
                  </select>
                ) : (
                  <input aria-label={key} type={isSecretField(platform, key) ? 'password' : 'text'} autoComplete="off" value={values[key] ?? ''}
                    onChange={(e) => setValues(changeField(platform, values, key, e.target.value))} />
                )}
              </label>
            ))}
          </fieldset>
          {platform === 'teams' && <p className="hint">Trusted service bases: nonempty JSON array of operator-approved HTTPS URLs ending in /. Uses single-tenant client-secret authentication.</p>}
          {error && <ErrorText role="alert" text={error} />}
          <div className="row">
            <button disabled={!writable(agent) || busy} onClick={() => void work(async () => { await saveConnector(platform, values, store); setSaved(true); })}>Save settings</button>
            <button disabled={!writable(agent) || busy} onClick={() => void work(async () => { await removeConnector(platform, store); setValues({}); setSaved(true); })}>Remove settings</button>
          </div>
        </Dialog>
      )}
    </div>
  );
}

export function ChatConnectors({ client, agent }: Props) {
  return (
    <section aria-label="Chat connectors">
      <h4>Chat connectors</h4>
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
    <section aria-label="Connected accounts">
      <h4>Connected accounts</h4>
      {switches.map((s) => (
        <label key={s.key} className="row" data-provider={s.key}>
          <input type="checkbox" role="switch" aria-label={`${s.title} for this agent`} checked={s.on} onChange={(e) => {
            const next = toggleOff(off, s.key, e.target.checked);
            setOff(next);
            writeStorage(offKey(agent.id), JSON.stringify(next));
          }} />
          <span><strong>{s.title}</strong><br /><span className="hint">{s.line}</span></span>
        </label>
      ))}
    </section>
  );
}

/** Everything above, in the order the inspector shows it. */
export function AgentAccess({ client, agent }: Props) {
  return (
    <section aria-label="Agent access" data-testid="agent-access">
      <h3>Agent access</h3>
      <GithubTokenRow client={client} agent={agent} />
      <McpServersRow client={client} agent={agent} />
      <ChatConnectors client={client} agent={agent} />
      <ConnectedAccountSwitches client={client} agent={agent} />
    </section>
  );
}
