// The Settings dialog: its sections in order (later screens fill most of them) and the Network
// section's backend, proxy and no-proxy editors.
import { ErrorText } from './kit/ErrorText';
import { useEffect, useRef, useState } from 'react';
import { ThisDevice } from '../mac/ThisDevice';
import { AccountSection, BillingSection, FeedbackSection, HelpSection, UsageSection } from '../account/Sections';
import { IntegrationsSection } from '../integrations/Integrations';
import type { BackendClient } from '../api/client';
import {
  authStatus, getNetworkSettings, saveApiBase, saveNetworkSettings, type NetworkChoice, type NetworkSnapshot,
} from '../desktop/commands';
import { checkBackend, checkNoProxy, checkProxy } from '../desktop/network';
import { backendRefusal } from '../desktop/policy';
import { inDesktop, invoke } from '../desktop/ipc';
import { consolePage } from '../api/endpoints';
import { messageOf } from '../api/errors';
import { updateText } from '../desktop/updates';
import { checkUpdates, installAvailable, useUpdateState } from '../shell/update_store';
import { RELEASE_PAGE } from '../config/hosts';
import { AppVersionLine, BrowserSection, NotificationsSection, PreferencesGroup, PrivacySection } from '../shell/SettingsSections';
import { Button, Dialog, Flex, Heading, IconButton, Spinner, Tabs, Text, TextField, VisuallyHidden } from '@radix-ui/themes';
import { ErrorState } from './kit/states';
import './settings.css';
import {
  Bell, Puzzle, CircleHelp, CreditCard, Download, ExternalLink, Gauge, RotateCw, MessageSquareText, Network, Plug, Settings as SettingsIcon, Shield, X, type LucideIcon,
} from 'lucide-react';

const SECTION_ICONS: Record<string, LucideIcon> = {
  general: SettingsIcon, privacy: Shield, billing: CreditCard, usage: Gauge, notifications: Bell, integrations: Plug,
  browser: Puzzle, network: Network, updates: Download, help: CircleHelp, feedback: MessageSquareText,
};

export const SECTIONS: Array<[string, string]> = [
  ['general', 'General'], ['privacy', 'Privacy'], ['billing', 'Billing'], ['usage', 'Usage'],
  ['notifications', 'Notifications'], ['integrations', 'Integrations'], ['browser', 'Browser'],
  ['network', 'Network'], ['updates', 'Updates'], ['help', 'Help Center'], ['feedback', 'Feedback'],
];

/** The sections this build lists: Updates only where the desktop can update itself. */
export function settingsSections(desktop: boolean): Array<[string, string]> {
  return desktop ? SECTIONS : SECTIONS.filter(([id]) => id !== 'updates');
}

