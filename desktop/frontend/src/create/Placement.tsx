// The placement options of a described first agent (the home's "Advanced"): hosted or a runner, the
// runner or its tags, the executor and the working folder. Their check can veto the launch.
import { useEffect, useRef, useState } from 'react';
import type { BackendClient } from '../api/client';
import { checkCreateForm, executorFor, splitTags } from './rules';

export interface PlacementChoice {
  placement: 'hosted' | 'runner';
  runnerId: string | null;
  tags: string;
  executor: 'docker' | 'process';
  folder: string;
}

export const HOSTED_PLACEMENT: PlacementChoice = { placement: 'hosted', runnerId: null, tags: '', executor: 'docker', folder: '' };

export const PLACEMENT_HINTS = {
  hosted: 'Quellan hosted — We run and manage the computer for you.',
  runner: 'Local runner — Run on your computer or a machine you manage.',
} as const;

/** The refusal of a placement for an `opencode` agent, or null. */
export function placementRefusal(p: PlacementChoice, runnersListed: boolean): string | null {
  return checkCreateForm({
    placement: p.placement, runtime: 'opencode', customRole: null, runnerId: p.runnerId, tags: splitTags(p.tags),
    runnersListed, folder: p.folder, image: null,
  });
}

/** The `runner` part of a creation body, null when hosted. */
export function placementRunner(p: PlacementChoice) {
  return p.placement === 'runner' ? { tags: splitTags(p.tags), runner_id: p.runnerId, executor: p.executor, cwd: p.folder } : null;
}

interface Runner { id: string; name?: string; tags?: string[] }

export function PlacementOptions({ client, value, onChange, onListed }: {
  client: BackendClient; value: PlacementChoice; onChange(next: PlacementChoice): void; onListed(listed: boolean): void;
}) {
  const [runners, setRunners] = useState<Runner[] | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const asked = useRef(false);
  useEffect(() => {
    if (value.placement !== 'runner' || asked.current) return;
    asked.current = true;
    setNote('Loading runners…');
    client.listRunners().then((body) => {
      const list = (Array.isArray(body) ? body : ((body as { items?: Runner[] })?.items ?? [])) as Runner[];
      setRunners(list);
      setNote(list.length ? null : 'No runners registered yet; match by tags below.');
      onListed(list.length > 0);
    }, () => {
      setRunners([]);
      setNote('Could not load your runners; match by tags below.');
    });
  }, [value.placement, client, onListed]);
  const chooseRunner = (id: string) => {
    const runner = runners?.find((r) => r.id === id);
    if (!runner) return onChange({ ...value, runnerId: null });
    const e = executorFor(runner.tags ?? []);
    if ('error' in e) return setNote(e.error);
    setNote(null);
    onChange({ ...value, runnerId: id, executor: e.executor ?? value.executor });
  };
  return (
    <div role="group" aria-label="Placement options">
      <label><input type="radio" name="describe-placement" checked={value.placement === 'hosted'} onChange={() => onChange({ ...value, placement: 'hosted' })} />Quellan hosted</label>
      <label><input type="radio" name="describe-placement" checked={value.placement === 'runner'} onChange={() => onChange({ ...value, placement: 'runner' })} />Local runner</label>
      {value.placement === 'runner' && (
        <>
          {note && <p className="hint">{note}</p>}
          {runners && runners.length > 0 && (
            <select aria-label="Runner" value={value.runnerId ?? ''} onChange={(e) => chooseRunner(e.target.value)}>
              <option value="">Match by tags</option>
              {runners.map((r) => <option key={r.id} value={r.id}>{r.name ?? r.id}</option>)}
            </select>
          )}
          <label>Runner tags <input aria-label="Runner tags" value={value.tags} onChange={(e) => onChange({ ...value, tags: e.target.value })} /></label>
          <select aria-label="Executor" value={value.executor} onChange={(e) => onChange({ ...value, executor: e.target.value as 'docker' | 'process' })}>
            <option value="docker">Docker</option><option value="process">Host process</option>
          </select>
          <label>Working folder (optional) <input aria-label="Working folder (optional)" value={value.folder} onChange={(e) => onChange({ ...value, folder: e.target.value })} /></label>
        </>
      )}
    </div>
  );
}
