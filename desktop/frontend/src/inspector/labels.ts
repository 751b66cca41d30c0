// The label an agent's runtime shows under, from the runtimes a new agent can choose.
import { RUNTIME_CHOICES } from '../create/rules';

const ALIASES: Record<string, string> = { openclaw: 'openclaw_acp', 'hermes-agent': 'hermes_acp', hermes: 'hermes_acp' };

export function runtimeLabel(runtime: string | null): string {
  if (!runtime) return 'Unknown runtime';
  const id = ALIASES[runtime] ?? runtime;
  return RUNTIME_CHOICES.find((r) => r.id === id)?.label ?? runtime;
}
