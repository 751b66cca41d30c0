// The room list: one row per room (its title, state and last change), and the live rooms grouped
// into the user's categories: "New category", "Move to…" per room, "Rename category" and "Delete
// category" per group, each group collapsible. The grouping is stored per account and followed
// across views through its change event.
import { ErrorText } from '../ui/kit/ErrorText';
import { messageTime } from '../ui/kit/Message';
import { Badge, Button, Flex, Select, Text, TextField } from '@radix-ui/themes';
import { Check, ChevronDown, ChevronRight, FolderPlus, MessagesSquare, Pencil, Trash2, X } from 'lucide-react';
import { useEffect, useId, useState, type ReactNode } from 'react';
import type { BackendClient } from '../api/client';
import { readStorage, writeStorage } from '../api/credentials';
import { myUserId } from './api';
import {
  addCategory, categoriesKey, categoryName, CATEGORIES_EVENT, deleteCategory, DELETE_HINT, groupRooms, moveRoom, NO_CATEGORY, readCategories,
  renameCategory, toggleCategory, type Categories,
} from './categories';
import { roomTitle, type RoomSummary } from './rules';
import './rooms.css';

export function useCategories(client: BackendClient): [Categories | null, (next: Categories) => void] {
  const [user, setUser] = useState<string | null>(null);
  const [state, setState] = useState<Categories | null>(null);
  useEffect(() => {
    let gone = false;
    void myUserId(client).then((id) => !gone && setUser(id));
    return () => {
      gone = true;
    };
  }, [client]);
  useEffect(() => {
    if (!user) return setState(null);
    const load = () => setState(readCategories(readStorage(categoriesKey(user))));
    load();
    window.addEventListener(CATEGORIES_EVENT, load);
    return () => window.removeEventListener(CATEGORIES_EVENT, load);
  }, [user]);
  const save = (next: Categories) => {
    if (!user) return;
    writeStorage(categoriesKey(user), JSON.stringify(next));
    setState(next);
    window.dispatchEvent(new CustomEvent(CATEGORIES_EVENT));
  };
  return [state, save];
}

const newId = () => (typeof crypto !== 'undefined' && crypto.randomUUID ? crypto.randomUUID() : `c${Date.now().toString(36)}${Math.random().toString(36).slice(2)}`);

