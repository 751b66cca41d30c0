// The drawer's rooms under its "Rooms" entry: the live rooms in the user's categories (each
// collapsible), then those of no category; the entry's menu ("New room", "New category"), each
// room's "Move to…" and each category's "Rename category" and "Delete category". The grouping is
// the one the Rooms view shows, kept per account.
import { useEffect, useState } from 'react';
import { Button, DropdownMenu, Flex, IconButton, Text, TextField, Tooltip } from '@radix-ui/themes';
import { Check, ChevronDown, ChevronRight, Ellipsis, FolderPlus, Pencil, Plus, Trash2, X } from 'lucide-react';
import type { BackendClient } from '../api/client';
import { ErrorText } from '../ui/kit/ErrorText';
import { listRooms } from './api';
import { useCategories, useCategoryNaming } from './RoomCategories';
import {
  deleteCategory, DELETE_HINT, groupRooms, moveRoom, NO_CATEGORY, toggleCategory,
} from './categories';
import { roomTitle, splitRooms, type RoomSummary } from './rules';

export function NavRooms({ client, selectedRoom, refreshKey, onOpen, onNewRoom }: {
  client: BackendClient; selectedRoom: string | null;
  /** The rooms are read again whenever this changes (the place the user went to). */
  refreshKey: string;
  onOpen(roomId: string): void; onNewRoom(): void;
}) {
  const [rooms, setRooms] = useState<RoomSummary[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const [state, save] = useCategories(client);
  const { naming, setNaming, error, setError, commit } = useCategoryNaming(state, save);
  useEffect(() => {
    const abort = new AbortController();
    listRooms(client, abort.signal).then((list) => {
      setRooms(splitRooms(list).live);
      setFailed(false);
    }, () => !abort.signal.aborted && setFailed(true));
    return () => abort.abort();
  }, [client, refreshKey, attempt]);

  const nameField = (label: string) => (
    <li className="nav-room-naming">
      <Flex align="center" gap="1">
        <TextField.Root size="1" aria-label={label} autoFocus value={naming?.text ?? ''} className="nav-room-name"
          onChange={(e) => setNaming((n) => n && { ...n, text: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === 'Enter') commit();
            if (e.key === 'Escape') setNaming(null);
          }} />
        <IconButton size="1" variant="soft" aria-label="Save" onClick={commit}><Check size={14} aria-hidden="true" /></IconButton>
        <IconButton size="1" variant="ghost" color="gray" aria-label="Cancel" onClick={() => setNaming(null)}><X size={14} aria-hidden="true" /></IconButton>
      </Flex>
      {error && <ErrorText role="alert" text={error} />}
    </li>
  );
  const roomRow = (room: RoomSummary) => (
    <li key={room.id} className="nav-room">
      <Button variant="ghost" color="gray" className={`nav-row${room.id === selectedRoom ? ' selected' : ''}`} aria-current={room.id === selectedRoom ? 'page' : undefined}
        data-room={room.id} onClick={() => onOpen(room.id)}>
        <span className="nav-room-title">{roomTitle(room.title)}</span>
      </Button>
      {state && state.categories.length > 0 && (
        <DropdownMenu.Root modal={false}>
          <DropdownMenu.Trigger>
            <IconButton size="1" variant="ghost" color="gray" className="nav-room-more" aria-label={`Move ${roomTitle(room.title)} to…`}><Ellipsis size={14} aria-hidden="true" /></IconButton>
          </DropdownMenu.Trigger>
          <DropdownMenu.Content align="end">
            <DropdownMenu.Label>Move to…</DropdownMenu.Label>
            <DropdownMenu.RadioGroup value={state.placement[room.id] ?? ''} onValueChange={(v) => save(moveRoom(state, room.id, v || null))}>
              <DropdownMenu.RadioItem value="">{NO_CATEGORY}</DropdownMenu.RadioItem>
              {state.categories.map((c) => <DropdownMenu.RadioItem key={c.id} value={c.id}>{c.name}</DropdownMenu.RadioItem>)}
            </DropdownMenu.RadioGroup>
          </DropdownMenu.Content>
        </DropdownMenu.Root>
      )}
    </li>
  );

  const groups = rooms && state ? groupRooms(rooms, state) : null;
  return (
    <>
      <DropdownMenu.Root modal={false}>
        <Tooltip content="Rooms menu">
          <DropdownMenu.Trigger>
            <IconButton size="1" variant="ghost" color="gray" className="nav-rooms-menu" aria-label="Rooms menu"><Plus size={14} aria-hidden="true" /></IconButton>
          </DropdownMenu.Trigger>
        </Tooltip>
        <DropdownMenu.Content align="end">
          <DropdownMenu.Item onSelect={onNewRoom}><Plus size={14} aria-hidden="true" />New room</DropdownMenu.Item>
          <DropdownMenu.Item disabled={!state} onSelect={() => { setNaming({ id: null, text: '' }); setError(null); }}>
            <FolderPlus size={14} aria-hidden="true" />New category
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Root>
      <ul className="nav-rooms" aria-label="Rooms by category" data-testid="nav-rooms">
        {naming?.id === null && nameField('Category name')}
        {failed && !rooms && (
          <li className="nav-rooms-note"><Text size="1" color="gray">Could not load rooms.</Text>{' '}
            <Button size="1" variant="ghost" onClick={() => setAttempt((n) => n + 1)}>Retry</Button></li>
        )}
        {!groups && rooms?.map(roomRow)}
        {groups?.map(({ category, rooms: list }) => {
          if (!category) {
            if (!list.length) return null;
            if (!state!.categories.length) return list.map(roomRow);
          }
          const label = category?.name ?? NO_CATEGORY;
          if (category && naming?.id === category.id) return <li key={category.id}><ul className="nav-category-rooms">{nameField('Rename category')}</ul></li>;
          return (
            <li key={category?.id ?? ''} className="nav-category" data-category={category?.id ?? ''}>
              <Flex align="center" className="nav-category-head">
                {category ? (
                  <Button size="1" variant="ghost" color="gray" className="nav-category-toggle" aria-expanded={!category.collapsed}
                    onClick={() => save(toggleCategory(state!, category.id))}>
                    {category.collapsed ? <ChevronRight size={13} aria-hidden="true" /> : <ChevronDown size={13} aria-hidden="true" />}
                    <span className="nav-category-name">{label}</span> <span className="nav-category-count">{list.length}</span>
                  </Button>
                ) : <Text size="1" color="gray" className="nav-category-none">{label}</Text>}
                {category && (
                  <DropdownMenu.Root modal={false}>
                    <DropdownMenu.Trigger>
                      <IconButton size="1" variant="ghost" color="gray" className="nav-room-more" aria-label={`${label} options`}><Ellipsis size={14} aria-hidden="true" /></IconButton>
                    </DropdownMenu.Trigger>
                    <DropdownMenu.Content align="end">
                      <DropdownMenu.Item onSelect={() => { setNaming({ id: category.id, text: category.name }); setError(null); }}>
                        <Pencil size={14} aria-hidden="true" />Rename category
                      </DropdownMenu.Item>
                      <DropdownMenu.Item color="red" title={DELETE_HINT} onSelect={() => save(deleteCategory(state!, category.id))}>
                        <Trash2 size={14} aria-hidden="true" />Delete category
                      </DropdownMenu.Item>
                    </DropdownMenu.Content>
                  </DropdownMenu.Root>
                )}
              </Flex>
              {!category?.collapsed && list.length > 0 && <ul className="nav-category-rooms" aria-label={label}>{list.map(roomRow)}</ul>}
            </li>
          );
        })}
      </ul>
    </>
  );
}
