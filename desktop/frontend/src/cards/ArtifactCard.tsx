// Published artifact cards in a conversation: questions and evidence (answered through the
// resolution endpoint), e-mail approvals, connection requests and Mac access requests.
import { ErrorText } from '../kit/ErrorText';
import { useEffect, useRef, useState } from 'react';
import type { BackendClient } from '../api/client';
import {
  cardFacts, cardKind, cardStatus, cardTitle, receiptLines, reopenedRevision, resolutionBody, RESOLUTION_TEXT,
  unsentAnswerText, acceptConnectionRequest, type Revision,
} from './artifact';
import { decideMailSend, forgetIntegrationStates, getMailSend, integrationStates, resolveArtifact, type IntegrationState, type MailSend } from './backend';
import { getRevision } from '../conversation/deps';
import { HostRequestCard } from './HostRequestCard';
import { answerCard } from './answer';
import { canOpenSettings, openSettings } from '../signals/open_settings';
import { Button, Code, Flex, Text } from '@radix-ui/themes';
import { Check, FileText, Mail, MessageCircleQuestion, Plug, RefreshCw, Send, Settings } from 'lucide-react';
import { CardFrame, Facts } from './CardFrame';

export interface CardContext {
  client: BackendClient;
  agentId: string | null;
  agentName: string | null;
  /** Sends a label into the conversation; false when it could not go out. */
  sendText(text: string): Promise<boolean>;
  canSend: boolean;
  now(): number;
}

const unsent = new Map<string, string>();

export function ArtifactCard({ revision, ctx, onRevision }: { revision: Revision; ctx: CardContext; onRevision(r: Revision): void }) {
  switch (cardKind(revision.artifact.data)) {
    case 'mail-send': return <MailCard revision={revision} ctx={ctx} />;
    case 'connection-request': return <ConnectionCard revision={revision} ctx={ctx} />;
    case 'host-request': return <HostRequestCard revision={revision} agentId={ctx.agentId} agentName={ctx.agentName} />;
    default: return <ReplyCard revision={revision} ctx={ctx} onRevision={onRevision} />;
  }
}

function ReplyCard({ revision, ctx, onRevision }: { revision: Revision; ctx: CardContext; onRevision(r: Revision): void }) {
  const [answering, setAnswering] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [opened, setOpened] = useState<string | null>(null);
  const [pendingLabel, setPendingLabel] = useState<string | null>(() => unsent.get(`${revision.sessionId}/${revision.artifactId}`) ?? null);
  const status = cardStatus(revision, ctx.now(), answering);
  const facts = cardFacts(revision.artifact.data);
  const interaction = revision.artifact.interaction;
  const key = `${revision.sessionId}/${revision.artifactId}`;

  const answer = async (optionId: string | null) => {
    if (answering) return;
    setAnswering(true);
    setError(null);
    try {
      const settled = await answerCard(ctx.client, revision, optionId);
      onRevision(settled);
      const label = interaction?.options.find((o) => o.id === optionId)?.label;
      if (label && !(await ctx.sendText(label))) {
        unsent.set(key, label);
        setPendingLabel(label);
      }
    } catch (e) {
      const text = (e as Error).message;
      setError(Object.values(RESOLUTION_TEXT).includes(text as never) ? text : RESOLUTION_TEXT.unconfirmed);
    } finally {
      setAnswering(false);
    }
  };

  const toggleRevision = async () => {
    if (opened !== null) return setOpened(null);
    try {
      const again = reopenedRevision(revision, await getRevision(ctx.client, revision.sessionId, revision.artifactId, revision.rev));
      setOpened(again ? JSON.stringify(again.artifact.data, null, 2) : RESOLUTION_TEXT.unavailable);
    } catch {
      setOpened(RESOLUTION_TEXT.unavailable);
    }
  };

  const settled = revision.decision === 'answered' || revision.decision === 'dismissed' || revision.decision === 'expired';
  const receipt = settled && interaction ? receiptLines(revision, (iso) => new Date(iso).toLocaleString()) : null;
  const waiting = status.canAnswer || answering;
  return (
    <CardFrame className="artifact" data-artifact={revision.artifactId} data-rev={revision.rev} aria-label={cardTitle(revision.artifact.title)}
      icon={<MessageCircleQuestion size={16} aria-hidden="true" />} title={cardTitle(revision.artifact.title)} status={status.label} busy={answering}
      statusColor={waiting ? 'amber' : revision.decision === 'answered' ? 'green' : 'gray'}
      actions={<>
        {interaction && status.canAnswer || answering ? (
          <>
            {interaction!.options.map((o, i) => (
              <Button key={o.id} variant={i === 0 ? 'solid' : 'soft'} disabled={answering} onClick={() => void answer(o.id)}>{o.label}</Button>
            ))}
            <Button variant="outline" color="gray" disabled={answering} onClick={() => void answer(null)}>Dismiss</Button>
          </>
        ) : null}
        <Button variant="ghost" color="gray" onClick={() => void toggleRevision()}><FileText size={14} aria-hidden="true" />{opened === null ? `Open revision ${revision.rev}` : 'Close revision'}</Button>
      </>}>
      {status.note && <Text as="p" size="2" color="gray">{status.note}</Text>}
      {facts.empty ? <Code variant="soft" color="gray">{'{}'}</Code> : <Facts rows={facts.facts} />}
      {facts.more && <Text as="p" size="1" color="gray">{facts.more}</Text>}
      {receipt && <Text as="p" size="2" color="gray">{receipt.chosen && <>{receipt.chosen}<br /></>}{receipt.state}</Text>}
      {error && <ErrorText role="alert" text={error} />}
      {pendingLabel && (
        <Flex direction="column" gap="2" align="start">
          <Text as="p" size="2" color="gray">{unsentAnswerText(ctx.agentName, ctx.canSend)}</Text>
          <Button size="2" variant="soft" onClick={async () => {
            if (await ctx.sendText(pendingLabel)) {
              unsent.delete(key);
              setPendingLabel(null);
            }
          }}><Send size={14} aria-hidden="true" />Send “{pendingLabel}” to the chat</Button>
        </Flex>
      )}
      {opened !== null && <pre className="conv-card-code">{opened}</pre>}
    </CardFrame>
  );
}

