// Agent avatars: the uploaded picture, else the fallback's icon on its hue.
import { memo } from 'react';
import { Bot, Brain, Cat, Crown, Dog, Eye, Flame, Globe, Heart, Leaf, Moon, Rocket, Shield, Sparkles, Star, Zap, type LucideIcon } from 'lucide-react';
import * as botIcon from 'lucide-react/icons/bot';
import * as brainIcon from 'lucide-react/icons/brain';
import * as catIcon from 'lucide-react/icons/cat';
import * as crownIcon from 'lucide-react/icons/crown';
import * as dogIcon from 'lucide-react/icons/dog';
import * as eyeIcon from 'lucide-react/icons/eye';
import * as flameIcon from 'lucide-react/icons/flame';
import * as globeIcon from 'lucide-react/icons/globe';
import * as heartIcon from 'lucide-react/icons/heart';
import * as leafIcon from 'lucide-react/icons/leaf';
import * as moonIcon from 'lucide-react/icons/moon';
import * as rocketIcon from 'lucide-react/icons/rocket';
import * as shieldIcon from 'lucide-react/icons/shield';
import * as sparklesIcon from 'lucide-react/icons/sparkles';
import * as starIcon from 'lucide-react/icons/star';
import * as zapIcon from 'lucide-react/icons/zap';
import { avatarFallback, type AgentSummary } from '../api/agents';
import { displayMeta } from './personas';
import { usePersonas } from './use_personas';

export const AVATAR_ICONS: Record<string, LucideIcon> = {
  bot: Bot, brain: Brain, cat: Cat, crown: Crown, dog: Dog, eye: Eye, flame: Flame, globe: Globe,
  heart: Heart, leaf: Leaf, moon: Moon, rocket: Rocket, shield: Shield, sparkles: Sparkles, star: Star, zap: Zap,
};

type IconNode = [string, Record<string, string>][];
const ICON_DATA: Record<string, unknown> = {
  bot: botIcon, brain: brainIcon, cat: catIcon, crown: crownIcon, dog: dogIcon, eye: eyeIcon, flame: flameIcon, globe: globeIcon,
  heart: heartIcon, leaf: leafIcon, moon: moonIcon, rocket: rocketIcon, shield: shieldIcon, sparkles: sparklesIcon, star: starIcon, zap: zapIcon,
};

/** One icon's shapes as a single path: a roster draws hundreds of avatars, and one path per icon
 *  is a fraction of the elements (and of the style work) of the icon's separate shapes. */
export function iconPath(node: IconNode): string {
  const n = (v: string | undefined) => Number(v ?? 0);
  return node.map(([tag, a]) => {
    if (tag === 'path') return a.d;
    if (tag === 'circle') {
      const [cx, cy, r] = [n(a.cx), n(a.cy), n(a.r)];
      return `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0z`;
    }
    if (tag === 'rect') {
      const [x, y, w, h] = [n(a.x), n(a.y), n(a.width), n(a.height)];
      const r = Math.min(n(a.rx ?? a.ry), w / 2, h / 2);
      if (!r) return `M${x} ${y}h${w}v${h}h${-w}z`;
      return `M${x + r} ${y}h${w - 2 * r}a${r} ${r} 0 0 1 ${r} ${r}v${h - 2 * r}a${r} ${r} 0 0 1 ${-r} ${r}`
        + `h${-(w - 2 * r)}a${r} ${r} 0 0 1 ${-r} ${-r}v${-(h - 2 * r)}a${r} ${r} 0 0 1 ${r} ${-r}z`;
    }
    if (tag === 'line') return `M${n(a.x1)} ${n(a.y1)}L${n(a.x2)} ${n(a.y2)}`;
    if (tag === 'polyline' || tag === 'polygon') return `M${a.points}${tag === 'polygon' ? 'z' : ''}`;
    return '';
  }).join('');
}

const paths = new Map<string, string>();
function avatarPath(icon: string): string {
  let d = paths.get(icon);
  if (d === undefined) {
    const data = (ICON_DATA[icon] ?? ICON_DATA.bot) as { __iconData: { node: IconNode } };
    d = iconPath(data.__iconData.node);
    paths.set(icon, d);
  }
  return d;
}

/** The fallback avatar drawn from an icon name and a colour (the avatar pickers show all sixteen). */
export const IconAvatar = memo(function IconAvatar({ icon, color, size = 24 }: { icon: string; color: string; size?: number }) {
  const name = ICON_DATA[icon] ? icon : 'bot';
  const px = Math.round(size * 0.58);
  return (
    <span className="avatar" data-icon={icon} aria-hidden="true" style={{ background: color, width: size, height: size }}>
      <svg className={`lucide lucide-${name}`} xmlns="http://www.w3.org/2000/svg" width={px} height={px} viewBox="0 0 24 24" fill="none"
        stroke="currentColor" strokeWidth={2.1} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
        <path d={avatarPath(name)} />
      </svg>
    </span>
  );
});

export const AgentAvatar = memo(function AgentAvatar({ agent, size = 24 }: { agent: Pick<AgentSummary, 'id' | 'name' | 'meta' | 'avatar_url'>; size?: number }) {
  const personas = usePersonas();
  if (agent.avatar_url) return <img className="avatar" src={agent.avatar_url} alt="" width={size} height={size} />;
  const { color, icon } = avatarFallback(agent.name, displayMeta(agent.meta, personas, agent.id));
  return <IconAvatar icon={icon} color={color} size={size} />;
});