export function SettingsDialog({ section, onSection, onClose, onSignOut, roster, client = null, provider = null }: {
  section: string; onSection: (id: string) => void; onClose: () => void; onSignOut: () => void;
  roster?: Array<{ id: string; name: string }>; client?: BackendClient | null;
  /** Integrations opens at this provider's page. */
  provider?: string | null;
}) {
  const tabs = useRef<Array<HTMLButtonElement | null>>([]);
  const sections = settingsSections(inDesktop());
  const index = Math.max(0, sections.findIndex(([id]) => id === section));
  const move = (to: number) => {
    const i = (to + sections.length) % sections.length;
    onSection(sections[i][0]);
    tabs.current[i]?.focus();
  };
  // Every arrow moves along the strip, which stands on the side on a wide window and across the
  // top on a phone; handled here, so the kit's own one-axis roving stays out of it.
  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowRight') move(index + 1);
    else if (e.key === 'ArrowUp' || e.key === 'ArrowLeft') move(index - 1);
    else if (e.key === 'Home') move(0);
    else if (e.key === 'End') move(sections.length - 1);
    else return;
    e.preventDefault();
  };
  const [current, label] = sections[index];
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Content className="settings-dialog" aria-label="Settings" aria-describedby={undefined} maxWidth="920px" size="1">
        <VisuallyHidden><Dialog.Title>Settings</Dialog.Title></VisuallyHidden>
        <Tabs.Root className="settings-layout" value={current} onValueChange={onSection} orientation="vertical" activationMode="manual">
          <Tabs.List className="settings-tabs" aria-label="Settings sections" onKeyDown={onKey}>
            {sections.map(([id, name], i) => {
              const Icon = SECTION_ICONS[id] ?? SettingsIcon;
              return (
                <Tabs.Trigger key={id} value={id} id={`settings-tab-${id}`} aria-controls={`settings-panel-${id}`}
                  ref={(el) => { tabs.current[i] = el; }}><Icon size={16} aria-hidden="true" />{name}</Tabs.Trigger>
              );
            })}
          </Tabs.List>
          <Tabs.Content value={current} id={`settings-panel-${current}`} aria-labelledby={`settings-tab-${current}`} className="settings-panel">
            <div className="settings-panel-head">
              <Heading as="h2" size="5">{label}</Heading>
              <Dialog.Close>
                <IconButton variant="ghost" color="gray" aria-label="Close settings"><X size={18} aria-hidden="true" /></IconButton>
              </Dialog.Close>
            </div>
            <div className="settings-panel-body">
              {current === 'general' && <AccountSection onSignOut={onSignOut} />}
              {current === 'general' && <PreferencesGroup />}
              {current === 'privacy' && <PrivacySection />}
              {current === 'notifications' && <NotificationsSection />}
              {current === 'browser' && <BrowserSection />}
              {current === 'usage' && <UsageSection roster={roster} />}
              {current === 'billing' && <BillingSection />}
              {current === 'help' && <HelpSection />}
              {current === 'feedback' && <FeedbackSection />}
              {current === 'network' && <NetworkSection />}
              {current === 'integrations' && client && <IntegrationsSection client={client} onSignOut={onSignOut} provider={provider} />}
              {current === 'integrations' && <ThisDevice />}
              {current === 'updates' && <UpdatesSection />}
            </div>
          </Tabs.Content>
        </Tabs.Root>
      </Dialog.Content>
    </Dialog.Root>
  );
}

type Editor = 'proxy' | 'no-proxy' | 'backend' | null;