const list = (v: string[] | string | undefined) => (Array.isArray(v) ? v.join(', ') : v ?? '');

function MailCard({ revision, ctx }: { revision: Revision; ctx: CardContext }) {
  const sendId = revision.artifact.data.sendId as string;
  const [state, setState] = useState<{ kind: 'loading' | 'waiting' | 'gone' | 'unavailable' | 'sent' | 'not-sent'; mail?: MailSend }>({ kind: 'loading' });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const load = async () => {
    try {
      const mail = await getMailSend(ctx.client, sendId);
      setState(mail ? { kind: 'waiting', mail } : { kind: 'gone' });
    } catch {
      setState({ kind: 'unavailable' });
    }
  };
  useEffect(() => {
    void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sendId]);
  const decide = async (send: boolean) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await decideMailSend(ctx.client, sendId, send);
      setState({ kind: send ? 'sent' : 'not-sent' });
      const optionId = send ? 'send' : 'dont_send';
      if (revision.artifact.interaction?.options.some((o) => o.id === optionId)) {
        const requestId = globalThis.crypto?.randomUUID?.();
        if (requestId) await resolveArtifact(ctx.client, revision.sessionId, revision.artifactId, resolutionBody(revision.rev, requestId, optionId)).catch(() => {});
      }
    } catch (e) {
      setError((e as { detail?: string }).detail || (e as Error).message || 'Gmail could not be reached. Try again.');
      await load();
    } finally {
      setBusy(false);
    }
  };
  const pill = { loading: 'Checking…', waiting: 'Waiting for you', gone: 'No longer waiting', unavailable: 'Unavailable', sent: 'Sent', 'not-sent': 'Not sent' }[state.kind];
  const mail = state.mail;
  return (
    <CardFrame className="mail" aria-label="Send this email?" icon={<Mail size={16} aria-hidden="true" />}
      title="Send this email?" status={pill} busy={state.kind === 'loading' || busy} statusColor={state.kind === 'waiting' ? 'amber' : state.kind === 'sent' ? 'green' : 'gray'}
      actions={state.kind === 'waiting' && mail ? <>
        <Button variant="solid" disabled={busy} onClick={() => void decide(true)}><Send size={14} aria-hidden="true" />Send</Button>
        <Button variant="soft" color="gray" disabled={busy} onClick={() => void decide(false)}>Don’t send</Button>
      </> : undefined}>
      {state.kind === 'waiting' && mail && (
        <>
          <Facts rows={[
            ['From', mail.from],
            ['To', list(mail.to)],
            ...(mail.cc && list(mail.cc) ? [['Cc', list(mail.cc)] as [string, string]] : []),
            ['Subject', mail.subject],
            ['Message', <pre className="conv-card-code">{mail.body ?? mail.message}</pre>],
          ]} />
          <Text as="p" size="2" color="gray">Your agent wrote this. It is sent only if you press Send.</Text>
        </>
      )}
      {state.kind === 'gone' && <Text as="p" size="2" color="gray">It was already sent, discarded, or it expired. Ask your agent again to send it.</Text>}
      {state.kind === 'unavailable' && <Text as="p" size="2" color="gray">Gmail could not be reached, so nothing can be sent from here.</Text>}
      {error && <ErrorText role="alert" text={error} />}
    </CardFrame>
  );
}

