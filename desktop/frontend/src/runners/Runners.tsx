// The runners view: the inventory (read once per app session, on "Refresh runners" and on
// `desktop-ng-runners-sync`), live presence, grouped cards with rename, delete and, on the local
// runner's card, the local runner switch.
import { Modal } from '../kit/Modal';
import { ErrorText } from '../kit/ErrorText';
import { Copy, Pencil, RefreshCw, Server, Trash2 } from 'lucide-react';
import { Badge, Button, Card, Flex, Grid, Heading, IconButton, Text, TextField, Tooltip } from '@radix-ui/themes';
import { EmptyState, ErrorState, LoadingState } from '../kit/states';
import './runners.css';
import { RUNNERS_SYNC_EVENT } from '../signals/notices';
import { useState, useSyncExternalStore } from 'react';
import type { BackendClient } from '../api/client';
import { messageOf } from '../api/errors';
import { readStorage } from '../api/credentials';
import { LOCAL_RUNNER_ID_KEY } from '../desktop/commands';
import { inDesktop } from '../ipc/ipc';
import { LocalRunner } from './LocalRunner';
import { RunnerLogs } from './RunnerLogs';
import {
  applyPresence, countLine, displayName, groupRunners, lastSeen, mergeRunner, platformLine, readRunners, renameTo,
  statusText, tagChips, type Presence, type Runner,
} from './rules';
import { writeClipboard } from '../desktop/clipboard';

export const LOAD_FAILED = 'Could not load runners. Try refreshing.';

/** One inventory per app session (per backend client). */
class Inventory {
  list: Runner[] = [];
  loading = false;
  error: string | null = null;
  private generation = 0;
  private version = 0;
  private listeners = new Set<() => void>();
  constructor(private readonly client: BackendClient) {}

  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  };
  snapshot = () => this.version;
  private emit() {
    this.version++;
    this.listeners.forEach((l) => l());
  }

  refresh(): void {
    const gen = ++this.generation;
    this.loading = true;
    this.emit();
    this.client.agents.request<unknown>({ path: '/runners', attempts: 1 }).then((body) => {
      if (gen !== this.generation) return;
      this.list = readRunners(body);
      this.error = null;
    }, () => {
      if (gen !== this.generation) return;
      this.error = LOAD_FAILED;
    }).finally(() => {
      if (gen !== this.generation) return;
      this.loading = false;
      this.emit();
    });
  }

  presence(ev: Presence): void {
    const { list, fetch } = applyPresence(this.list, ev);
    if (list !== this.list) {
      this.list = list;
      this.emit();
    }
    if (fetch) this.fetchOne(fetch);
  }

  /** Reads one runner; dropped when a newer list read started meanwhile; failures ignored. */
  private fetchOne(id: string): void {
    const gen = this.generation;
    this.client.agents.request<Runner>({ path: `/runners/${encodeURIComponent(id)}`, attempts: 1 }).then((r) => {
      if (gen !== this.generation || !r || typeof r.runner_id !== 'string') return;
      this.list = mergeRunner(this.list, r);
      this.emit();
    }, () => {});
  }

  replace(r: Runner): void {
    this.list = mergeRunner(this.list, r);
    this.emit();
  }

  remove(id: string): void {
    this.list = this.list.filter((r) => r.runner_id !== id);
    this.emit();
  }
}

let current: { client: BackendClient; inventory: Inventory } | null = null;

/** The inventory of this app session; the first use reads the list (one attempt). */
export function runnerInventory(client: BackendClient): Inventory {
  if (current?.client !== client) {
    current = { client, inventory: new Inventory(client) };
    current.inventory.refresh();
  }
  return current.inventory;
}

/** Presence events and sync requests reach the inventory while the app session lives. */
export function followRunners(client: BackendClient): () => void {
  const onPresence = (e: Event) => {
    if (current?.client === client) current.inventory.presence((e as CustomEvent).detail ?? {});
  };
  const onSync = () => runnerInventory(client).refresh();
  window.addEventListener('desktop-ng-runner-presence', onPresence);
  window.addEventListener(RUNNERS_SYNC_EVENT, onSync);
  return () => {
    window.removeEventListener('desktop-ng-runner-presence', onPresence);
    window.removeEventListener(RUNNERS_SYNC_EVENT, onSync);
  };
}

