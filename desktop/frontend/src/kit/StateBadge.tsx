// An agent's state as a badge: green running, grey stopped or archived, amber while changing, red failed.
import { Badge } from '@radix-ui/themes';

const TRANSITIONAL = ['CREATING', 'STARTING', 'RESTORING', 'STOPPING', 'ARCHIVING'];

export function stateColor(state: string): 'green' | 'gray' | 'amber' | 'red' {
  if (state === 'RUNNING') return 'green';
  if (state === 'FAILED' || state === 'NO_NAMESPACE') return 'red';
  if (TRANSITIONAL.includes(state)) return 'amber';
  return 'gray';
}

/** "RUNNING" → "Running", "NO_NAMESPACE" → "No namespace". */
export function stateLabel(state: string): string {
  const words = state.toLowerCase().replace(/_/g, ' ');
  return words.charAt(0).toUpperCase() + words.slice(1);
}

export function StateBadge({ state, size = '1', ...rest }: { state: string; size?: '1' | '2' } & Record<`data-${string}`, string | undefined>) {
  return <Badge color={stateColor(state)} variant="soft" highContrast radius="full" size={size} {...rest}>{stateLabel(state)}</Badge>;
}