function ConnectionCard({ revision, ctx }: { revision: Revision; ctx: CardContext }) {
  const request = acceptConnectionRequest(revision.artifact.data)!;
  const [state, setState] = useState<{ kind: 'checking' | 'unknown' | 'done'; provider?: IntegrationState | null }>({ kind: 'checking' });
  const generation = useRef(0);
  const check = async (fresh: boolean) => {
    const mine = ++generation.current;
    setState({ kind: 'checking' });
    try {
      const states = await integrationStates(ctx.client, ctx.now(), fresh);
      if (mine === generation.current) setState({ kind: 'done', provider: states.get(request.provider.toLowerCase()) ?? null });
    } catch {
      if (mine === generation.current) setState({ kind: 'unknown' });
    }
  };
  useEffect(() => {
    void check(false);
    const again = () => {
      if (document.visibilityState === 'visible') {
        forgetIntegrationStates();
        void check(false);
      }
    };
    window.addEventListener('focus', again);
    document.addEventListener('visibilitychange', again);
    return () => {
      window.removeEventListener('focus', again);
      document.removeEventListener('visibilitychange', again);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [request.provider]);
  const p = state.provider;
  const name = p?.display_name || request.provider;
  const agent = ctx.agentName || 'The agent';
  const unavailable = state.kind === 'done' && (!p || p.backend_available === false);
  const connected = state.kind === 'done' && !!p?.connected && !unavailable;
  const pill = state.kind === 'checking' ? 'Checking…' : state.kind === 'unknown' ? 'Status unknown' : unavailable ? 'Unavailable' : connected ? 'Connected' : 'Not connected';
  const category = p?.categories?.[0];
  return (
    <CardFrame className="connection" aria-label={connected ? `${name} connected` : `Connect ${name}`} icon={<Plug size={16} aria-hidden="true" />}
      title={connected ? `${name} connected` : `Connect ${name}`} status={pill} busy={state.kind === 'checking'}
      statusColor={connected ? 'green' : state.kind === 'done' && !unavailable ? 'amber' : 'gray'}
      actions={state.kind === 'unknown' || (state.kind === 'done' && !unavailable && canOpenSettings()) ? <>
        {state.kind === 'unknown' && <Button variant="soft" color="gray" onClick={() => void check(true)}><RefreshCw size={14} aria-hidden="true" />Check again</Button>}
        {state.kind === 'done' && !unavailable && canOpenSettings() && (
          <Button variant={connected ? 'soft' : 'solid'} onClick={() => void openSettings({ section: 'integrations', provider: p?.name ?? request.provider }).then(() => check(true))}>
            {connected ? <Settings size={14} aria-hidden="true" /> : <Check size={14} aria-hidden="true" />}{connected ? 'Manage in Settings' : `Connect ${name}`}
          </Button>
        )}
      </> : undefined}>
      <Text as="p" size="2" color="gray" className="conv-card-sub">{category ? `${category} · connection for ${agent}` : `Connection for ${agent}`}</Text>
      {request.reason && <Text as="p" size="2">{request.reason}</Text>}
      <div className="conv-can">
        <div><Text as="p" size="2" weight="medium">{agent} can</Text><ul>{request.can.map((c, i) => <li key={i}>{c}</li>)}</ul></div>
        <div><Text as="p" size="2" weight="medium">{agent} cannot</Text><ul>{request.cannot.map((c, i) => <li key={i}>{c}</li>)}</ul></div>
      </div>
      {state.kind === 'unknown' && <Text as="p" size="2" color="gray">Couldn't check whether {request.provider} is connected.</Text>}
      {unavailable && <Text as="p" size="2" color="gray">{request.provider} isn't available to connect here yet.</Text>}
      {state.kind === 'done' && !unavailable && !canOpenSettings() && (
        <Text as="p" size="2" color="gray">{connected ? 'Manage in Settings › Integrations' : `Connect ${name} in Settings › Integrations`}</Text>
      )}
      <Text as="p" size="1" color="gray">You sign in with {name}. Quellan never sees your password.</Text>
    </CardFrame>
  );
}