export function RunnersView({ client }: { client: BackendClient }) {
  const inventory = runnerInventory(client);
  useSyncExternalStore(inventory.subscribe, inventory.snapshot);
  const [settings, setSettings] = useState(false);
  const [localId, setLocalId] = useState(() => readStorage(LOCAL_RUNNER_ID_KEY));
  const groups = groupRunners(inventory.list, localId);
  return (
    <section data-testid="runners" className="runners">
      <Flex asChild align="center" gap="2" wrap="wrap" mb="3">
        <header>
          <Flex direction="column" flexGrow="1" minWidth="0">
            <Heading as="h2" size="5">Runners</Heading>
            <Text as="p" size="2" color="gray">Your self-hosted compute.</Text>
          </Flex>
          <Tooltip content="Refresh runners">
            <IconButton variant="soft" color="gray" aria-label="Refresh runners" className={inventory.loading ? 'spinning' : ''} onClick={() => inventory.refresh()}><RefreshCw size={16} aria-hidden="true" /></IconButton>
          </Tooltip>
          {inDesktop() && <Button variant="soft" onClick={() => setSettings(true)}>Local runner settings</Button>}
        </header>
      </Flex>
      {settings && (
        <Modal label="Local runner settings" onClose={() => setSettings(false)} width="640px">
          <Flex direction="column" gap="3" className="modal-body">
            <Heading as="h2" size="4">Local runner settings</Heading>
            <LocalRunner onStatus={() => setLocalId(readStorage(LOCAL_RUNNER_ID_KEY))} />
            <RunnerLogs />
            <Flex justify="end"><Button variant="soft" color="gray" onClick={() => setSettings(false)}>Close</Button></Flex>
          </Flex>
        </Modal>
      )}
      {inventory.error ? <ErrorState title={inventory.error} />
        : inventory.loading && !inventory.list.length ? <LoadingState label="Loading runners…" />
          : !inventory.list.length ? (
            <EmptyState title="No runners yet" icon={<Server size={22} />}>Register a runner to use your own compute for agents.</EmptyState>
          ) : (
            <>
              <Text as="p" size="2" color="gray" data-testid="runner-count">{countLine(inventory.list.length)}</Text>
              {groups.map((g) => (
                <section key={g.cls} data-group={g.cls} aria-label={g.heading}>
                  <Heading as="h3" size="2" color="gray" mt="4" mb="2">{g.heading}</Heading>
                  <Grid columns="repeat(auto-fill, minmax(min(260px, 100%), 1fr))" gap="2">
                    {g.runners.map((r) => (
                      <RunnerCard key={r.runner_id} runner={r} local={g.cls === 'local'} client={client} inventory={inventory}
                        onLocal={() => setLocalId(readStorage(LOCAL_RUNNER_ID_KEY))} />
                    ))}
                  </Grid>
                </section>
              ))}
            </>
          )}
    </section>
  );
}

function RunnerCard({ runner, local, client, inventory, onLocal }: {
  runner: Runner; local: boolean; client: BackendClient; inventory: Inventory; onLocal: () => void;
}) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [armed, setArmed] = useState(false);
  const [copied, setCopied] = useState(false);
  const name = displayName(runner);
  const path = `/runners/${encodeURIComponent(runner.runner_id)}`;
  const save = async () => {
    setEditing(false);
    const next = renameTo(runner, draft);
    if (next === undefined) return;
    setError(null);
    try {
      const saved = await client.agents.request<Runner>({ method: 'PATCH', path, json: { meta: { ui: { display_name: next } } }, attempts: 1 });
      inventory.replace(saved && typeof saved.runner_id === 'string' ? saved : { ...runner, meta: { ...runner.meta, ui: { ...runner.meta?.ui, display_name: next } } });
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const remove = async () => {
    if (!armed) return setArmed(true);
    try {
      await client.agents.request({ method: 'DELETE', path, attempts: 1, redirect: 'error' });
      inventory.remove(runner.runner_id);
    } catch (e) {
      setError(messageOf(e));
      setArmed(false);
    }
  };
  const chips = tagChips(runner);
  return (
    <Card asChild size="2">
      <article className="runner-card" data-runner={runner.runner_id} aria-label={name}>
        <Flex align="center" gap="2" wrap="wrap" mb="1">
          {editing ? (
            <TextField.Root size="2" autoFocus aria-label="Rename runner" maxLength={128} placeholder={runner.name} value={draft}
              className="runner-rename" onChange={(e) => setDraft(e.target.value)} onBlur={() => void save()}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void save();
                if (e.key === 'Escape') setEditing(false);
              }} />
          ) : (
            <Text as="div" size="3" weight="bold" className="runner-name" title={name !== runner.name ? runner.name : undefined} data-testid="runner-name">{name}</Text>
          )}
          {!editing && <Tooltip content="Rename runner">
            <IconButton size="1" variant="ghost" color="gray" aria-label="Rename runner" onClick={() => {
              setDraft(name);
              setEditing(true);
            }}><Pencil size={14} aria-hidden="true" /></IconButton>
          </Tooltip>}
          <Badge color="gray" radius="full" data-testid="runner-status">{statusText(runner)}</Badge>
        </Flex>
        {error && <ErrorText role="alert" text={error} />}
        <Text as="p" size="2" color="gray">{platformLine(runner)}</Text>
        {chips.length > 0 && (
          <Flex asChild gap="1" wrap="wrap" my="2">
            <ul aria-label="Runner tags" className="runner-tags">{chips.map((t) => <li key={t}><Badge variant="surface" color="gray">{t}</Badge></li>)}</ul>
          </Flex>
        )}
        {local && <LocalRunner onStatus={onLocal} />}
        <Flex asChild align="center" gap="2" wrap="wrap" mt="2">
          <footer>
            <Text as="p" size="1" color="gray" className="runner-seen">{lastSeen(runner.last_seen_at)}</Text>
            <Button size="1" variant="soft" color="gray" onClick={() => {
              void writeClipboard(runner.runner_id).then(() => setCopied(true), () => {});
            }}><Copy size={13} aria-hidden="true" />{copied ? 'Copied' : 'Copy runner ID'}</Button>
            <span onMouseLeave={() => setArmed(false)}>
              <Button size="1" color="red" className="runner-delete" variant={armed ? 'solid' : 'soft'} title={armed ? 'Deletes this runner and every agent pinned to it' : undefined}
                onClick={() => void remove()}><Trash2 size={13} aria-hidden="true" />{armed ? 'Delete runner?' : 'Delete runner'}</Button>
            </span>
          </footer>
        </Flex>
      </article>
    </Card>
  );
}
