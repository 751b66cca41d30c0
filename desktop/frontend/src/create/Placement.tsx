// The placement options of a described first agent (the home's "Advanced"): hosted or a runner, the
// runner or its tags, the executor and the working folder. Their check can veto the launch.
import { useEffect, useRef, useState } from 'react';
import { Flex, Grid, RadioGroup, Select, Spinner, Text, TextField } from '@radix-ui/themes';
import { Field } from '../kit/Form';
import { RunnerSelect, type Runner } from './RunnerSelect';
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
    <Flex role="group" aria-label="Placement options" direction="column" gap="3" className="placement-options">
      <RadioGroup.Root value={value.placement} onValueChange={(v) => onChange({ ...value, placement: v as PlacementChoice['placement'] })} aria-label="Placement">
        <Flex gap="4" wrap="wrap">
          <RadioGroup.Item value="hosted">Quellan hosted</RadioGroup.Item>
          <RadioGroup.Item value="runner">Local runner</RadioGroup.Item>
        </Flex>
      </RadioGroup.Root>
      {value.placement === 'runner' && (
        <>
          {note && (
            <Flex align="center" gap="2">
              {runners === null && <Spinner size="1" />}
              <Text as="p" size="2" color="gray">{note}</Text>
            </Flex>
          )}
          <Grid columns={{ initial: '1', sm: '2' }} gap="3">
            {runners && runners.length > 0 && (
              <Field label="Runner">
                <RunnerSelect runners={runners} runnerId={value.runnerId} onChoose={chooseRunner} />
              </Field>
            )}
            <Field label="Runner tags"><TextField.Root aria-label="Runner tags" value={value.tags} onChange={(e) => onChange({ ...value, tags: e.target.value })} /></Field>
            <Field label="Executor">
              <Select.Root value={value.executor} onValueChange={(v) => onChange({ ...value, executor: v as 'docker' | 'process' })}>
                <Select.Trigger aria-label="Executor" />
                <Select.Content position="popper">
                  <Select.Item value="docker">Docker</Select.Item><Select.Item value="process">Host process</Select.Item>
                </Select.Content>
              </Select.Root>
            </Field>
            <Field label="Working folder (optional)"><TextField.Root aria-label="Working folder (optional)" value={value.folder} onChange={(e) => onChange({ ...value, folder: e.target.value })} /></Field>
          </Grid>
        </>
      )}
    </Flex>
  );
}
