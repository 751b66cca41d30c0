// An agent's avatar where the shell's new pieces show one: the uploaded image, else its generated
// colour and icon.
import { Avatar } from '@radix-ui/themes';
import { avatarFallback, type AgentSummary } from '../api/agents';
import { displayMeta } from '../inspector/personas';
import { usePersonas } from '../inspector/use_personas';

export function AgentAvatarSlot({ agent }: { agent: AgentSummary }) {
  const personas = usePersonas();
  const { color } = avatarFallback(agent.name, displayMeta(agent.meta, personas, agent.id));
  return <Avatar size="2" radius="full" src={agent.avatar_url ?? undefined} fallback={agent.name.slice(0, 1).toUpperCase()} style={{ background: color, color: 'white' }} />;
}
