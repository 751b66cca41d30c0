// The inspector's desktop settings: the desktop switch through the agent's lifecycle controller and the
// preview that opens the desktop.
import { SectionCard } from '../kit/Form';
import { Badge, Box, Button, Callout, Flex, Switch, Text } from '@radix-ui/themes';
import type { AgentSummary } from '../api/agents';
import { isRunnerOffline } from '../api/agents';
import type { LifecycleRegistry } from '../agent/lifecycle';
import { desktopEnabled } from './rules';

export function DesktopSwitch({ agent, registry, label = 'Desktop' }: { agent: AgentSummary; registry: LifecycleRegistry; label?: string }) {
  const on = desktopEnabled(agent.launchConfig, agent.routes, agent.has_desktop);
  const stopped = agent.state === 'STOPPED';
  const text = stopped ? (on ? 'Enabled — applies next start.' : 'Disabled for this agent.')
    : `${on ? 'Enabled.' : 'Disabled.'} Stop the agent to change this — it writes launch env.`;
  return (
    <Text as="label" size="2">
      <Flex gap="2" align="start">
        <Switch mt="1" aria-label={label} checked={on} disabled={!stopped} onCheckedChange={() => {
          const h = registry.acquire(agent.id);
          h.controller.request({ kind: 'setDesktopEnabled', enabled: !on });
          h.release();
        }} />
        <span>{label} <Text as="span" color="gray" size="1">{text}</Text></span>
      </Flex>
    </Text>
  );
}

export function DesktopScreen({ agent, registry, onOpen }: { agent: AgentSummary; registry: LifecycleRegistry; onOpen: () => void }) {
  const on = desktopEnabled(agent.launchConfig, agent.routes, agent.has_desktop);
  const lifecycle = (kind: 'start' | 'stop') => {
    const h = registry.acquire(agent.id);
    h.controller.request({ kind });
    h.release();
  };
  const running = agent.state === 'RUNNING';
  const status = running ? (on ? (agent.routes && 'desktop' in agent.routes ? 'Connected' : 'Enabled · route applies next start') : 'Agent running · Desktop is off')
    : isRunnerOffline(agent) ? 'Desktop session unavailable' : 'Agent stopped · Desktop session unavailable';
  return (
    <Flex direction="column" gap="3" data-testid="desktop-settings">
      <Box><Badge size="2" color={status === 'Connected' ? 'green' : 'gray'}>{status}</Badge></Box>
      {!on && (
        <Callout.Root size="1" color="gray">
          <Callout.Text><Text weight="medium">Desktop is turned off</Text> <Text color="gray">Enable a managed graphical environment for browser and desktop-app work. This changes the agent’s launch environment.</Text></Callout.Text>
        </Callout.Root>
      )}
      <SectionCard title="Launch configuration">
        <DesktopSwitch agent={agent} registry={registry} label="Desktop environment" />
        <Text as="p" size="1" color="gray" mt="2">{running ? 'Stop the agent to change this — it writes launch env.' : agent.state === 'STOPPED' ? (on ? 'Enabled for the next launch.' : 'Available while the agent is stopped.') : ''}</Text>
      </SectionCard>
      <Flex gap="2" wrap="wrap">
        {running && on && <Button onClick={onOpen}>Open desktop</Button>}
        {running && !on && <Button onClick={() => lifecycle('stop')}>Stop agent to configure</Button>}
        {agent.state === 'STOPPED' && <Button onClick={() => lifecycle('start')}>{on ? 'Start agent to open desktop' : 'Start agent'}</Button>}
      </Flex>
    </Flex>
  );
}
