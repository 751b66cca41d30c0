// Agent avatars: the uploaded picture, else the fallback's icon on its hue.
import { Bot, Brain, Cat, Crown, Dog, Eye, Flame, Globe, Heart, Leaf, Moon, Rocket, Shield, Sparkles, Star, Zap, type LucideIcon } from 'lucide-react';
import { avatarFallback, type AgentSummary } from '../../api/agents';
import { displayMeta } from '../../inspector/personas';
import { usePersonas } from '../../inspector/use_personas';

export const AVATAR_ICONS: Record<string, LucideIcon> = {
  bot: Bot, brain: Brain, cat: Cat, crown: Crown, dog: Dog, eye: Eye, flame: Flame, globe: Globe,
  heart: Heart, leaf: Leaf, moon: Moon, rocket: Rocket, shield: Shield, sparkles: Sparkles, star: Star, zap: Zap,
};

/** The fallback avatar drawn from an icon name and a colour (the avatar pickers show all sixteen). */
export function IconAvatar({ icon, color, size = 24 }: { icon: string; color: string; size?: number }) {
  const Icon = AVATAR_ICONS[icon] ?? Bot;
  return (
    <span className="avatar" data-icon={icon} aria-hidden="true" style={{ background: color, width: size, height: size }}>
      <Icon size={Math.round(size * 0.58)} strokeWidth={2.1} absoluteStrokeWidth={false} />
    </span>
  );
}

export function AgentAvatar({ agent, size = 24 }: { agent: Pick<AgentSummary, 'id' | 'name' | 'meta' | 'avatar_url'>; size?: number }) {
  const personas = usePersonas();
  if (agent.avatar_url) return <img className="avatar" src={agent.avatar_url} alt="" width={size} height={size} />;
  const { color, icon } = avatarFallback(agent.name, displayMeta(agent.meta, personas, agent.id));
  return <IconAvatar icon={icon} color={color} size={size} />;
}
