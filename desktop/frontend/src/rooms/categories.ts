// Room categories: the user's named groups of live rooms, stored per account on the device and
// broadcast to every view on a change. A category's removal moves its rooms back to "No category".
export const CATEGORIES_KEY = 'desktop-ng-room-categories';
export const CATEGORIES_EVENT = 'desktop-ng-room-categories-changed';
export const NO_CATEGORY = 'No category';
export const DELETE_HINT = 'Its rooms move back to No category. No room is deleted.';

export interface Category { id: string; name: string; collapsed: boolean }
export interface Categories { categories: Category[]; placement: Record<string, string> }

export const categoriesKey = (userId: string) => `${CATEGORIES_KEY}:${userId}`;

const EMPTY: Categories = { categories: [], placement: {} };

/**
 * The stored grouping, read leniently: unreadable text is no grouping, entries without an id or a
 * name are dropped (the first of a repeated id wins), and placements into unknown categories go.
 */
export function readCategories(raw: string | null): Categories {
  let value: unknown;
  try {
    value = raw ? JSON.parse(raw) : null;
  } catch {
    return EMPTY;
  }
  if (!value || typeof value !== 'object') return EMPTY;
  const v = value as { categories?: unknown; placement?: unknown };
  const categories: Category[] = [];
  for (const c of Array.isArray(v.categories) ? v.categories : []) {
    const o = c as { id?: unknown; name?: unknown; collapsed?: unknown } | null;
    if (!o || typeof o.id !== 'string' || !o.id || typeof o.name !== 'string' || categories.some((x) => x.id === o.id)) continue;
    categories.push({ id: o.id, name: o.name, collapsed: o.collapsed === true });
  }
  const placement: Record<string, string> = {};
  if (v.placement && typeof v.placement === 'object' && !Array.isArray(v.placement)) {
    for (const [room, cat] of Object.entries(v.placement as Record<string, unknown>)) {
      if (typeof cat === 'string' && categories.some((c) => c.id === cat)) placement[room] = cat;
    }
  }
  return { categories, placement };
}

/** A category name as typed: trimmed; blank is refused. */
export function categoryName(raw: string): { name: string } | { error: string } {
  const name = raw.trim();
  return name ? { name } : { error: 'Name the category.' };
}

export const addCategory = (s: Categories, id: string, name: string): Categories =>
  ({ ...s, categories: [...s.categories, { id, name, collapsed: false }] });

export const renameCategory = (s: Categories, id: string, name: string): Categories =>
  ({ ...s, categories: s.categories.map((c) => (c.id === id ? { ...c, name } : c)) });

export const toggleCategory = (s: Categories, id: string): Categories =>
  ({ ...s, categories: s.categories.map((c) => (c.id === id ? { ...c, collapsed: !c.collapsed } : c)) });

/** Deleting a category deletes no room: its rooms fall back to "No category". */
export function deleteCategory(s: Categories, id: string): Categories {
  const placement = Object.fromEntries(Object.entries(s.placement).filter(([, cat]) => cat !== id));
  return { categories: s.categories.filter((c) => c.id !== id), placement };
}

/** "Move to…" a category, or (null) back to "No category". */
export function moveRoom(s: Categories, roomId: string, categoryId: string | null): Categories {
  const placement = { ...s.placement };
  if (categoryId && s.categories.some((c) => c.id === categoryId)) placement[roomId] = categoryId;
  else delete placement[roomId];
  return { ...s, placement };
}

export interface RoomGroup<R> { category: Category | null; rooms: R[] }

/**
 * The rooms in their categories (in the categories' order, empty ones kept so they can be filled),
 * then the rooms of no category; each group keeps the rooms' given order.
 */
export function groupRooms<R extends { id: string }>(rooms: R[], s: Categories): RoomGroup<R>[] {
  const groups: RoomGroup<R>[] = s.categories.map((category) => ({ category, rooms: rooms.filter((r) => s.placement[r.id] === category.id) }));
  groups.push({ category: null, rooms: rooms.filter((r) => !s.categories.some((c) => c.id === s.placement[r.id])) });
  return groups;
}
