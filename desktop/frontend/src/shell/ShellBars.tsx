// The shell's bars: the update banner (desktop only), the phone layout's bottom tab bar, and the
// phone's Agents view.
import './shell.css';
import { useEffect, useState, useSyncExternalStore } from 'react';
import { Badge, Button, Callout, Flex, Heading, IconButton, Text } from '@radix-ui/themes';
import { Activity, Bot, Crown, Download, MessagesSquare, X } from 'lucide-react';
import type { AgentSummary } from '../api/agents';
import { appVersion } from '../desktop/pool';
import { inDesktop } from '../ipc/ipc';
import { activityTabLabel, bannerVersion } from './rules';
import { dismissVersion, dismissedVersion, installAvailable, subscribeUpdates, useUpdateState } from './update_store';

export function UpdateBanner() {
  const state = useUpdateState();
  const [running, setRunning] = useState<string | null>(null);
  useSyncExternalStore(subscribeUpdates, dismissedVersion);
  useEffect(() => {
    void appVersion().then(setRunning);
  }, []);
  const version = inDesktop() ? bannerVersion(state, dismissedVersion(), running) : null;
  if (!version) return null;
  return (
    <Callout.Root color="violet" role="status" data-testid="update-banner" size="1">
      <Callout.Icon><Download size={16} /></Callout.Icon>
      <Flex align="center" gap="3" wrap="wrap">
        <Callout.Text>Update available — Quellan v{version}</Callout.Text>
        <Button size="1" onClick={installAvailable}>Update and restart</Button>
        <IconButton size="1" variant="ghost" aria-label="Dismiss update" onClick={() => dismissVersion(version)}><X size={14} /></IconButton>
      </Flex>
    </Callout.Root>
  );
}

export type PhoneTab = 'tavrik' | 'rooms' | 'agents' | 'activity';

export function PhoneTabBar({ current, tavrik, needsYou, onTab }: {
  current: PhoneTab | null; tavrik: AgentSummary | null; needsYou: number; onTab(tab: PhoneTab): void;
}) {
  const tab = (id: PhoneTab, label: string, icon: React.ReactNode, extra: { disabled?: boolean; aria?: string; badge?: number } = {}) => (
    <Button key={id} variant={current === id ? 'soft' : 'ghost'} color={current === id ? undefined : 'gray'} disabled={extra.disabled}
      aria-label={extra.aria ?? label} aria-current={current === id ? 'page' : undefined} onClick={() => onTab(id)} className="phone-tab">
      <Flex direction="column" align="center" gap="1">
        <span className="phone-tab-icon">{icon}</span>
        {/* The count follows the label, so that what the tab shows reads in its name. */}
        <Text size="1">{label}{extra.badge ? <> <Badge size="1" color="red" variant="solid" className="phone-tab-badge">{extra.badge}</Badge></> : null}</Text>
      </Flex>
    </Button>
  );
  return (
    <nav className="phone-tabs" aria-label="Sections" data-testid="phone-tabs">
      {tab('tavrik', 'Tavrik', <Crown size={20} />, { disabled: !tavrik })}
      {tab('rooms', 'Rooms', <MessagesSquare size={20} />)}
      {tab('agents', 'Agents', <Bot size={20} />)}
      {tab('activity', 'Activity', <Activity size={20} />, { aria: activityTabLabel(needsYou), badge: needsYou })}
    </nav>
  );
}

/** The phone's Agents view: every agent, opening its conversation. */
export function AgentsView({ roster, onOpen, avatar }: { roster: AgentSummary[]; onOpen(agentId: string): void; avatar(agent: AgentSummary): React.ReactNode }) {
  return (
    <section aria-label="Agents" data-testid="agents-view" className="agents-view">
      <Heading as="h2" size="4" mb="3">Agents</Heading>
      {roster.length === 0 && <Text as="p" size="2" color="gray">No agents yet. Create one from Tavrik or "New agent".</Text>}
      <Flex direction="column" gap="1" asChild>
        <ul>
          {roster.map((agent) => (
            <li key={agent.id}>
              <Button variant="ghost" color="gray" size="3" className="agents-view-row" onClick={() => onOpen(agent.id)} data-agent-id={agent.id}>
                {avatar(agent)}
                <Text size="3" weight="medium" truncate>{agent.name}</Text>
                <Badge size="1" variant="soft" color={agent.state === 'RUNNING' ? 'green' : 'gray'} ml="auto">{agent.state.toLowerCase()}</Badge>
              </Button>
            </li>
          ))}
        </ul>
      </Flex>
    </section>
  );
}
