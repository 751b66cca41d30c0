// The sign-in screens: the desktop's browser sign-in with its deep-link return and a pasted key,
// and the browser build's sign-in button.
import { useEffect, useRef, useState } from 'react';
import { inDesktop, invoke, listen } from '../ipc/ipc';
import { signInToken } from '../desktop/deep_link';
import { mintApiKey, saveApiKey, startLogin } from '../desktop/commands';
import { messageOf } from '../api/errors';
import type { AppState } from './machine';
import { Box, Button, Card, Flex, Heading, Separator, Text, TextField } from '@radix-ui/themes';
import { KeyRound, LogIn, Settings2 } from 'lucide-react';
import { ErrorState, LoadingState } from '../kit/states';
import { BrandMark } from '../kit/BrandMark';
import { deferred } from '../kit/deferred';

// Settings is its own chunk, asked for only when the advanced settings open.
const NetworkSection = deferred(() => import('./Settings'), 'NetworkSection', () => <LoadingState rows={2} label="Loading settings…" />);

const LEAD = {
  expired: 'That API key was rejected or no longer has the permissions this app needs. Sign in again to mint a new key.',
  signedOut: "You're signed out. Sign in again to continue.",
  fresh: 'Sign in with your Quellan account to see your agents.',
};

// Tokens handled during this run, shared by every mount of the screen.
const handledThisRun = new Set<string>();
let exchangeDone = false;
// A backend saved from "Advanced settings" restarts the sign-in screen: the typed key and the open
// editors stay across it (in memory only, until the key signs in).
const kept = { key: '', advanced: false };

export function SignInScreen({ state, onKeySaved }: { state: AppState; onKeySaved: () => void }) {
  const lead = state.name === 'expired' ? LEAD.expired
    : state.name === 'unauthenticated' && state.reason === 'signed-out' ? LEAD.signedOut : LEAD.fresh;
  const [key, setKeyState] = useState(() => kept.key);
  const setKey = (value: string) => {
    kept.key = value;
    setKeyState(value);
  };
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<{ title: string; detail?: string } | null>(null);
  const [advanced, setAdvancedState] = useState(() => state.name === 'expired' || kept.advanced);
  const setAdvanced = (change: (open: boolean) => boolean) => setAdvancedState((open) => {
    kept.advanced = change(open);
    return kept.advanced;
  });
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
      setError({ title: 'Could not finish browser sign-in. Try again, or paste an API key below.', detail: messageOf(e) });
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
        if (!gone) setError({ title: 'Could not receive browser sign-in. Reopen the app and try again, or paste an API key.' });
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
      setError({ title: 'Could not open the browser sign-in page.' });
    }
  };

  const keySignIn = async () => {
    if (checking || !key.trim()) return;
    setChecking(true);
    setError(null);
    try {
      await saveApiKey(key.trim());
      kept.key = '';
      kept.advanced = false;
      onKeySaved();
    } catch (e) {
      setError({ title: 'Could not sign in with that key.', detail: messageOf(e) });
    } finally {
      setChecking(false);
    }
  };

  return (
    <Flex className="signin" align="center" justify="center" p={{ initial: '4', sm: '6' }}>
      <Card size={{ initial: '3', sm: '4' }} className="signin-card">
        <Flex direction="column" gap="4">
          <Flex direction="column" align="center" gap="2" mb="1">
            <BrandMark size={44} />
            <Heading as="h1" size="6" align="center">Quellan</Heading>
            <Text as="p" className="lead" size="2" color="gray" align="center">{lead}</Text>
          </Flex>
          {inDesktop() ? (
            <>
              <Button size="3" disabled={!listening || exchanging} onClick={browserSignIn}>
                <LogIn size={16} aria-hidden="true" />
                {exchanging ? 'Finishing browser sign-in…' : 'Sign in with your browser'}
              </Button>
              {waitingBrowser && <Text as="p" size="2" className="hint">Finish signing in in the browser window that just opened — this app continues on its own when you're done.</Text>}
            </>
          ) : (
            <>
              <Button size="3" disabled><LogIn size={16} aria-hidden="true" />Sign in</Button>
              <Text as="p" size="2" className="hint" align="center">Browser sign-in is not configured for this deployment.</Text>
            </>
          )}
          <Flex align="center" gap="3">
            <Separator size="4" style={{ flex: 1 }} />
            <Text as="p" size="1" className="hint" style={{ whiteSpace: 'nowrap' }}>or paste an API key</Text>
            <Separator size="4" style={{ flex: 1 }} />
          </Flex>
          <Flex className="signin-key" direction="column" gap="2">
              <TextField.Root size="3" type="password" aria-label="API key" placeholder="vrell_…" value={key} onChange={(e) => setKey(e.target.value)} autoComplete="off"
                onKeyDown={(e) => {
                  if (e.key === 'Enter') {
                    e.preventDefault();
                    void keySignIn();
                  }
                }}>
                <TextField.Slot><KeyRound size={16} aria-hidden="true" /></TextField.Slot>
              </TextField.Root>
              <Button size="3" variant="soft" disabled={checking || !key.trim()} onClick={keySignIn}>{checking ? 'Checking…' : 'Sign in with a key'}</Button>
          </Flex>
          {error && <ErrorState title={error.title} detail={error.detail && error.detail !== error.title ? error.detail : null} />}
          <Box>
            <Button variant="ghost" color="gray" size="2" onClick={() => setAdvanced((v) => !v)} aria-expanded={advanced}>
              <Settings2 size={15} aria-hidden="true" />Advanced settings
            </Button>
          </Box>
          {advanced && <Box className="signin-advanced"><NetworkSection onBaseSaved={onKeySaved} /></Box>}
        </Flex>
      </Card>
    </Flex>
  );
}
