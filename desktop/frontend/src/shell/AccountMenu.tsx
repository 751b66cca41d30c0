// The account menu at the foot of the navigation drawer: the account's name and plan, and the
// entries in order (Search workspace, Settings with its update dot, Integrations, Agents, Runners
// and Workspaces with their counts, Usage, Theme, Help, Sign out).
import './shell.css';
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { Avatar, Badge, Box, DropdownMenu, Flex, IconButton, Text } from '@radix-ui/themes';
import {
  Bot, ChevronsUpDown, CircleHelp, FolderOpen, LogOut, Moon, Plug, Search, Server, Settings as SettingsIcon, Sun, ChartColumn,
} from 'lucide-react';
import type { BackendClient } from '../api/client';
import { keyName } from '../account/account';
import { listWorkspaces, workspacesHttp } from '../workspaces/api';
import { runnerInventory } from '../runners/Runners';
import { accountName, planLine, settingsDot } from './rules';
import { useUpdateState } from './update_store';
import { saveTheme, storedTheme } from './theme';
import { useThemePreference } from './SettingsSections';

export interface AccountMenuActions {
  search(): void;
  settings(section: string): void;
  agents(): void;
  runners(): void;
  workspaces(): void;
  help(): void;
  signOut(): void;
}

function useIdentity(client: BackendClient): Record<string, unknown> | null {
  const [me, setMe] = useState<Record<string, unknown> | null>(null);
  useEffect(() => {
    const abort = new AbortController();
    client.me(abort.signal).then((m) => !abort.signal.aborted && setMe(m ?? null), () => {});
    return () => abort.abort();
  }, [client]);
  return me;
}

/** The resolved look now: the stored choice, with "system" read from the system's setting. */
const resolvedDark = () => {
  const pref = storedTheme();
  if (pref !== 'system') return pref === 'dark';
  return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
};

export function AccountMenu({ client, agentCount, actions }: { client: BackendClient; agentCount: number; actions: AccountMenuActions }) {
  const me = useIdentity(client);
  const name = accountName(me, me ? keyName(me, client.credentials.token) : null);
  const plan = planLine(me);
  const update = useUpdateState();
  const dot = settingsDot(update);
  const inventory = runnerInventory(client);
  useSyncExternalStore(inventory.subscribe, inventory.snapshot);
  const [workspaces, setWorkspaces] = useState<number | null>(null);
  const [open, setOpen] = useState(false);
  // An entry that opens a dialog or overlay keeps the focus there instead of on the menu's button.
  const handedOff = useRef(false);
  // The dialog opens once the menu has let the focus go (its focus trap would take it back).
  const handOff = (run: () => void) => () => {
    handedOff.current = true;
    setTimeout(run, 0);
  };
  useThemePreference();
  useEffect(() => {
    if (!open) return;
    let gone = false;
    listWorkspaces(workspacesHttp(client)).then((l) => !gone && setWorkspaces(l.length), () => {});
    return () => {
      gone = true;
    };
  }, [open, client]);
  const dark = resolvedDark();
  const count = (n: number | null) => (n === null ? null : <Badge size="1" variant="soft" color="gray" ml="auto">{n}</Badge>);
  return (
    // Not modal: a modal menu hides the page from assistive technology while its focusable controls
    // stay in it; the menu still holds the focus and closes on a press outside or Escape.
    <DropdownMenu.Root open={open} onOpenChange={setOpen} modal={false}>
      {/* The whole card opens the menu (the button stretches over it), while the button itself holds
          only its icon, so that its name, "Account menu", is all it says. */}
      <div className="account-card">
        <Flex align="center" gap="2" p="2">
          <Box position="relative">
            <Avatar size="2" radius="full" fallback={name.slice(0, 1).toUpperCase()} />
            {dot && <span className="update-dot" data-testid="settings-dot" aria-hidden="true" />}
          </Box>
          <Flex direction="column" style={{ minWidth: 0, flex: 1, textAlign: 'left' }}>
            <Text size="2" weight="medium" truncate data-testid="account-name">{name}</Text>
            {plan && <Text size="1" color="gray" truncate data-testid="account-plan">{plan}</Text>}
          </Flex>
          <DropdownMenu.Trigger>
            <IconButton variant="ghost" color="gray" className="account-trigger" aria-label="Account menu" data-testid="account-menu">
              <ChevronsUpDown size={14} aria-hidden="true" />
            </IconButton>
          </DropdownMenu.Trigger>
        </Flex>
      </div>
      <DropdownMenu.Content side="top" align="start" style={{ minWidth: 240 }} onCloseAutoFocus={(e) => {
        if (handedOff.current) e.preventDefault();
        handedOff.current = false;
      }}>
        <DropdownMenu.Item onSelect={handOff(actions.search)}><Search size={14} />Search workspace</DropdownMenu.Item>
        <DropdownMenu.Item onSelect={handOff(() => actions.settings(dot ? 'updates' : 'general'))} aria-label="Settings">
          <SettingsIcon size={14} />Settings{dot && <span className="update-dot inline" aria-hidden="true" />}
        </DropdownMenu.Item>
        <DropdownMenu.Item onSelect={handOff(() => actions.settings('integrations'))}><Plug size={14} />Integrations</DropdownMenu.Item>
        <DropdownMenu.Separator />
        <DropdownMenu.Item onSelect={actions.agents}><Bot size={14} />Agents{' '}{count(agentCount)}</DropdownMenu.Item>
        <DropdownMenu.Item onSelect={actions.runners}><Server size={14} />Runners{' '}{count(inventory.list.length)}</DropdownMenu.Item>
        <DropdownMenu.Item onSelect={actions.workspaces}><FolderOpen size={14} />Workspaces{' '}{count(workspaces)}</DropdownMenu.Item>
        <DropdownMenu.Item onSelect={handOff(() => actions.settings('usage'))}><ChartColumn size={14} />Usage</DropdownMenu.Item>
        <DropdownMenu.Item onSelect={() => saveTheme(dark ? 'light' : 'dark')} aria-label="Theme">
          {dark ? <Sun size={14} /> : <Moon size={14} />}Theme
        </DropdownMenu.Item>
        <DropdownMenu.Item onSelect={handOff(actions.help)} aria-label="Help"><CircleHelp size={14} />Help</DropdownMenu.Item>
        <DropdownMenu.Separator />
        <DropdownMenu.Item color="red" onSelect={actions.signOut}><LogOut size={14} />Sign out</DropdownMenu.Item>
      </DropdownMenu.Content>
    </DropdownMenu.Root>
  );
}
