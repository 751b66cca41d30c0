// Holds an agent's lifecycle controller while a view shows the agent: re-renders on its changes,
// releases it when the view goes or shows another agent, and clears the view's delete
// confirmation when the agent changes.
import { useEffect, useReducer, useState } from 'react';
import type { LifecycleRegistry } from './lifecycle';

export function useHeldLifecycle(agentId: string, registry: LifecycleRegistry, armDelete = false) {
  const [, render] = useReducer((n: number) => n + 1, 0);
  const [held, setHeld] = useState<ReturnType<LifecycleRegistry['acquire']> | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(armDelete);
  useEffect(() => {
    const h = registry.acquire(agentId);
    const unsubscribe = h.controller.subscribe(render);
    setHeld(h);
    return () => {
      unsubscribe();
      h.release();
      setHeld(null);
    };
  }, [agentId, registry]);
  const [shownFor, setShownFor] = useState(agentId);
  if (shownFor !== agentId) {
    setShownFor(agentId);
    setConfirmDelete(false);
  }
  return { held, confirmDelete, setConfirmDelete };
}
