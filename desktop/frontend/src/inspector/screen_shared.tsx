// What the inspector's detail screens share: the agent's `ui` metadata and the picker swatches' icons.
import { AVATAR_ICONS } from '../kit/AgentAvatar';
import type { AgentSummary } from '../api/agents';

export type Raw = Record<string, unknown>;

export const uiOf = (agent: AgentSummary): Raw => ((agent.meta?.ui ?? {}) as Raw);

export const str = (v: unknown) => (typeof v === 'string' ? v : '');

/** A picker swatch's icon, drawn like the avatar it picks. */
export function AvatarIcon({ icon }: { icon: string }) {
  const Icon = AVATAR_ICONS[icon];
  return Icon ? <Icon size={15} color="#fff" aria-hidden="true" /> : null;
}
