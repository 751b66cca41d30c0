// The sign-in screens: the desktop's browser sign-in with its deep-link return and a pasted key,
// and the browser build's sign-in button.
import { useEffect, useRef, useState } from 'react';
import { inDesktop, invoke, listen } from '../desktop/ipc';
import { signInToken } from '../desktop/deep_link';
import { mintApiKey, saveApiKey, startLogin } from '../desktop/commands';
import { messageOf } from '../api/errors';
import type { AppState } from '../app/machine';
import { NetworkSection } from './Settings';

const LEAD = {
  expired: 'That API key was rejected or no longer has the permissions this app needs. Sign in again to mint a new key.',
  signedOut: "You're signed out. Sign in again to continue.",
  fresh: 'Sign in with your Quellan account to see your agents.',
};

// Tokens handled during this run, shared by every mount of the screen.
const handledThisRun = new Set<string>();
let exchangeDone = false;

export function SignInScreen({ state, onKeySaved }: { state: AppState; onKeySaved: () => void }) {
  const lead = state.name === 'expired' ? LEAD.expired
    : state.name === 'unauthenticated' && state.reason === 'signed-out' ? LEAD.signedOut : LEAD.fresh;
  const [key, setKey] = useState('');
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [advanced, setAdvanced] = useState(state.name === 'expired');
  const [listening, setListening] = useState(false);
  const [exchanging, setExchanging] = useState(false);
  const [waitingBrowser, setWaitingBrowser] = useState(false);
  const attemptTokens = useRef(new Set<string>());
  const exchangeRunning = useRef(false);

  const exchange = async (token: string, launch: boolean) => {
    if (launch && handledThisRun.has(token)) return;
    if (attemptTokens.current.has(token)) return;
    if (exchangeRunning.current || exchangeDone) return;
    attemptTokens.current.add(token);
    handledThisRun.add(token);
    exchangeRunning.current = true;
    setExchanging(true);
    setError(null);
    try {
      await mintApiKey(token);
      exchangeDone = true;
      onKeySaved();
    } catch (e) {
      setError(messageOf(e) || 'Could not finish browser sign-in. Try again, or paste an API key below.');
    } finally {
      exchangeRunning.current = false;
      setExchanging(false);
    }
  };

  useEffect(() => {
    if (!inDesktop()) return;
    let gone = false;
    const releases: Array<() => void> = [];
    (async () => {
      try {
        const a = await listen<string[]>('deep-link://new-url', (urls) => {
          for (const url of Array.isArray(urls) ? urls : []) {
            const token = signInToken(String(url));
            if (token) void exchange(token, false);
          }
        });
        if (gone) return a();
        releases.push(a);
        const b = await listen<string>('auth-token', (token) => {
          if (typeof token === 'string' && token) void exchange(token, false);
        });
        if (gone) return b();
        releases.push(b);
        setListening(true);
        const launch = await invoke<string[] | null>('plugin:deep-link|get_current').catch(() => null);
        for (const url of Array.isArray(launch) ? launch : []) {
          const token = signInToken(String(url));
          if (token) void exchange(token, true);
        }
      } catch {
        if (!gone) setError('Could not receive browser sign-in. Reopen the app and try again, or paste an API key.');
      }
    })();
    return () => {
      gone = true;
      for (const release of releases) release();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const browserSignIn = async () => {
    attemptTokens.current = new Set();
    setError(null);
    try {
      await startLogin();
      setWaitingBrowser(true);
    } catch {
      setError('Could not open the browser sign-in page.');
    }
  };

  const keySignIn = async () => {
    setChecking(true);
    setError(null);
    try {
      await saveApiKey(key.trim());
      onKeySaved();
    } catch (e) {
      setError(messageOf(e) || 'Could not sign in with that key.');
    } finally {
      setChecking(false);
    }
  };

  return (
    <div className="signin">
      <h1>Quellan</h1>
      <p className="lead">{lead}</p>
      {inDesktop() ? (
        <>
          <button disabled={!listening || exchanging} onClick={browserSignIn}>
            {exchanging ? 'Finishing browser sign-in…' : 'Sign in with your browser'}
          </button>
          {waitingBrowser && <p className="hint">Finish signing in in the browser window that just opened — this app continues on its own when you're done.</p>}
        </>
      ) : (
        <>
          <button disabled>Sign in</button>
          <p className="hint">Browser sign-in is not configured for this deployment.</p>
        </>
      )}
      <p className="hint">or paste an API key</p>
      <input type="password" aria-label="API key" placeholder="vrell_…" value={key} onChange={(e) => setKey(e.target.value)} />
      <button disabled={checking || !key.trim()} onClick={keySignIn}>{checking ? 'Checking…' : 'Sign in with a key'}</button>
      {error && <p className="error" role="alert">{error}</p>}
      <button className="plain" onClick={() => setAdvanced((v) => !v)}>Advanced settings</button>
      {advanced && <NetworkSection onBaseSaved={onKeySaved} />}
    </div>
  );
}
