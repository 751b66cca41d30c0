// Settings sections of the shell: General's "Preferences" (Theme, and in simple chat mode the
// simple-mode version), Privacy, Notifications, Browser (the extension export) and the running
// version shown in Updates.
import './shell.css';
import { useEffect, useState, useSyncExternalStore } from 'react';
import { Badge, Button, Card, Callout, Code, Flex, Heading, IconButton, RadioGroup, SegmentedControl, Text, Tooltip } from '@radix-ui/themes';
import { Bell, Copy, Download, ExternalLink, Puzzle, ShieldCheck } from 'lucide-react';
import { inDesktop, invoke } from '../desktop/ipc';
import { writeClipboard } from '../desktop/clipboard';
import { appVersion } from '../api/pool';
import { readStorage, writeStorage } from '../api/credentials';
import { CHAT_MODE_KEY, CHAT_PREFERENCES_EVENT, SIMPLE_VERSION_KEY, readChatMode, readSimpleVersion } from '../cards/chat_state';
import { THEME_CHOICES, followTheme, saveTheme, storedTheme, type ThemePreference } from './theme';
import { EXPORT_TEXT, buttonText, exportExtension, exportedText, type Exported } from './extension_export';
import { PRIVACY_PAGE } from '../config/hosts';

export function openExternal(url: string): void {
  if (inDesktop()) void invoke('plugin:opener|open_url', { url }).catch(() => {});
  else window.open(url, '_blank', 'noopener,noreferrer');
}

// ---------------------------------------------------------------- Preferences

export const SIMPLE_VERSIONS: Array<['a' | 'b', string]> = [['a', 'A: no thinking'], ['b', 'B: one Thinking row per prompt']];

export function useThemePreference(): ThemePreference {
  const [pref, setPref] = useState<ThemePreference>(storedTheme);
  useEffect(() => followTheme(setPref), []);
  return pref;
}

function subscribeChatPreferences(listener: () => void): () => void {
  const onStorage = (e: StorageEvent) => {
    if (e.key === null || e.key === CHAT_MODE_KEY || e.key === SIMPLE_VERSION_KEY) listener();
  };
  window.addEventListener(CHAT_PREFERENCES_EVENT, listener);
  window.addEventListener('storage', onStorage);
  return () => {
    window.removeEventListener(CHAT_PREFERENCES_EVENT, listener);
    window.removeEventListener('storage', onStorage);
  };
}

export function PreferencesGroup() {
  const theme = useThemePreference();
  const simple = useSyncExternalStore(subscribeChatPreferences, () => readChatMode(readStorage(CHAT_MODE_KEY)) === 'simple');
  const version = useSyncExternalStore(subscribeChatPreferences, () => readSimpleVersion(readStorage(SIMPLE_VERSION_KEY)));
  return (
    <Card asChild>
      <section aria-labelledby="preferences-heading" data-testid="preferences">
        <Heading as="h3" size="3" id="preferences-heading" mb="3">Preferences</Heading>
        <Flex direction="column" gap="3">
          <Flex direction="column" gap="1">
            <Text as="label" size="2" weight="medium" id="theme-label">Theme</Text>
            <SegmentedControl.Root value={theme} aria-labelledby="theme-label" onValueChange={(v) => saveTheme(v as ThemePreference)}>
              {THEME_CHOICES.map(([id, label]) => <SegmentedControl.Item key={id} value={id}>{label}</SegmentedControl.Item>)}
            </SegmentedControl.Root>
          </Flex>
          {simple && (
            <Flex direction="column" gap="1">
              <Text as="label" size="2" weight="medium" id="simple-version-label">Simple mode version</Text>
              {/* Its labels are sentences: a list of choices, which wraps, rather than one segmented row. */}
              <RadioGroup.Root value={version} aria-labelledby="simple-version-label" onValueChange={(v) => {
                writeStorage(SIMPLE_VERSION_KEY, v);
                window.dispatchEvent(new CustomEvent(CHAT_PREFERENCES_EVENT));
              }}>
                {SIMPLE_VERSIONS.map(([id, label]) => <RadioGroup.Item key={id} value={id}>{label}</RadioGroup.Item>)}
              </RadioGroup.Root>
            </Flex>
          )}
        </Flex>
      </section>
    </Card>
  );
}

// ---------------------------------------------------------------- Privacy

export function PrivacySection() {
  return (
    <Card data-testid="privacy">
      <Flex align="center" gap="3">
        <ShieldCheck size={20} aria-hidden="true" />
        <Text size="2" style={{ flex: 1 }}>Read how Quellan collects, uses and protects your data.</Text>
        <Button variant="soft" onClick={() => openExternal(PRIVACY_PAGE)}>How we use your data <ExternalLink size={14} /></Button>
      </Flex>
    </Card>
  );
}

// ---------------------------------------------------------------- Notifications

export type PermissionState = 'granted' | 'denied' | 'default' | 'unsupported';

