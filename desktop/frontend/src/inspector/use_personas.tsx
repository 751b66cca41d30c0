// The per-agent display overrides as React state, followed here and in other windows.
import { useEffect, useState } from 'react';
import { currentPersonas, PERSONAS_EVENT, PERSONAS_KEY, type Personas } from './personas';

/** The overrides, followed here and in other windows. */
export function usePersonas(): Personas {
  const [personas, setPersonas] = useState(currentPersonas);
  useEffect(() => {
    const changed = () => setPersonas(currentPersonas());
    const onStorage = (e: StorageEvent) => {
      if (e.key === PERSONAS_KEY || e.key === null) changed();
    };
    window.addEventListener(PERSONAS_EVENT, changed);
    window.addEventListener('storage', onStorage);
    return () => {
      window.removeEventListener(PERSONAS_EVENT, changed);
      window.removeEventListener('storage', onStorage);
    };
  }, []);
  return personas;
}
