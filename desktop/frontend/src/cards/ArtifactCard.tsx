// Published artifact cards in a conversation: questions and evidence (answered through the
// resolution endpoint), e-mail approvals, connection requests and Mac access requests.
import { ErrorText } from '../ui/kit/ErrorText';
import { useEffect, useRef, useState } from 'react';
import type { BackendClient } from '../api/client';
import {
  cardFacts, cardKind, cardStatus, cardTitle, receiptLines, reopenedRevision, resolutionBody, RESOLUTION_TEXT,
  unsentAnswerText, acceptConnectionRequest, type Revision,
} from './artifact';
import { decideMailSend, forgetIntegrationStates, getMailSend, getRevision, integrationStates, resolveArtifact, type IntegrationState, type MailSend } from './backend';
import { HostRequestCard } from '../mac/HostRequestCard';
import { answerCard } from './answer';
import { canOpenSettings, openSettings } from '../shell/open_settings';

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
  return (
    <article className="card artifact" data-artifact={revision.artifactId} data-rev={revision.rev} aria-label={cardTitle(revision.artifact.title)}>
      <header><strong>{cardTitle(revision.artifact.title)}</strong> <span className="pill" data-testid="card-status">{status.label}</span></header>
      {status.note && <p className="hint">{status.note}</p>}
      {facts.empty ? <code>{'{}'}</code> : (
        <dl>{facts.facts.map(([k, v], i) => <div key={i}><dt>{k}</dt><dd>{v}</dd></div>)}</dl>
      )}
      {facts.more && <p className="hint">{facts.more}</p>}
      {interaction && status.canAnswer || answering ? (
        <div className="card-actions">
          {interaction!.options.map((o) => <button key={o.id} disabled={answering} onClick={() => void answer(o.id)}>{o.label}</button>)}
          <button disabled={answering} onClick={() => void answer(null)}>Dismiss</button>
        </div>
      ) : null}
      {receipt && <p className="hint">{receipt.chosen && <>{receipt.chosen}<br /></>}{receipt.state}</p>}
      {error && <ErrorText role="alert" text={error} />}
      {pendingLabel && (
        <p className="hint">{unsentAnswerText(ctx.agentName, ctx.canSend)}{' '}
          <button onClick={async () => {
            if (await ctx.sendText(pendingLabel)) {
              unsent.delete(key);
              setPendingLabel(null);
            }
          }}>Send “{pendingLabel}” to the chat</button>
        </p>
      )}
      <button onClick={() => void toggleRevision()}>{opened === null ? `Open revision ${revision.rev}` : 'Close revision'}</button>
      {opened !== null && <pre>{opened}</pre>}
    </article>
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
    <article className="card mail" aria-label="Send this email?">
      <header><strong>Send this email?</strong> <span className="pill" data-testid="card-status">{pill}</span></header>
      {state.kind === 'waiting' && mail && (
        <>
          <dl>
            <div><dt>From</dt><dd>{mail.from}</dd></div>
            <div><dt>To</dt><dd>{list(mail.to)}</dd></div>
            {mail.cc && list(mail.cc) && <div><dt>Cc</dt><dd>{list(mail.cc)}</dd></div>}
            <div><dt>Subject</dt><dd>{mail.subject}</dd></div>
            <div><dt>Message</dt><dd><pre>{mail.body ?? mail.message}</pre></dd></div>
          </dl>
          <p className="hint">Your agent wrote this. It is sent only if you press Send.</p>
          <div className="card-actions">
            <button className="primary" disabled={busy} onClick={() => void decide(true)}>Send</button>
            <button disabled={busy} onClick={() => void decide(false)}>Don’t send</button>
          </div>
        </>
      )}
      {state.kind === 'gone' && <p className="hint">It was already sent, discarded, or it expired. Ask your agent again to send it.</p>}
      {state.kind === 'unavailable' && <p className="hint">Gmail could not be reached, so nothing can be sent from here.</p>}
      {error && <ErrorText role="alert" text={error} />}
    </article>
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
    <article className="card connection" aria-label={connected ? `${name} connected` : `Connect ${name}`}>
      <header><strong>{connected ? `${name} connected` : `Connect ${name}`}</strong> <span className="pill" data-testid="card-status">{pill}</span></header>
      <p className="hint">{category ? `${category} · connection for ${agent}` : `Connection for ${agent}`}</p>
      {request.reason && <p>{request.reason}</p>}
      <h4>{agent} can</h4><ul>{request.can.map((c, i) => <li key={i}>{c}</li>)}</ul>
      <h4>{agent} cannot</h4><ul>{request.cannot.map((c, i) => <li key={i}>{c}</li>)}</ul>
      {state.kind === 'unknown' && (
        <p className="hint">Couldn't check whether {request.provider} is connected. <button onClick={() => void check(true)}>Check again</button></p>
      )}
      {unavailable && <p className="hint">{request.provider} isn't available to connect here yet.</p>}
      {state.kind === 'done' && !unavailable && (canOpenSettings()
        ? <button onClick={() => void openSettings({ section: 'integrations', provider: p?.name ?? request.provider }).then(() => check(true))}>
            {connected ? 'Manage in Settings' : `Connect ${name}`}
          </button>
        : <p className="hint">{connected ? 'Manage in Settings › Integrations' : `Connect ${name} in Settings › Integrations`}</p>
      )}
      <p className="hint">You sign in with {name}. Quellan never sees your password.</p>
    </article>
  );
}
