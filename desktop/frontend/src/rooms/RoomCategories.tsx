// The live rooms grouped into the user's categories: "New category", "Move to…" per room,
// "Rename category" and "Delete category" per group, each group collapsible. The grouping is
// stored per account and followed across views through its change event.
import { ErrorText } from '../ui/kit/ErrorText';
import { useEffect, useState } from 'react';
import type { BackendClient } from '../api/client';
import { readStorage, writeStorage } from '../api/credentials';
import { myUserId } from './api';
import {
  addCategory, categoriesKey, categoryName, CATEGORIES_EVENT, deleteCategory, DELETE_HINT, groupRooms, moveRoom, NO_CATEGORY, readCategories,
  renameCategory, toggleCategory, type Categories,
} from './categories';
import { roomTitle, type RoomSummary } from './rules';

function useCategories(client: BackendClient): [Categories | null, (next: Categories) => void] {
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

export function CategorizedRooms({ client, rooms, onOpen }: { client: BackendClient; rooms: RoomSummary[]; onOpen(id: string): void }) {
  const [state, save] = useCategories(client);
  const [naming, setNaming] = useState<{ id: string | null; text: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Without an account id there is nowhere to keep a grouping: the plain list.
  if (!state) {
    return <ul>{rooms.map((r) => <li key={r.id}><button onClick={() => onOpen(r.id)}>{roomTitle(r.title)}</button></li>)}</ul>;
  }
  const commit = () => {
    if (!naming) return;
    const checked = categoryName(naming.text);
    if ('error' in checked) return setError(checked.error);
    save(naming.id ? renameCategory(state, naming.id, checked.name) : addCategory(state, newId(), checked.name));
    setNaming(null);
    setError(null);
  };
  const nameField = (label: string) => (
    <span className="row">
      <input aria-label={label} autoFocus value={naming?.text ?? ''} onChange={(e) => setNaming((n) => n && { ...n, text: e.target.value })}
        onKeyDown={(e) => {
          if (e.key === 'Enter') commit();
          if (e.key === 'Escape') setNaming(null);
        }} />
      <button onClick={commit}>Save</button>
      <button className="plain" onClick={() => setNaming(null)}>Cancel</button>
    </span>
  );
  const groups = groupRooms(rooms, state);
  return (
    <div className="room-categories" data-testid="room-categories">
      {naming?.id === null ? nameField('Category name') : <button onClick={() => { setNaming({ id: null, text: '' }); setError(null); }}>New category</button>}
      {error && <ErrorText role="alert" text={error} />}
      {groups.map(({ category, rooms: list }) => {
        if (!category && !list.length && state.categories.length) return null;
        const label = category?.name ?? NO_CATEGORY;
        return (
          <section key={category?.id ?? ''} role="group" aria-label={label} data-category={category?.id ?? ''}>
            {state.categories.length > 0 && (
              <h4 className="row">
                {category && naming?.id === category.id ? nameField('Rename category') : (
                  <button className="plain" aria-expanded={!category?.collapsed} disabled={!category}
                    onClick={() => category && save(toggleCategory(state, category.id))}>{label} <span className="hint">{list.length}</span></button>
                )}
                {category && naming?.id !== category.id && (
                  <>
                    <button className="plain" onClick={() => { setNaming({ id: category.id, text: category.name }); setError(null); }}>Rename category</button>
                    <button className="plain" title={DELETE_HINT} onClick={() => save(deleteCategory(state, category.id))}>Delete category</button>
                  </>
                )}
              </h4>
            )}
            {!category?.collapsed && (
              <ul>{list.map((r) => (
                <li key={r.id}>
                  <button onClick={() => onOpen(r.id)}>{roomTitle(r.title)}</button>
                  {state.categories.length > 0 && (
                    <select aria-label={`Move ${roomTitle(r.title)} to…`} value={state.placement[r.id] ?? ''}
                      onChange={(e) => save(moveRoom(state, r.id, e.target.value || null))}>
                      <option value="">{NO_CATEGORY}</option>
                      {state.categories.map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
                    </select>
                  )}
                </li>
              ))}</ul>
            )}
          </section>
        );
      })}
    </div>
  );
}
