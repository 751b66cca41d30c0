// The conversation header: the needs-you bell with its popover, and the options menu with the
// open session's budget panel.
import { ErrorText } from '../kit/ErrorText';
import { useEffect, useState } from 'react';
import { Button, Flex, IconButton, Popover, Text, TextField, Tooltip } from '@radix-ui/themes';
import { Field } from '../kit/Form';
import './workbench.css';
import { Bell, Ellipsis, Gauge } from 'lucide-react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { classify } from '../api/classify';
import { useNeedsYou } from './Active';
import { budgetChanges, readBudgets, type Budgets, type NeedsYouItem } from '../sessions/rules';
import { loadSession, markResolved } from '../sessions/store';

interface Props {
  client: BackendClient;
  roster: AgentSummary[];
  sessionId: string | null;
  onOpen: (item: NeedsYouItem) => void;
}

export function ConversationHeader({ client, roster, sessionId, onOpen }: Props) {
  const items = useNeedsYou(roster);
  const [bell, setBell] = useState(false);
  const [menu, setMenu] = useState(false);
  const [budget, setBudget] = useState(false);
  const [error, setError] = useState<string | null>(null);
  return (
    <header className="row conversation-header" data-testid="conversation-header">
      <Popover.Root open={bell} onOpenChange={setBell}>
        <Tooltip content="Needs you">
          <Popover.Trigger>
            <Button size="1" variant={items.length ? 'soft' : 'ghost'} color={items.length ? 'amber' : 'gray'} highContrast={items.length > 0} aria-label={`Needs you: ${items.length} unresolved item(s)`}>
              <Bell size={15} aria-hidden="true" />{items.length > 0 && <span className="count">{items.length}</span>}
            </Button>
          </Popover.Trigger>
        </Tooltip>
        <Popover.Content aria-label="Needs you" align="start" width="360px" maxWidth="calc(100vw - 24px)" className="needs-you-popover">
          {error && <ErrorText role="alert" text={error} />}
          {items.length === 0 ? (
            <>
              <Text as="p" size="2" weight="bold">Nothing needs you</Text>
              <Text as="p" size="2" color="gray">Approvals, questions, and failed runs will appear here. Opening an item never marks it resolved.</Text>
            </>
          ) : (
            <ul className="plain-list">
              {items.map((item) => (
                <li key={item.id} data-item={item.id} className="needs-you-item">
                  <Text as="div" size="2"><strong>{item.title}</strong> {item.reason} · {roster.find((a) => a.id === item.agentId)?.name ?? item.agentId}
                    {item.roomName && <> · {item.roomName}</>}</Text>
                  <Flex gap="2" mt="1">
                    <Button size="1" onClick={() => {
                      setBell(false);
                      onOpen(item);
                    }}>Open session</Button>
                    <Button size="1" variant="soft" color="gray" onClick={() => {
                      setError(null);
                      markResolved(client, item).catch((e) => setError(String((e as Error).message ?? e)));
                    }}>Mark resolved</Button>
                  </Flex>
                </li>
              ))}
            </ul>
          )}
        </Popover.Content>
      </Popover.Root>
      <Popover.Root open={menu} onOpenChange={setMenu}>
        <Tooltip content="Conversation options">
          <Popover.Trigger>
            <IconButton size="1" variant="ghost" color="gray" aria-label="Conversation options"><Ellipsis size={16} aria-hidden="true" /></IconButton>
          </Popover.Trigger>
        </Tooltip>
        <Popover.Content aria-label="Conversation options" align="start" width="360px" maxWidth="calc(100vw - 24px)">
          <Flex direction="column" gap="2">
            {sessionId
              ? <Button size="2" variant="ghost" color="gray" className="menu-choice" aria-expanded={budget} onClick={() => setBudget((v) => !v)}><Gauge size={15} aria-hidden="true" />Session budget</Button>
              : <Text as="p" size="2" color="gray">Options for this conversation appear once it has a session.</Text>}
            {sessionId && budget && <BudgetPanel key={sessionId} client={client} sessionId={sessionId} />}
          </Flex>
        </Popover.Content>
      </Popover.Root>
    </header>
  );
}

const classified = (error: unknown, operation: string) => {
  const issue = classify(error, { operation });
  return `${issue.title}. ${issue.detail}`;
};

/** "Standalone session budget": both limits, saved with only the changed fields, then read again. */
function BudgetPanel({ client, sessionId }: { client: BackendClient; sessionId: string }) {
  const path = `/sessions/${encodeURIComponent(sessionId)}/budgets`;
  const [budgets, setBudgets] = useState<Budgets | null>(null);
  const [turns, setTurns] = useState('');
  const [tokens, setTokens] = useState('');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const read = () => client.agents.request({ path }).then((raw) => {
    const b = readBudgets(raw);
    setBudgets(b);
    setTurns(b.agent_turn_limit === null ? '' : String(b.agent_turn_limit));
    setTokens(b.token_limit === null ? '' : String(b.token_limit));
  }, (e) => setError(classified(e, 'Load session settings')));
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => void read(), [path]);
  const save = async () => {
    if (!budgets || saving) return;
    const checked = budgetChanges(budgets, tokens, turns);
    if (!checked.ok) return setError(checked.error);
    setError(null);
    if (!Object.keys(checked.changes).length) return;
    setSaving(true);
    try {
      await client.agents.request({ method: 'PATCH', path, json: checked.changes, attempts: 1 });
      void loadSession(client, sessionId, true);
      await read();
    } catch (e) {
      setError(classified(e, 'Save session settings'));
    } finally {
      setSaving(false);
    }
  };
  const readOnly = !budgets?.editable;
  return (
    <fieldset className="budget-panel" aria-label="Standalone session budget">
      <Text as="div" size="2" weight="bold" asChild><legend>Standalone session budget</legend></Text>
      <Flex direction="column" gap="2">
        <Field label="Agent turn limit"><TextField.Root inputMode="numeric" placeholder="Platform default" value={turns} readOnly={readOnly}
          onChange={(e) => setTurns(e.target.value)} /></Field>
        <Field label="Token limit"><TextField.Root inputMode="numeric" placeholder="Platform default" value={tokens} readOnly={readOnly}
          onChange={(e) => setTokens(e.target.value)} /></Field>
        {error && <ErrorText role="alert" text={error} />}
        {!readOnly && <Flex><Button size="2" onClick={() => void save()} disabled={saving || !budgets}>Save settings</Button></Flex>}
      </Flex>
    </fieldset>
  );
}
