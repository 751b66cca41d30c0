// The runners view: the inventory (read once per app session, on "Refresh runners" and on
// `desktop-ng-runners-sync`), live presence, grouped cards with rename, delete and, on the local
// runner's card, the local runner switch.
import { Modal } from '../ui/kit/Modal';
import { ErrorText } from '../ui/kit/ErrorText';
import { Pencil, RefreshCw } from 'lucide-react';
import { RUNNERS_SYNC_EVENT } from '../shell/notices';
import { useState, useSyncExternalStore } from 'react';
import type { BackendClient } from '../api/client';
import { messageOf } from '../api/errors';
import { readStorage } from '../api/credentials';
import { LOCAL_RUNNER_ID_KEY } from '../desktop/commands';
import { inDesktop } from '../desktop/ipc';
import { LocalRunner } from '../ui/LocalRunner';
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
    <section data-testid="runners">
      <header className="row">
        <div style={{ flex: 1 }}>
          <h2>Runners</h2>
          <p className="hint">Your self-hosted compute.</p>
        </div>
        <button aria-label="Refresh runners" className={inventory.loading ? 'spinning' : ''} onClick={() => inventory.refresh()}><RefreshCw size={16} aria-hidden="true" /></button>
        {inDesktop() && <button onClick={() => setSettings(true)}>Local runner settings</button>}
      </header>
      {settings && (
        <Modal label="Local runner settings" onClose={() => setSettings(false)} width="640px">
          <div className="modal-body">
            <h2>Local runner settings</h2>
            <LocalRunner onStatus={() => setLocalId(readStorage(LOCAL_RUNNER_ID_KEY))} />
            <RunnerLogs />
            <button onClick={() => setSettings(false)}>Close</button>
          </div>
        </Modal>
      )}
      {inventory.error ? <ErrorText role="alert" text={inventory.error} />
        : inventory.loading && !inventory.list.length ? <p className="hint">Loading runners…</p>
          : !inventory.list.length ? (
            <div className="empty"><h3>No runners yet</h3><p>Register a runner to use your own compute for agents.</p></div>
          ) : (
            <>
              <p className="hint" data-testid="runner-count">{countLine(inventory.list.length)}</p>
              {groups.map((g) => (
                <section key={g.cls} data-group={g.cls} aria-label={g.heading}>
                  <h3>{g.heading}</h3>
                  <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(260px, 1fr))', gap: 8 }}>
                    {g.runners.map((r) => (
                      <RunnerCard key={r.runner_id} runner={r} local={g.cls === 'local'} client={client} inventory={inventory}
                        onLocal={() => setLocalId(readStorage(LOCAL_RUNNER_ID_KEY))} />
                    ))}
                  </div>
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
    <article className="runner-card" data-runner={runner.runner_id} aria-label={name}>
      <div className="row">
        {editing ? (
          <input autoFocus aria-label="Rename runner" maxLength={128} placeholder={runner.name} value={draft}
            onChange={(e) => setDraft(e.target.value)} onBlur={() => void save()}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void save();
              if (e.key === 'Escape') setEditing(false);
            }} />
        ) : (
          <strong title={name !== runner.name ? runner.name : undefined} data-testid="runner-name">{name}</strong>
        )}
        {!editing && <button className="plain" aria-label="Rename runner" onClick={() => {
          setDraft(name);
          setEditing(true);
        }}><Pencil size={14} aria-hidden="true" /></button>}
        <span className="status" data-testid="runner-status">{statusText(runner)}</span>
      </div>
      {error && <ErrorText role="alert" text={error} />}
      <p className="hint">{platformLine(runner)}</p>
      {chips.length > 0 && <ul aria-label="Runner tags" className="row">{chips.map((t) => <li key={t} className="chip">{t}</li>)}</ul>}
      {local && <LocalRunner onStatus={onLocal} />}
      <footer className="row">
        <span className="hint" style={{ flex: 1 }}>{lastSeen(runner.last_seen_at)}</span>
        <button className="plain" onClick={() => {
          void writeClipboard(runner.runner_id).then(() => setCopied(true), () => {});
        }}>{copied ? 'Copied' : 'Copy runner ID'}</button>
        <span onMouseLeave={() => setArmed(false)}>
          <button className={armed ? 'danger' : 'plain'} title={armed ? 'Deletes this runner and every agent pinned to it' : undefined}
            onClick={() => void remove()}>{armed ? 'Delete runner?' : 'Delete runner'}</button>
        </span>
      </footer>
    </article>
  );
}
