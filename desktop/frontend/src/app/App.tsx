// The root view: runs the app-session machine and shows the screen of its state.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { AppSession } from './session';
import { sessionOf, type AppState } from './machine';
import type { Issue } from '../api/classify';
import { lookupCredentials, clearWebCredential } from '../api/credentials';
import { logout } from '../desktop/commands';
import { inDesktop } from '../ipc/ipc';
import { SignInScreen } from './SignIn';
import { BootingSplash, DegradedSplash, ResolvingSplash, WaitSplash } from './Splash';
import { deferred } from '../kit/deferred';

// The signed-in workspace is its own chunk: the sign-in screen paints without it.
const Workspace = deferred(() => import('./Workspace'), 'Workspace', () => <div className="splash" data-screen="loading" />);

function useIssues() {
  const [issues, setIssues] = useState<Issue[]>([]);
  const api = useMemo(() => ({
    report: (issue: Issue) => setIssues((list) => [...list.filter((i) => i.id !== issue.id), issue]),
    clear: (ids: string[]) => setIssues((list) => list.filter((i) => !ids.includes(i.id))),
  }), []);
  return [issues, api] as const;
}

/** Foreground moments: `online`, and focus or visibility after the page was hidden; 500 ms apart. */
function useForeground(onForeground: () => void) {
  useEffect(() => {
    let wasHidden = document.visibilityState === 'hidden';
    let last = 0;
    const bump = () => {
      const now = Date.now();
      if (now - last < 500) return;
      last = now;
      onForeground();
    };
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') wasHidden = true;
      else if (wasHidden) {
        wasHidden = false;
        bump();
      }
    };
    const onFocus = () => {
      if (wasHidden) {
        wasHidden = false;
        bump();
      }
    };
    window.addEventListener('online', bump);
    window.addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      window.removeEventListener('online', bump);
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [onForeground]);
}

export function App() {
  const [issues, issueApi] = useIssues();
  const session = useMemo(() => new AppSession({
    lookup: lookupCredentials,
    loadRoster: (client, signal) => client.listAgents(signal),
    logout,
    report: issueApi.report,
    clearIssues: issueApi.clear,
  }), [issueApi]);
  const state = useSyncExternalStore((cb) => session.subscribe(cb), () => session.state);
  const booted = useRef(false);

  useEffect(() => {
    if (booted.current) return;
    booted.current = true;
    session.send({ type: 'BOOT' });
  }, [session]);

  useForeground(useMemo(() => () => session.send({ type: inDesktop() ? 'FOREGROUND' : 'RETRY' }), [session]));

  useEffect(() => {
    if (state.name === 'expired' && !inDesktop()) clearWebCredential();
  }, [state.name]);

  // Once saved credentials are found, the workspace's chunk loads while the roster does.
  const signedIn = !['booting', 'resolving-credentials', 'unauthenticated', 'expired'].includes(state.name);
  useEffect(() => {
    if (signedIn) Workspace.preload().catch(() => {});
  }, [signedIn]);

  return <Screen state={state} session={session} issues={issues} />;
}

function Screen({ state, session, issues }: { state: AppState; session: AppSession; issues: Issue[] }) {
  const keySaved = () => session.send({ type: 'KEY_SAVED' });
  switch (state.name) {
    case 'booting':
      return <BootingSplash />;
    case 'resolving-credentials':
      return <ResolvingSplash />;
    case 'signing-out':
      return <WaitSplash screen="signing-out" text="Signing out…" />;
    case 'unauthenticated':
    case 'expired':
      return <SignInScreen key={state.name} state={state} onKeySaved={keySaved} />;
    case 'degraded':
      if (!state.session) return <DegradedSplash issue={state.issue} session={session} onKeySaved={keySaved} />;
      return <Workspace state={state} session={session} issues={issues} />;
    default:
      return <Workspace state={state} session={session} issues={issues} />;
  }
}

export { sessionOf };
