// "Set up this room": a name, the agents, the limits, then the first message; or, with one agent,
// a direct message instead.
import { ErrorText } from '../kit/ErrorText';
import { Field } from '../kit/Form';
import { AgentAvatar } from '../kit/AgentAvatar';
import { Box, Button, Card, CheckboxCards, Flex, Grid, Heading, Text, TextArea, TextField } from '@radix-ui/themes';
import { ArrowRight, MessageCircle, Plus } from 'lucide-react';
import { useState } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { checkRoom, checkRoomMessage } from '../rules/rooms';
import { roomSessions, sendRoomMessage, type RoomSession } from './api';
import { mentions, readLimit, ROOM_TEXT } from './rules';
import './rooms.css';

export function CreateRoom({ client, roster, onDone, onDirect }: {
  client: BackendClient; roster: AgentSummary[]; onDone(roomId: string | null): void; onDirect?(agentId: string): void;
}) {
  const [title, setTitle] = useState('');
  const [agents, setAgents] = useState<string[]>([]);
  const [first, setFirst] = useState('');
  const [tokens, setTokens] = useState('unlimited');
  const [turns, setTurns] = useState('');
  const [step, setStep] = useState<'brief' | 'message'>('brief');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    const token = readLimit('Token budget', tokens);
    const turn = readLimit('Agent turn limit', turns);
    if ('error' in token) return setError(token.error);
    if ('error' in turn) return setError(turn.error);
    const draft = { title, agents, token_limit: token.value, agent_turn_limit: turn.value, rules: [] as string[] };
    const refused = checkRoom(draft) ?? (first.trim() ? checkRoomMessage(first) : null);
    if (refused) return setError(refused);
    setBusy(true);
    setError(null);
    try {
      const room = await client.createRoom(draft);
      const roomId = String(room.id ?? '');
      if (first.trim()) {
        const sessions = Array.isArray(room.sessions) ? (room.sessions as RoomSession[]) : await roomSessions(client, roomId);
        if (!sessions.length) throw new Error(ROOM_TEXT.noConversation);
        await sendRoomMessage(client, sessions[0].session_id, { body: first, mentions: mentions(first, roster.filter((a) => agents.includes(a.id)).map((a) => ({ agent_id: a.id, name: a.name }))) });
      }
      onDone(roomId);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };
  const next = () => (agents.length ? (setError(null), setStep('message')) : setError(ROOM_TEXT.pickAgent));
  return (
    <section className="room-create" aria-label="Set up this room">
      <Card size="3" asChild>
        <form noValidate onSubmit={(e) => {
          e.preventDefault();
          if (step === 'brief') next();
          else if (!busy) void submit();
        }}>
          <Flex direction="column" gap="4">
            <Heading as="h3" size="5">Set up this room</Heading>
            {step === 'brief' ? (
              <>
                <Field label="Name this room">
                  <TextField.Root size="2" aria-label="Name this room" value={title} onChange={(e) => setTitle(e.target.value)} />
                </Field>
                <fieldset className="kit-fieldset">
                  <legend><Text as="p" size="2" weight="medium">Pick agents for this room</Text></legend>
                  <Text as="p" size="1" color="gray" mb="2">Click to add them, or drag them here from the sidebar.</Text>
                  <CheckboxCards.Root size="1" columns={{ initial: '1', sm: '2' }} gap="2" value={agents} onValueChange={setAgents}>
                    {roster.map((a) => (
                      <CheckboxCards.Item key={a.id} value={a.id} className="room-agent-pick">
                        <Flex align="center" gap="2" minWidth="0">
                          <AgentAvatar agent={a} size={24} />
                          <Text size="2" weight="medium" truncate>{a.name}</Text>
                        </Flex>
                      </CheckboxCards.Item>
                    ))}
                  </CheckboxCards.Root>
                </fieldset>
                <Grid columns={{ initial: '1', sm: '2' }} gap="3">
                  <Field label="Token budget">
                    <TextField.Root size="2" aria-label="Token budget" inputMode="numeric" value={tokens} onChange={(e) => setTokens(e.target.value)} />
                  </Field>
                  <Field label="Agent turn limit">
                    <TextField.Root size="2" aria-label="Agent turn limit" inputMode="numeric" value={turns} onChange={(e) => setTurns(e.target.value)} />
                  </Field>
                </Grid>
              </>
            ) : (
              <Field label="First message">
                <TextArea size="2" rows={4} resize="vertical" aria-label="First message" placeholder="Anything you would rather not choose by hand, just say it here."
                  value={first} onChange={(e) => setFirst(e.target.value)} />
              </Field>
            )}
            {error && <ErrorText role="alert" text={error} />}
            <Flex gap="2" wrap="wrap" align="center" className="room-create-actions">
              {step === 'brief'
                ? <Button type="submit">Continue<ArrowRight size={15} aria-hidden="true" /></Button>
                : <Button type="submit" disabled={busy}><Plus size={15} aria-hidden="true" />Create room</Button>}
              {onDirect && agents.length === 1 && (
                <Button type="button" variant="soft" onClick={() => onDirect(agents[0])}><MessageCircle size={15} aria-hidden="true" />Direct message instead</Button>
              )}
              <Box flexGrow="1" />
              <Button type="button" variant="soft" color="gray" onClick={() => onDone(null)}>Cancel</Button>
            </Flex>
          </Flex>
        </form>
      </Card>
    </section>
  );
}