export const PERMISSION_TEXT: Record<PermissionState, string> = {
  granted: 'System notifications are on for this app.',
  denied: 'System notifications are blocked. Allow them for this app in your system or browser settings.',
  default: 'System notifications are not enabled yet.',
  unsupported: 'System notifications are not available here.',
};

/** The permission as the page sees it; in the desktop a web `default` is asked of the shell. */
export async function notificationPermission(): Promise<PermissionState> {
  if (typeof Notification === 'undefined') return 'unsupported';
  if (Notification.permission === 'default' && inDesktop()) {
    const granted = await invoke<boolean>('plugin:notification|is_permission_granted').catch(() => false);
    return granted ? 'granted' : 'default';
  }
  return Notification.permission;
}

export function NotificationsSection() {
  const [state, setState] = useState<PermissionState | null>(null);
  const [asking, setAsking] = useState(false);
  useEffect(() => {
    void notificationPermission().then(setState);
  }, []);
  const ask = async () => {
    setAsking(true);
    try {
      await Notification.requestPermission();
    } catch {
      // the state below says what came of it
    }
    setState(await notificationPermission());
    setAsking(false);
  };
  return (
    <Card asChild>
      <section aria-labelledby="agent-replies-heading" data-testid="notifications">
        <Flex align="center" gap="2" mb="2">
          <Bell size={18} aria-hidden="true" />
          <Heading as="h3" size="3" id="agent-replies-heading">Agent replies</Heading>
          {state && <Badge color={state === 'granted' ? 'green' : state === 'denied' ? 'red' : 'gray'} data-testid="permission" data-state={state}>{state === 'granted' ? 'On' : state === 'denied' ? 'Blocked' : state === 'default' ? 'Off' : 'Unavailable'}</Badge>}
        </Flex>
        <Text as="p" size="2" color="gray" mb="3">{state ? PERMISSION_TEXT[state] : 'Checking…'} Each agent's own switch (in its settings) decides whether it notifies you.</Text>
        <Button disabled={asking || state === null || state === 'granted' || state === 'denied' || state === 'unsupported'} onClick={() => void ask()}>
          Enable system notifications
        </Button>
      </section>
    </Card>
  );
}

// ---------------------------------------------------------------- Browser

export function BrowserSection() {
  const desktop = inDesktop();
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<Exported | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const run = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      setResult(await exportExtension());
    } catch (e) {
      setError((e as Error).message || EXPORT_TEXT.failed);
    } finally {
      setBusy(false);
    }
  };
  const copy = () => {
    if (!result) return;
    writeClipboard(result.directory).then(() => setCopied('Copied'), () => setCopied('Copy failed'));
  };
  return (
    <Card asChild>
      <section aria-label={EXPORT_TEXT.name} data-testid="extension-export">
        <Flex gap="3" align="start">
          <Puzzle size={22} aria-hidden="true" />
          <Flex direction="column" gap="1" style={{ flex: 1 }}>
            <Heading as="h3" size="3">{EXPORT_TEXT.name}</Heading>
            <Text size="1" color="gray">{EXPORT_TEXT.tagline}</Text>
            <Text size="2">{EXPORT_TEXT.blurb}</Text>
          </Flex>
        </Flex>
        <Flex direction="column" gap="2" mt="3" align="start">
          <Button disabled={!desktop || busy} onClick={() => void run()}>
            <Download size={16} />{buttonText(busy, result !== null)}
          </Button>
          {!desktop && <Text size="2" color="gray">{EXPORT_TEXT.browserOnly}</Text>}
          {error && (
            <Callout.Root color="red" role="alert" size="1"><Callout.Text>{error}</Callout.Text></Callout.Root>
          )}
        </Flex>
        {result && (
          <Flex direction="column" gap="2" mt="3" data-testid="export-result">
            <Flex align="center" gap="2" wrap="wrap">
              <Text size="2">{exportedText(result.files)}</Text>
              <Code data-testid="export-directory" style={{ wordBreak: 'break-all' }}>{result.directory}</Code>
              <Tooltip content={EXPORT_TEXT.copy}>
                <IconButton size="1" variant="ghost" aria-label={EXPORT_TEXT.copy} onClick={copy}><Copy size={14} /></IconButton>
              </Tooltip>
              {copied && <Text size="1" color="gray" role="status">{copied}</Text>}
            </Flex>
            <ol className="export-steps">
              <li><Text size="2">Open <Code>chrome://extensions</Code> in regular Chrome.</Text></li>
              <li><Text size="2">Turn on <Text weight="bold">Developer mode</Text> and choose <Text weight="bold">Load unpacked</Text></Text></li>
              <li><Text size="2">Select the exported <Text weight="bold">{EXPORT_TEXT.name}</Text> directory.</Text></li>
            </ol>
            <Text size="1" color="gray">{EXPORT_TEXT.store}</Text>
          </Flex>
        )}
      </section>
    </Card>
  );
}

// ---------------------------------------------------------------- Updates

/** The running version, as the Updates section shows it. */
export function AppVersionLine() {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    void appVersion().then(setVersion);
  }, []);
  return <Text as="p" size="2" color="gray" data-testid="app-version">Version {version ?? '…'}</Text>;
}