/** The category being named (a new one when its id is null) and the error of its name; `commit` saves a valid name and ends the naming. */
export function useCategoryNaming(state: Categories | null, save: (next: Categories) => void) {
  const [naming, setNaming] = useState<{ id: string | null; text: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const commit = () => {
    if (!naming || !state) return;
    const checked = categoryName(naming.text);
    if ('error' in checked) return setError(checked.error);
    save(naming.id ? renameCategory(state, naming.id, checked.name) : addCategory(state, newId(), checked.name));
    setNaming(null);
    setError(null);
  };
  return { naming, setNaming, error, setError, commit };
}

const STATUS: Record<string, { label: string; color: 'green' | 'gray' }> = { live: { label: 'Live', color: 'green' }, archived: { label: 'Archived', color: 'gray' } };

/** A room's state as a badge: the known ones by name, any other as the backend words it. */
function statusOf(status: string | undefined) {
  const s = (status ?? '').trim();
  return STATUS[s] ?? (s ? { label: s[0].toUpperCase() + s.slice(1), color: 'gray' as const } : null);
}

/** One room of a list: the whole row opens it; its name is the room's title, its state and last change describe it. */
export function RoomRow({ room, onOpen, children }: { room: RoomSummary; onOpen(id: string): void; children?: ReactNode }) {
  const id = useId();
  const status = statusOf(room.status);
  const when = messageTime(Date.parse(room.updated_at ?? room.created_at ?? '') || undefined);
  return (
    <li className="room-row" data-room={room.id}>
      <span className="room-row-icon" aria-hidden="true"><MessagesSquare size={16} /></span>
      <span className="room-row-text">
        {/* The title's button stretches over the row, so a press anywhere on it opens the room. */}
        <Text asChild size="2" weight="medium">
          <button type="button" className="rt-reset room-row-open" aria-describedby={status || when ? `${id}d` : undefined} onClick={() => onOpen(room.id)}>
            {roomTitle(room.title)}
          </button>
        </Text>
        {(status || when) && (
          <Flex id={`${id}d`} as="span" align="center" gap="2" className="room-row-meta">
            {status && <Badge size="1" variant="soft" color={status.color} highContrast>{status.label}</Badge>}
            {when && <Text as="span" size="1" color="gray">{when}</Text>}
          </Flex>
        )}
      </span>
      {children}
      <ChevronRight size={16} aria-hidden="true" className="room-row-chevron" />
    </li>
  );
}

/** The rooms as a list of rows. */
export function RoomList({ rooms, onOpen }: { rooms: RoomSummary[]; onOpen(id: string): void }) {
  if (!rooms.length) return null;
  return <ul className="room-rows">{rooms.map((r) => <RoomRow key={r.id} room={r} onOpen={onOpen} />)}</ul>;
}

// The placement select's value for "No category" (a select item cannot carry an empty value).
const NONE = '\u0000none';

export function CategorizedRooms({ client, rooms, onOpen, heading, empty }: {
  client: BackendClient; rooms: RoomSummary[]; onOpen(id: string): void; heading: ReactNode; empty?: ReactNode;
}) {
  const [state, save] = useCategories(client);
  const { naming, setNaming, error, setError, commit } = useCategoryNaming(state, save);
  // Without an account id there is nowhere to keep a grouping: the plain list.
  if (!state) {
    return (
      <>
        <Flex className="rooms-section-head" align="center" justify="between" gap="2">{heading}</Flex>
        {empty}
        <RoomList rooms={rooms} onOpen={onOpen} />
      </>
    );
  }
  const nameField = (label: string) => (
    <Flex className="room-category-name" align="center" gap="2" wrap="wrap">
      <TextField.Root size="2" aria-label={label} autoFocus value={naming?.text ?? ''} className="room-category-input"
        onChange={(e) => setNaming((n) => n && { ...n, text: e.target.value })}
        onKeyDown={(e) => {
          if (e.key === 'Enter') commit();
          if (e.key === 'Escape') setNaming(null);
        }} />
      <Button size="2" onClick={commit}><Check size={15} aria-hidden="true" />Save</Button>
      <Button size="2" variant="soft" color="gray" onClick={() => setNaming(null)}><X size={15} aria-hidden="true" />Cancel</Button>
    </Flex>
  );
  const groups = groupRooms(rooms, state);
  return (
    <div className="room-categories" data-testid="room-categories">
      <Flex className="rooms-section-head" align="center" justify="between" gap="2" wrap="wrap">
        {heading}
        {naming?.id !== null && (
          <Button size="2" variant="soft" color="gray" onClick={() => { setNaming({ id: null, text: '' }); setError(null); }}>
            <FolderPlus size={15} aria-hidden="true" />New category
          </Button>
        )}
      </Flex>
      {naming?.id === null && nameField('Category name')}
      {error && <ErrorText role="alert" text={error} />}
      {empty}
      {groups.map(({ category, rooms: list }) => {
        if (!category && !list.length && state.categories.length) return null;
        const label = category?.name ?? NO_CATEGORY;
        return (
          <section key={category?.id ?? ''} role="group" aria-label={label} data-category={category?.id ?? ''} className="room-category">
            {state.categories.length > 0 && (
              <Flex className="room-category-head" align="center" justify="between" gap="2" wrap="wrap">
                {category && naming?.id === category.id ? nameField('Rename category') : (
                  <Button size="2" variant="ghost" color="gray" highContrast className="room-category-toggle" aria-expanded={!category?.collapsed} disabled={!category}
                    onClick={() => category && save(toggleCategory(state, category.id))}>
                    {category?.collapsed ? <ChevronRight size={15} aria-hidden="true" /> : <ChevronDown size={15} aria-hidden="true" />}
                    {label} <Badge size="1" variant="soft" color="gray" radius="full">{list.length}</Badge>
                  </Button>
                )}
                {category && naming?.id !== category.id && (
                  <Flex gap="1" className="room-category-actions">
                    <Button size="1" variant="ghost" color="gray" onClick={() => { setNaming({ id: category.id, text: category.name }); setError(null); }}>
                      <Pencil size={13} aria-hidden="true" />Rename category
                    </Button>
                    <Button size="1" variant="ghost" color="gray" title={DELETE_HINT} onClick={() => save(deleteCategory(state, category.id))}>
                      <Trash2 size={13} aria-hidden="true" />Delete category
                    </Button>
                  </Flex>
                )}
              </Flex>
            )}
            {!category?.collapsed && list.length > 0 && (
              <ul className="room-rows">{list.map((r) => (
                <RoomRow key={r.id} room={r} onOpen={onOpen}>
                  {state.categories.length > 0 && (
                    <Select.Root size="1" value={state.placement[r.id] ?? NONE} onValueChange={(v) => save(moveRoom(state, r.id, v === NONE ? null : v))}>
                      <Select.Trigger variant="ghost" color="gray" className="room-move" aria-label={`Move ${roomTitle(r.title)} to…`} />
                      <Select.Content position="popper">
                        <Select.Item value={NONE}>{NO_CATEGORY}</Select.Item>
                        {state.categories.map((c) => <Select.Item key={c.id} value={c.id}>{c.name}</Select.Item>)}
                      </Select.Content>
                    </Select.Root>
                  )}
                </RoomRow>
              ))}</ul>
            )}
          </section>
        );
      })}
    </div>
  );
}