export function NetworkSection({ onBaseSaved }: { onBaseSaved?: () => void }) {
  const [snapshot, setSnapshot] = useState<NetworkSnapshot | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [backend, setBackend] = useState<string>('');
  const [editor, setEditor] = useState<Editor>(null);
  const [draft, setDraft] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const load = () => {
    setLoadError(null);
    getNetworkSettings().then(setSnapshot, (e) => setLoadError(messageOf(e)));
    authStatus().then((s) => setBackend(s.api_base), () => {});
  };
  useEffect(load, []);

  const open = (which: Editor, value: string) => {
    setEditor(which);
    setDraft(value);
    setError(null);
  };

  const commit = async () => {
    if (!editor || !snapshot) return;
    const saved = snapshot.saved;
    try {
      if (editor === 'backend') {
        const checked = checkBackend(draft);
        if (!checked.ok) return setError(checked.error);
        if (checked.value === backend) return setEditor(null);
        // An address the window may not reach would leave sign-in on a dead workspace.
        setSaving(true);
        const refused = await backendRefusal(checked.value).finally(() => setSaving(false));
        if (refused) return setError(refused);
        const status = await saveApiBase(checked.value);
        setBackend(status.api_base);
        setEditor(null);
        onBaseSaved?.();
        return;
      }
      let next: NetworkChoice;
      if (editor === 'proxy') {
        const checked = checkProxy(draft);
        if (!checked.ok) return setError(checked.error);
        if (checked.value.proxy_url === saved.proxy_url && checked.value.mode === saved.mode) return setEditor(null);
        next = { ...checked.value, no_proxy: saved.no_proxy };
      } else {
        const checked = checkNoProxy(draft);
        if (!checked.ok) return setError(checked.error);
        if (checked.value === saved.no_proxy) return setEditor(null);
        next = { mode: saved.mode, proxy_url: saved.proxy_url, no_proxy: checked.value };
      }
      setSnapshot(await saveNetworkSettings(next));
      setEditor(null);
    } catch (e) {
      setError(messageOf(e));
    }
  };

  // The proxy editors commit on Enter or when left; the backend editor on Enter or "Save" only, so
  // that "Cancel" (or a click elsewhere) never changes the backend.
  const field = (placeholder: string, label: string) => (
    <TextField.Root autoFocus value={draft} placeholder={placeholder} aria-label={label} onChange={(e) => setDraft(e.target.value)}
      onBlur={editor === 'backend' ? undefined : commit} onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          void commit();
        }
        if (e.key === 'Escape') {
          e.stopPropagation();
          setEditor(null);
        }
      }} />
  );

  if (loadError) {
    return (
      <ErrorState title="Network settings could not be read." detail={loadError}
        action={<Button variant="soft" color="gray" onClick={load}><RotateCw size={14} aria-hidden="true" />Retry network settings</Button>} />
    );
  }
  if (snapshot && !snapshot.supported) {
    return (<Text as="p" size="2">App proxy settings are available on macOS 14+, Windows, and Linux desktop. In a browser or on mobile, configure the browser or operating system network settings.</Text>);
  }
  return (
    <div className="network">
      <div className="row">
        <span>Backend</span>
        {editor === 'backend' ? field('https://api.example.com', 'Backend') : <span className="value">{backend}</span>}
        {editor !== 'backend' && <Button variant="soft" color="gray" onClick={() => open('backend', backend)}>Change backend</Button>}
        {editor === 'backend' && (
          <Flex gap="2">
            <Button disabled={saving} onClick={() => void commit()}>{saving && <Spinner size="1" />}Save</Button>
            <Button variant="soft" color="gray" disabled={saving} onClick={() => setEditor(null)}>Cancel</Button>
          </Flex>
        )}
      </div>
      {editor === 'backend' && <Text as="p" size="1" color="gray" mt="2">Sign in opens {consolePage(checkBackend(draft).ok && draft.trim() ? draft : backend, '/app-login')}</Text>}
      <div className="row">
        <span>HTTP proxy</span>
        {editor === 'proxy' ? field('http://host:port — empty uses the system default', 'HTTP proxy')
          : <span className="value">{snapshot ? snapshot.saved.proxy_url ?? 'System / default' : 'Loading…'}</span>}
        {editor !== 'proxy' && snapshot && <Button variant="soft" color="gray" onClick={() => open('proxy', snapshot.saved.proxy_url ?? '')}>Change HTTP proxy</Button>}
        {snapshot?.restart_required && <Button onClick={() => invoke('plugin:process|restart').catch(() => {})}>Restart app</Button>}
      </div>
      <div className="row">
        <span>No proxy</span>
        {editor === 'no-proxy' ? field('localhost,127.0.0.1,.internal.lan — empty means no bypass', 'No proxy')
          : <span className="value">{snapshot ? snapshot.saved.no_proxy ?? 'None' : 'Loading…'}</span>}
        {editor !== 'no-proxy' && snapshot && <Button variant="soft" color="gray" onClick={() => open('no-proxy', snapshot.saved.no_proxy ?? '')}>Change no-proxy list</Button>}
      </div>
      {error && <ErrorText role="alert" text={error} />}
      {snapshot?.error && <ErrorText text={snapshot.error} />}
    </div>
  );
}

export function UpdatesSection() {
  const state = useUpdateState() ?? { status: 'checking' as const };
  const check = (userAsked: boolean) => checkUpdates(userAsked);
  const openRelease = () => invoke('plugin:opener|open_url', { url: RELEASE_PAGE }).catch(() => window.open(RELEASE_PAGE, '_blank', 'noopener,noreferrer'));
  return (
    <div data-testid="updates">
      <AppVersionLine />
      <Flex align="center" gap="2" my="2">
        {(state.status === 'checking' || state.status === 'downloading') && <Spinner size="2" />}
        <Text as="p" size="2" data-testid="update-text">{updateText(state)}</Text>
      </Flex>
      {state.status === 'up-to-date' && <Button variant="soft" color="gray" onClick={() => check(true)}><RotateCw size={14} aria-hidden="true" />Check again</Button>}
      {state.status === 'error' && <Button variant="soft" color="gray" onClick={() => check(true)}><RotateCw size={14} aria-hidden="true" />Try again</Button>}
      {state.status === 'available' && (
        <Flex direction="column" align="start" gap="2">
          <Text as="p" size="2" color="gray">{state.notes}</Text>
          <Button onClick={installAvailable}><Download size={14} aria-hidden="true" />Update and restart</Button>
        </Flex>
      )}
      {(state.status === 'manual' || state.status === 'unavailable') && <Button variant="soft" onClick={openRelease}><ExternalLink size={14} aria-hidden="true" />Download from GitHub</Button>}
    </div>
  );
}
