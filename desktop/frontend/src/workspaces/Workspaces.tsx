// The workspaces view: the user's shared workspaces, creating, renaming and deleting them, a
// workspace's files with the document preview, and its access lists (agents, people, invitations).
import { ErrorText } from '../kit/ErrorText';
import { EmptyState, ErrorState, LoadingState } from '../kit/states';
import { Field } from '../kit/Form';
import './workspaces.css';
import { Box, Button, Card, Flex, Heading, IconButton, Select, Text, TextField, Tooltip } from '@radix-ui/themes';
import { Library, Mail, Pencil, Plus, Trash2, X } from 'lucide-react';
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
      <Flex className="view-head" align="center" justify="between" gap="2" wrap="wrap">
        <Box>
          <Heading as="h2" size="5">Workspaces</Heading>
          <Text as="p" size="2" color="gray">Shared knowledge collections your Agents can read and write.</Text>
        </Box>
        <Button onClick={() => setCreating((v) => !v)}><Plus size={15} aria-hidden="true" />New workspace</Button>
      </Flex>
      {creating && (
        <Card asChild size="2" my="3">
          <form className="workspace-form" onSubmit={(ev) => {
            ev.preventDefault();
            void create();
          }}>
            <Flex direction="column" gap="3">
              <Field label="Name"><TextField.Root aria-label="Workspace name" placeholder="Name" required value={name} onChange={(ev) => setName(ev.target.value)} /></Field>
              <Field label="Description (optional)">
                <TextField.Root aria-label="Description (optional)" placeholder="Description (optional)" value={description}
                  onChange={(ev) => setDescription(ev.target.value)} />
              </Field>
              {formError && <ErrorText role="alert" text={formError} />}
              <Box><Button type="submit" disabled={!name.trim() || busy}>Create workspace</Button></Box>
            </Flex>
          </form>
        </Card>
      )}
      {list === null && !issue && <LoadingState rows={3} label="Loading workspaces…" />}
      {issue && (
        <div data-testid="workspaces-issue">
          <ErrorState title="Workspaces unavailable" action={<Button size="1" variant="soft" color="gray" onClick={() => void load()}>Retry</Button>}>
            {issue.title}. {issue.detail}
          </ErrorState>
        </div>
      )}
      {list && list.length === 0 && !issue && (
        <EmptyState title="No workspaces yet" icon={<Library size={22} />}>Create one, or workspaces shared with you will appear here.</EmptyState>
      )}
      <ul data-testid="workspace-list">
        {(list ?? []).map((w) => (
          <li key={w.id}>
            <Card asChild size="2" className="workspace-card"><button type="button" data-selected={w.id === selected || undefined} aria-current={w.id === selected || undefined} onClick={() => setSelected(w.id)}>{workspaceName(w)}</button></Card>
            {w.description && <Text as="p" size="1" color="gray" className="workspace-description"> {w.description}</Text>}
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
    <Card size="3" mt="4" className="workspace-detail kit-stack" data-testid="workspace-detail" data-workspace-id={workspace.id}>
      <Heading as="h3" size="4">{workspaceName(workspace)}</Heading>
      <Flex gap="2" wrap="wrap" align="center">
        {renaming === null
          ? <Button variant="soft" color="gray" onClick={() => setRenaming(workspaceName(workspace))}><Pencil size={14} aria-hidden="true" />Rename workspace</Button>
          : (
            <Flex gap="2" align="center" wrap="wrap">
              <TextField.Root aria-label="Rename workspace" value={renaming} onChange={(ev) => setRenaming(ev.target.value)}
                onKeyDown={(ev) => {
                  if (ev.key === 'Enter') void rename();
                  if (ev.key === 'Escape') setRenaming(null);
                }} />
              <Button onClick={() => void rename()}>Save</Button>
            </Flex>
          )}
        {confirmDelete
          ? <Button color="red" onClick={() => void remove()}>Delete workspace?</Button>
          : <Button variant="soft" color="red" onClick={() => setConfirmDelete(true)}><Trash2 size={14} aria-hidden="true" />Delete workspace</Button>}
      </Flex>
      {error && <ErrorText role="alert" text={error} />}
      <FileBrowser adapter={adapter} sorted={false} onOpenFile={setDoc} emptyTop="No files indexed yet." />
      {doc && <DocumentPreview http={http} workspaceId={workspace.id} entry={doc} onClose={() => setDoc(null)} />}
      <Access http={http} workspaceId={workspace.id} roster={roster} />
    </Card>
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
    <Card asChild size="2"><aside className="document-preview" data-testid="document-preview">
      <Flex align="center" gap="2" mb="2">
        <Heading as="h4" size="3" style={{ flex: 1, minWidth: 0, overflowWrap: 'anywhere' }}>{text('title') || entry.display_name || entry.name}</Heading>
        <Tooltip content="Close document preview">
          <IconButton variant="ghost" color="gray" aria-label="Close document preview" onClick={onClose}><X size={16} aria-hidden="true" /></IconButton>
        </Tooltip>
      </Flex>
      {!doc && !failed && <LoadingState rows={3} label="Loading document…" />}
      {failed && <ErrorText text="Couldn't load the preview."> <Button size="1" variant="soft" color="gray" onClick={() => void load()}>Retry</Button></ErrorText>}
      {doc && (
        <>
          <dl className="kit-kv hint" style={{ marginBottom: 12 }}>
            {text('state') && <><dt>State</dt><dd>{text('state')}</dd></>}
            {text('content_type') && <><dt>Type</dt><dd>{text('content_type')}</dd></>}
            {text('language') && <><dt>Language</dt><dd>{text('language')}</dd></>}
            {doc.size !== undefined && <><dt>Size</dt><dd>{sizeText(doc.size as number | string)}</dd></>}
            {(text('updated_at') || text('created_at')) && <><dt>Date</dt><dd>{text('updated_at') || text('created_at')}</dd></>}
            {keywords && <><dt>Keywords</dt><dd>{keywords}</dd></>}
            {text('summary') && <><dt>Summary</dt><dd>{text('summary')}</dd></>}
          </dl>
          {body ? <div className="markdown" style={{ whiteSpace: 'pre-wrap' }}>{body}</div> : <Text as="p" size="2" color="gray">This file is empty.</Text>}
        </>
      )}
    </aside></Card>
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
    <section className="workspace-access kit-stack" data-testid="workspace-access">
      <Heading as="h4" size="3">Workspace access</Heading>
      {error && <ErrorText role="alert" text={error} />}
      {grants === null && !error && <LoadingState rows={2} label="Loading access…" />}
      <Box>
        <Heading as="h5" size="2" mb="1">Agents</Heading>
        {grants && agents.length === 0 && <Text as="p" size="2" color="gray">No agents assigned yet.</Text>}
        <ul className="kit-rows" data-testid="agent-grants">
          {agents.map((g) => (
            <li key={g.id} data-grant-id={g.id}>
              <Text size="2" className="kit-row-main">{agentName(g.subject_id)}</Text>{' '}
              <Button size="1" variant="soft" title="Click to toggle viewer/contributor" onClick={() => void act(() => setGrantRole(http, workspaceId, g.id, flipRole(g.role)))}>{g.role}</Button>
              <Button size="1" variant="ghost" color="red" aria-label={`Remove agent ${agentName(g.subject_id)}`} onClick={() => void act(() => removeGrant(http, workspaceId, g.id))}>Remove agent</Button>
            </li>
          ))}
        </ul>
        {unassigned.length > 0 && (
          <Flex gap="2" wrap="wrap" align="center" mt="2">
            <Select.Root value={pick} onValueChange={setPick}>
              <Select.Trigger aria-label="Assign an agent" placeholder="Choose an agent" />
              <Select.Content position="popper">
                {unassigned.map((a) => <Select.Item key={a.id} value={a.id}>{a.name}</Select.Item>)}
              </Select.Content>
            </Select.Root>
            <Button variant="soft" disabled={!pick} onClick={() => void act(async () => {
              await grantAgent(http, workspaceId, pick);
              setPick('');
            })}>Assign agent</Button>
          </Flex>
        )}
      </Box>
      <Box>
        <Heading as="h5" size="2" mb="1">People</Heading>
        <ul className="kit-rows" data-testid="people">
          {people.map((g) => (
            <li key={g.id}><span className="kit-row-main">{g.subject_name || g.subject_email || g.subject_id} <span className="hint">{g.role === 'owner' ? 'Owner' : `Member · ${g.role}`}</span></span>
              {g.role !== 'owner' && <Button size="1" variant="ghost" color="red" onClick={() => void act(() => removeGrant(http, workspaceId, g.id))}>Revoke</Button>}
            </li>
          ))}
        </ul>
        {grants && pending.length === 0 && <Text as="p" size="2" color="gray">No pending invitations.</Text>}
        <ul className="kit-rows" data-testid="pending">
          {pending.map((g) => (
            <li key={g.id}><span className="kit-row-main">{g.subject_email || g.subject_id.slice('email:'.length)} <span className="hint">Invited · waiting to join</span></span>
              <Button size="1" variant="ghost" color="red" onClick={() => void act(() => removeGrant(http, workspaceId, g.id))}>Revoke</Button>
            </li>
          ))}
        </ul>
      </Box>
      <Box>
        <Text as="p" size="2" color="gray" mb="2">Invite someone by email. Existing accounts are added immediately; everyone else can accept the invitation to join.</Text>
        <Flex gap="2" wrap="wrap" align="center">
          <TextField.Root aria-label="Invite by email" type="email" placeholder="name@example.com" value={email} onChange={(ev) => setEmail(ev.target.value)}
            onKeyDown={(ev) => ev.key === 'Enter' && void sendInvite()} style={{ flex: '1 1 200px', minWidth: 0 }}>
            <TextField.Slot><Mail size={14} aria-hidden="true" /></TextField.Slot>
          </TextField.Root>
          <Button variant="soft" onClick={() => void sendInvite()}>Invite by email</Button>
        </Flex>
        {result && <Text as="p" size="2" color="gray" mt="2" role="status" data-testid="invite-result">{result}</Text>}
      </Box>
    </section>
  );
}
