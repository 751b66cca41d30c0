// A component whose code is a chunk of its own, fetched on first use. Unlike React.lazy it does not
// suspend: until the chunk is in, the fallback renders in its place, and once it is in every later
// render is synchronous. (A suspended boundary reveals its content on a timer, which a page whose
// clock is held would never run.)
import { useEffect, useState, type ComponentType, type ReactNode } from 'react';

export type Deferred<P> = ComponentType<P> & { preload: () => Promise<unknown> };

export function deferred<M, K extends keyof M, P = M[K] extends ComponentType<infer Q> ? Q : never>(
  load: () => Promise<M>, key: K, fallback: (props: P) => ReactNode = () => null,
): Deferred<P> {
  let loaded: M | null = null;
  let pending: Promise<M> | null = null;
  const preload = () => {
    pending ??= load().then((m) => (loaded = m), (error: unknown) => {
      pending = null;
      throw error;
    });
    return pending;
  };
  function DeferredView(props: P) {
    const [failure, setFailure] = useState<{ error: unknown } | null>(null);
    const [, setReady] = useState(false);
    useEffect(() => {
      if (loaded) return;
      let live = true;
      preload().then(() => live && setReady(true), (error: unknown) => live && setFailure({ error }));
      return () => {
        live = false;
      };
    }, []);
    // A chunk that could not be fetched is the nearest error boundary's to show.
    if (failure) throw failure.error;
    if (!loaded) return <>{fallback(props)}</>;
    const View = loaded[key] as ComponentType<P>;
    return <View {...(props as P & object)} />;
  }
  return Object.assign(DeferredView, { preload });
}
