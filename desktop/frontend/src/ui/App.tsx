// The root view: runs the app-session machine and shows the screen of its state.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { AppSession } from '../app/session';
import { sessionOf, type AppState } from '../app/machine';
import type { Issue } from '../api/classify';
import { lookupCredentials, clearWebCredential } from '../api/credentials';
import { logout } from '../desktop/commands';
import { desktopNotMobile, inDesktop } from '../desktop/ipc';
import { SignInScreen } from './SignIn';
import { Workspace } from './Workspace';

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

  return <Screen state={state} session={session} issues={issues} />;
}

function Screen({ state, session, issues }: { state: AppState; session: AppSession; issues: Issue[] }) {
  const keySaved = () => session.send({ type: 'KEY_SAVED' });
  switch (state.name) {
    case 'booting':
      return <div className="splash" data-screen="booting" />;
    case 'resolving-credentials':
      return <div className="splash" data-screen="resolving">{desktopNotMobile() && <p>Checking saved credentials…</p>}</div>;
    case 'signing-out':
      return <div className="splash" data-screen="signing-out"><p>Signing out…</p></div>;
    case 'unauthenticated':
    case 'expired':
      return <SignInScreen key={state.name} state={state} onKeySaved={keySaved} />;
    case 'degraded':
      if (!state.session) return <Degraded issue={state.issue} session={session} onKeySaved={keySaved} />;
      return <Workspace state={state} session={session} issues={issues} />;
    default:
      return <Workspace state={state} session={session} issues={issues} />;
  }
}

function Degraded({ issue, session, onKeySaved }: { issue: Issue; session: AppSession; onKeySaved: () => void }) {
  const [advanced, setAdvanced] = useState(false);
  return (
    <div className="splash" data-screen="degraded">
      <h1>{issue.title}</h1>
      <p>{issue.detail}</p>
      {issue.hint && <p className="hint">{issue.hint}</p>}
      <p>Retrying automatically.</p>
      <div className="row">
        <button onClick={() => session.send({ type: 'RETRY' })}>Retry now</button>
        <button className="plain" onClick={() => session.send({ type: 'SIGN_OUT' })}>Sign in with a different key</button>
        <button className="plain" onClick={() => setAdvanced((v) => !v)}>Advanced settings</button>
      </div>
      {advanced && <AdvancedLazy onKeySaved={onKeySaved} />}
    </div>
  );
}

import { NetworkSection } from './Settings';
function AdvancedLazy({ onKeySaved }: { onKeySaved: () => void }) {
  return <NetworkSection onBaseSaved={onKeySaved} />;
}

export { sessionOf };
