// The local runner's switch (Local runner settings and the local runner's card): reads the status
// when first shown, mixed (with a spinner) while the runner changes, enable with the stored mode, disable.
import { useEffect, useRef, useState } from 'react';
import { runnerStatus, type RunnerStatus } from '../desktop/commands';
import { cancelLocalRunnerEnable, disableLocalRunner, enableLocalRunner } from '../desktop/runner';
import { messageOf } from '../api/errors';
import { switchState } from '../runners/rules';
import { Badge, Button, Flex, Spinner, Switch, Text } from '@radix-ui/themes';
import { ErrorText } from './kit/ErrorText';

export function LocalRunner({ onStatus }: { onStatus?: (s: RunnerStatus) => void } = {}) {
  const [status, setStatus] = useState<RunnerStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [readFailed, setReadFailed] = useState(false);
  const [busy, setBusy] = useState<null | 'on' | 'off'>(null);
  const enabling = useRef(false);
  const show = (s: RunnerStatus) => {
    setStatus(s);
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
  const { on, mixed, usable } = switchState(shown);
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
      const mode = (status?.mode === 'wsl2' ? 'wsl2' : 'native') as 'native' | 'wsl2';
      const result = await enableLocalRunner(mode === 'wsl2' ? { mode, distribution: status?.selected_distribution ?? undefined } : { mode });
      show(result.status);
    } catch (e) {
      setError(messageOf(e) || 'Could not enable the local runner. Refresh status before retrying.');
    } finally {
      enabling.current = false;
      setBusy(null);
    }
  };
  return (
    <Flex className="local-runner" align="center" gap="3" wrap="wrap" my="2">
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
  );
}
