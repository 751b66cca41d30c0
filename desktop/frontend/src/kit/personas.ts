// Local display overrides per agent (`desktop-ng-personas`: agent id → overrides), kept on this
// device only. The one override the app writes is the generated avatar chosen in "Change avatar",
// stored in the shape of the agent's own `ui` ({avatar: {icon_index}}) and laid over it when the
// fallback avatar is drawn; an uploaded avatar still wins.
import { readStorage, writeStorage } from '../api/credentials';

export const PERSONAS_KEY = 'desktop-ng-personas';
export const PERSONAS_EVENT = 'desktop-ng-personas-changed';

type Raw = Record<string, unknown>;
export type Personas = Record<string, Raw>;

const isObject = (v: unknown): v is Raw => Boolean(v) && typeof v === 'object' && !Array.isArray(v);

/** The stored overrides; a malformed value, or an agent's entry that is not an object, reads as none. */
export function readPersonas(text: string | null): Personas {
  let v: unknown;
  try {
    v = JSON.parse(text ?? '{}');
  } catch {
    return {};
  }
  if (!isObject(v)) return {};
  return Object.fromEntries(Object.entries(v).filter(([, entry]) => isObject(entry))) as Personas;
}

/** The generated avatar chosen on this device (0–15), else null. */
export function overrideIcon(personas: Personas, agentId: string): number | null {
  const index = (personas[agentId]?.avatar as Raw | undefined)?.icon_index;
  return typeof index === 'number' && Number.isInteger(index) && index >= 0 && index < 16 ? index : null;
}

/** The overrides with this agent's generated avatar set, its other overrides kept. */
export function withIcon(personas: Personas, agentId: string, index: number): Personas {
  const entry = personas[agentId] ?? {};
  const avatar = isObject(entry.avatar) ? entry.avatar : {};
  return { ...personas, [agentId]: { ...entry, avatar: { ...avatar, icon_index: index } } };
}

/** The agent's metadata as the fallback avatar reads it: a local choice replaces `ui.avatar.icon_index`. */
export function displayMeta(meta: Raw | null | undefined, personas: Personas, agentId: string): Raw | null | undefined {
  const index = overrideIcon(personas, agentId);
  if (index === null) return meta;
  const ui = isObject(meta?.ui) ? meta!.ui as Raw : {};
  const avatar = isObject(ui.avatar) ? ui.avatar : {};
  return { ...(meta ?? {}), ui: { ...ui, avatar: { ...avatar, icon_index: index } } };
}

export function currentPersonas(): Personas {
  return readPersonas(readStorage(PERSONAS_KEY));
}

export function chooseGeneratedAvatar(agentId: string, index: number): void {
  writeStorage(PERSONAS_KEY, JSON.stringify(withIcon(currentPersonas(), agentId, index)));
  window.dispatchEvent(new CustomEvent(PERSONAS_EVENT, { detail: { agentId } }));
}
