// The local runner's switch (Local runner settings and the local runner's card): reads the status
// when first shown, mixed (with a spinner) while the runner changes, enable in the chosen mode,
// disable. Where the device offers WSL2, the execution mode and its distribution are chosen here.
import { useEffect, useRef, useState } from 'react';
import { runnerStatus, type RunnerStatus } from '../desktop/commands';
import { cancelLocalRunnerEnable, disableLocalRunner, enableLocalRunner } from '../desktop/runner';
import { messageOf } from '../api/errors';
import { switchState } from '../runners/rules';
import { Badge, Button, Flex, RadioGroup, Select, Spinner, Switch, Text } from '@radix-ui/themes';
import { ErrorText } from './kit/ErrorText';

export function LocalRunner({ onStatus }: { onStatus?: (s: RunnerStatus) => void } = {}) {
  const [status, setStatus] = useState<RunnerStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [readFailed, setReadFailed] = useState(false);
  const [busy, setBusy] = useState<null | 'on' | 'off'>(null);
  // The chosen mode and distribution: the runner's own until the user picks others.
  const [mode, setMode] = useState<'native' | 'wsl2' | null>(null);
  const [distribution, setDistribution] = useState<string | null>(null);
  const enabling = useRef(false);
  const show = (s: RunnerStatus) => {
    setStatus(s);
    setMode((m) => m ?? (s.mode === 'wsl2' ? 'wsl2' : 'native'));
    setDistribution((d) => d ?? s.selected_distribution ?? null);
    onStatus?.(s);
    if (s.error) setError(s.error);
  };
  const read = () => {
    setReadFailed(false);
    setError(null);
    runnerStatus().then(show, () => {
      setReadFailed(true);
      setError('Could not read local runner status.');
    });
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(read, []);
  // Leaving the view cancels an enable in flight.
  useEffect(() => () => {
    if (enabling.current) void cancelLocalRunnerEnable();
  }, []);
  const shown = busy === 'on' && status ? { ...status, state: 'starting' } : busy === 'off' && status ? { ...status, state: 'stopping' } : status;
  const chosenMode = mode ?? 'native';
  const { on, mixed, usable } = switchState(shown && { ...shown, mode: chosenMode, selected_distribution: distribution });
  const offersWsl2 = Boolean(status?.modes.includes('wsl2'));
  // The mode changes only while the runner is off.
  const locked = on || mixed || Boolean(busy);
  const toggle = async () => {
    setError(null);
    if (on || mixed) {
      setBusy('off');
      try {
        show(await disableLocalRunner());
      } catch (e) {
        setError(messageOf(e) || 'Could not confirm shutdown. Retry turning the runner off.');
      } finally {
        setBusy(null);
      }
      return;
    }
    setBusy('on');
    enabling.current = true;
    try {
      const result = await enableLocalRunner(chosenMode === 'wsl2' ? { mode: chosenMode, distribution: distribution ?? undefined } : { mode: chosenMode });
      show(result.status);
    } catch (e) {
      setError(messageOf(e) || 'Could not enable the local runner. Refresh status before retrying.');
    } finally {
      enabling.current = false;
      setBusy(null);
    }
  };
  return (
    <Flex direction="column" gap="2" my="2">
    {offersWsl2 && (
      <Flex className="local-runner-mode" direction="column" gap="2" data-testid="runner-mode">
        <Text as="div" size="2" weight="medium" id="runner-mode-label">Execution mode</Text>
        <RadioGroup.Root aria-labelledby="runner-mode-label" value={chosenMode} disabled={locked}
          onValueChange={(v) => setMode(v === 'wsl2' ? 'wsl2' : 'native')}>
          <Flex gap="4" wrap="wrap">
            <RadioGroup.Item value="native">Native</RadioGroup.Item>
            <RadioGroup.Item value="wsl2">WSL2</RadioGroup.Item>
          </Flex>
        </RadioGroup.Root>
        {chosenMode === 'wsl2' && (
          <Flex direction="column" gap="1" align="start">
            <Text as="div" size="2" weight="medium" id="runner-distribution-label">WSL2 distribution</Text>
            <Select.Root value={distribution ?? undefined} disabled={locked} onValueChange={setDistribution}>
              <Select.Trigger aria-labelledby="runner-distribution-label" placeholder="Choose a distribution" />
              <Select.Content position="popper">
                {status!.distributions.map((d) => (
                  <Select.Item key={d.name} value={d.name}>{d.version ? `${d.name} · WSL ${d.version}` : d.name}</Select.Item>
                ))}
              </Select.Content>
            </Select.Root>
          </Flex>
        )}
      </Flex>
    )}
    <Flex className="local-runner" align="center" gap="3" wrap="wrap">
      {/* The kit's Switch, told `aria-checked="mixed"` while the runner changes; the spinner shows it. */}
      <Text as="label" size="2" weight="medium">
        <Flex gap="2" align="center">
          <Switch aria-label="Local runner" checked={on || mixed} disabled={!status || (!usable && !busy) || busy === 'off'}
            aria-checked={mixed ? 'mixed' : on} onCheckedChange={() => void toggle()} /> Local runner
        </Flex>
      </Text>
      {mixed && <Spinner size="2" aria-hidden="true" data-testid="runner-changing" />}
      {shown?.state ? <Badge color={shown.state === 'running' ? 'green' : 'gray'} data-testid="runner-state">{shown.state}</Badge> : <span data-testid="runner-state" />}
      {error && <ErrorText role="alert" text={error}>{readFailed && <> <Button size="1" variant="soft" color="gray" onClick={read}>Retry</Button></>}</ErrorText>}
    </Flex>
    </Flex>
  );
}
