// The workspaces view: the user's shared workspaces, creating, renaming and deleting them, a
// workspace's files with the document preview, and its access lists (agents, people, invitations).
import { ErrorText } from '../ui/kit/ErrorText';
import { X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { classify, type Issue } from '../api/classify';
import { messageOf } from '../api/errors';
import { FileBrowser } from '../files/FileBrowser';
import { workspaceAdapter } from '../files/adapters';
import { sizeText, type FileEntry } from '../files/rules';
import {
  createWorkspace, deleteWorkspace, flipRole, grantAgent, invite, inviteResult, isPending, listGrants, listWorkspaces,
  readDocument, removeGrant, renameWorkspace, setGrantRole, workspaceName, workspacesHttp, type Grant, type WorkspaceRecord,
} from './api';

export interface WorkspacesProps {
  client: BackendClient;
  /** The agents that may be given access. */
  roster?: AgentSummary[];
  /** Opens a workspace at once (the inspector's shared-workspace rows). */
  initialWorkspaceId?: string | null;
}

export function Workspaces({ client, roster = [], initialWorkspaceId = null }: WorkspacesProps) {
  const http = useMemo(() => workspacesHttp(client), [client]);
  const [list, setList] = useState<WorkspaceRecord[] | null>(null);
  const [issue, setIssue] = useState<Issue | null>(null);
  const [selected, setSelected] = useState<string | null>(initialWorkspaceId);
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [formError, setFormError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const load = useCallback(async () => {
    setIssue(null);
    try {
      setList(await listWorkspaces(http));
    } catch (error) {
      setList([]);
      setIssue(classify(error, { operation: 'Load workspaces' }));
    }
  }, [http]);
  useEffect(() => {
    void load();
  }, [load]);

  const create = async () => {
    if (!name.trim() || busy) return;
    setBusy(true);
    setFormError(null);
    try {
      const made = await createWorkspace(http, name.trim(), description);
      setCreating(false);
      setName('');
      setDescription('');
      setList((l) => [...(l ?? []), made]);
      setSelected(made.id);
    } catch {
      setFormError('Review the workspace form and submit it again to retry.');
    } finally {
      setBusy(false);
    }
  };

  const current = list?.find((w) => w.id === selected) ?? null;
  return (
    <section className="workspaces" data-testid="workspaces">
      <h2>Workspaces</h2>
      <p className="hint">Shared knowledge collections your Agents can read and write.</p>
      <button className="primary" onClick={() => setCreating((v) => !v)}>New workspace</button>
      {creating && (
        <form className="workspace-form" onSubmit={(ev) => {
          ev.preventDefault();
          void create();
        }}>
          <input aria-label="Workspace name" placeholder="Name" required value={name} onChange={(ev) => setName(ev.target.value)} />
          <input aria-label="Description (optional)" placeholder="Description (optional)" value={description}
            onChange={(ev) => setDescription(ev.target.value)} />
          <button type="submit" disabled={!name.trim() || busy}>Create workspace</button>
          {formError && <ErrorText role="alert" text={formError} />}
        </form>
      )}
      {list === null && <p className="hint">Loading workspaces…</p>}
      {issue && (
        <div className="error" role="alert" data-testid="workspaces-issue">
          <strong>Workspaces unavailable</strong> {issue.title}. {issue.detail}
          <button onClick={() => void load()}>Retry</button>
        </div>
      )}
      {list && list.length === 0 && !issue && (
        <div className="empty"><strong>No workspaces yet</strong><p className="hint">Create one, or workspaces shared with you will appear here.</p></div>
      )}
      <ul data-testid="workspace-list">
        {(list ?? []).map((w) => (
          <li key={w.id}>
            <button className={w.id === selected ? 'selected' : 'plain'} onClick={() => setSelected(w.id)}>{workspaceName(w)}</button>
            {w.description && <span className="hint"> {w.description}</span>}
          </li>
        ))}
      </ul>
      {current && (
        <WorkspaceDetail key={current.id} http={http} workspace={current} roster={roster}
          onRenamed={(w) => setList((l) => l?.map((x) => (x.id === w.id ? { ...x, ...w } : x)) ?? null)}
          onDeleted={() => {
            setList((l) => l?.filter((x) => x.id !== current.id) ?? null);
            setSelected(null);
          }} />
      )}
    </section>
  );
}

function WorkspaceDetail({ http, workspace, roster, onRenamed, onDeleted }: {
  http: ReturnType<typeof workspacesHttp>; workspace: WorkspaceRecord; roster: AgentSummary[];
  onRenamed: (w: WorkspaceRecord) => void; onDeleted: () => void;
}) {
  const adapter = useMemo(() => workspaceAdapter(http, workspace.id), [http, workspace.id]);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [doc, setDoc] = useState<FileEntry | null>(null);

  const rename = async () => {
    if (renaming === null || !renaming.trim()) return;
    try {
      const saved = await renameWorkspace(http, workspace.id, renaming.trim());
      onRenamed({ ...workspace, name: renaming.trim(), ...(saved && typeof saved === 'object' ? saved : {}) });
      setRenaming(null);
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const remove = async () => {
    try {
      await deleteWorkspace(http, workspace.id);
      onDeleted();
    } catch (e) {
      setError(messageOf(e));
    }
  };

  return (
    <div className="workspace-detail" data-testid="workspace-detail" data-workspace-id={workspace.id}>
      <h3>{workspaceName(workspace)}</h3>
      {renaming === null
        ? <button className="plain" onClick={() => setRenaming(workspaceName(workspace))}>Rename workspace</button>
        : (
          <span>
            <input aria-label="Rename workspace" value={renaming} onChange={(ev) => setRenaming(ev.target.value)}
              onKeyDown={(ev) => {
                if (ev.key === 'Enter') void rename();
                if (ev.key === 'Escape') setRenaming(null);
              }} />
            <button onClick={() => void rename()}>Save</button>
          </span>
        )}
      {confirmDelete
        ? <button className="danger" onClick={() => void remove()}>Delete workspace?</button>
        : <button className="plain" onClick={() => setConfirmDelete(true)}>Delete workspace</button>}
      {error && <ErrorText role="alert" text={error} />}
      <FileBrowser adapter={adapter} sorted={false} onOpenFile={setDoc} emptyTop="No files indexed yet." />
      {doc && <DocumentPreview http={http} workspaceId={workspace.id} entry={doc} onClose={() => setDoc(null)} />}
      <Access http={http} workspaceId={workspace.id} roster={roster} />
    </div>
  );
}

/** A workspace file's document, in the workspace view's drawer and on the inspector's `knowledge` screen. */
export function DocumentPreview({ http, workspaceId, entry, onClose }: {
  http: ReturnType<typeof workspacesHttp>; workspaceId: string; entry: FileEntry; onClose: () => void;
}) {
  const [doc, setDoc] = useState<Record<string, unknown> | null>(null);
  const [failed, setFailed] = useState(false);
  const seq = useRef(0);
  const load = useCallback(async () => {
    const mine = ++seq.current;
    setDoc(null);
    setFailed(false);
    try {
      const read = await readDocument(http, workspaceId, entry.path);
      if (mine === seq.current) setDoc(read);
    } catch {
      if (mine === seq.current) setFailed(true);
    }
  }, [http, workspaceId, entry.path]);
  useEffect(() => {
    void load();
  }, [load]);
  const text = (k: string) => (typeof doc?.[k] === 'string' || typeof doc?.[k] === 'number' ? String(doc[k]) : '');
  const body = text('content') || text('markdown') || text('body');
  const keywords = Array.isArray(doc?.keywords) ? (doc!.keywords as unknown[]).join(', ') : text('keywords');
  return (
    <aside className="document-preview" data-testid="document-preview">
      <button className="plain" aria-label="Close document preview" onClick={onClose}><X size={16} aria-hidden="true" /></button>
      <h4>{text('title') || entry.display_name || entry.name}</h4>
      {!doc && !failed && <p className="hint">Loading document…</p>}
      {failed && <p className="error">Couldn't load the preview. <button onClick={() => void load()}>Retry</button></p>}
      {doc && (
        <>
          <dl className="hint">
            {text('state') && <><dt>State</dt><dd>{text('state')}</dd></>}
            {text('content_type') && <><dt>Type</dt><dd>{text('content_type')}</dd></>}
            {text('language') && <><dt>Language</dt><dd>{text('language')}</dd></>}
            {doc.size !== undefined && <><dt>Size</dt><dd>{sizeText(doc.size as number | string)}</dd></>}
            {(text('updated_at') || text('created_at')) && <><dt>Date</dt><dd>{text('updated_at') || text('created_at')}</dd></>}
            {keywords && <><dt>Keywords</dt><dd>{keywords}</dd></>}
            {text('summary') && <><dt>Summary</dt><dd>{text('summary')}</dd></>}
          </dl>
          {body ? <div className="markdown" style={{ whiteSpace: 'pre-wrap' }}>{body}</div> : <p className="hint">This file is empty.</p>}
        </>
      )}
    </aside>
  );
}

function Access({ http, workspaceId, roster }: { http: ReturnType<typeof workspacesHttp>; workspaceId: string; roster: AgentSummary[] }) {
  const [grants, setGrants] = useState<Grant[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [email, setEmail] = useState('');
  const [result, setResult] = useState<string | null>(null);
  const [pick, setPick] = useState('');
  const load = useCallback(async () => {
    try {
      setGrants(await listGrants(http, workspaceId));
    } catch (e) {
      setError(messageOf(e));
    }
  }, [http, workspaceId]);
  useEffect(() => {
    void load();
  }, [load]);

  const act = async (work: () => Promise<unknown>) => {
    setError(null);
    try {
      await work();
      await load();
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const sendInvite = async () => {
    const address = email.trim();
    setResult(null);
    if (!address) return setResult('Enter an email address.');
    setError(null);
    try {
      const answer = await invite(http, workspaceId, address);
      setResult(inviteResult(address, answer?.email_sent));
      setEmail('');
      await load();
    } catch (e) {
      setError(messageOf(e));
    }
  };

  const agents = (grants ?? []).filter((g) => g.subject_type === 'agent');
  const people = (grants ?? []).filter((g) => g.subject_type !== 'agent' && !isPending(g));
  const pending = (grants ?? []).filter((g) => g.subject_type !== 'agent' && isPending(g));
  const agentName = (id: string) => roster.find((a) => a.id === id)?.name ?? id;
  const unassigned = roster.filter((a) => !agents.some((g) => g.subject_id === a.id));
  return (
    <section className="workspace-access" data-testid="workspace-access">
      <h4>Workspace access</h4>
      {error && <ErrorText role="alert" text={error} />}
      <h5>Agents</h5>
      {grants && agents.length === 0 && <p className="hint">No agents assigned yet.</p>}
      <ul data-testid="agent-grants">
        {agents.map((g) => (
          <li key={g.id} data-grant-id={g.id}>
            {agentName(g.subject_id)}{' '}
            <button title="Click to toggle viewer/contributor" onClick={() => void act(() => setGrantRole(http, workspaceId, g.id, flipRole(g.role)))}>{g.role}</button>
            <button className="plain" aria-label={`Remove agent ${agentName(g.subject_id)}`} onClick={() => void act(() => removeGrant(http, workspaceId, g.id))}>Remove agent</button>
          </li>
        ))}
      </ul>
      {unassigned.length > 0 && (
        <span>
          <select aria-label="Assign an agent" value={pick} onChange={(ev) => setPick(ev.target.value)}>
            <option value="">Choose an agent</option>
            {unassigned.map((a) => <option key={a.id} value={a.id}>{a.name}</option>)}
          </select>
          <button disabled={!pick} onClick={() => void act(async () => {
            await grantAgent(http, workspaceId, pick);
            setPick('');
          })}>Assign agent</button>
        </span>
      )}
      <h5>People</h5>
      <ul data-testid="people">
        {people.map((g) => (
          <li key={g.id}>{g.subject_name || g.subject_email || g.subject_id} <span className="hint">{g.role === 'owner' ? 'Owner' : `Member · ${g.role}`}</span>
            {g.role !== 'owner' && <button className="plain" onClick={() => void act(() => removeGrant(http, workspaceId, g.id))}>Revoke</button>}
          </li>
        ))}
      </ul>
      {grants && pending.length === 0 && <p className="hint">No pending invitations.</p>}
      <ul data-testid="pending">
        {pending.map((g) => (
          <li key={g.id}>{g.subject_email || g.subject_id.slice('email:'.length)} <span className="hint">Invited · waiting to join</span>
            <button className="plain" onClick={() => void act(() => removeGrant(http, workspaceId, g.id))}>Revoke</button>
          </li>
        ))}
      </ul>
      <p className="hint">Invite someone by email. Existing accounts are added immediately; everyone else can accept the invitation to join.</p>
      <input aria-label="Invite by email" type="email" placeholder="name@example.com" value={email} onChange={(ev) => setEmail(ev.target.value)}
        onKeyDown={(ev) => ev.key === 'Enter' && void sendInvite()} />
      <button onClick={() => void sendInvite()}>Invite by email</button>
      {result && <p className="hint" role="status" data-testid="invite-result">{result}</p>}
    </section>
  );
}
