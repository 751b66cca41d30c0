// The Mac access request card: follows the desktop's request list (its command and the
// "mac-sharing-request-changed" event) and offers the owner's answers for the matching request.
import { ErrorText } from '../ui/kit/ErrorText';
import { useEffect, useState } from 'react';
import type { Revision } from '../cards/artifact';
import { listen, macSharingRequests, macSharingWrite } from '../desktop/commands';
import {
  acceptHostRequest, matchRequest, operationTitle, requestActions, requestFacts, requestNotice, requestStatus, REQUEST_TEXT, type OwnerAction,
} from './requests';

export function HostRequestCard({ revision, agentId, agentName }: { revision: Revision; agentId: string | null; agentName: string | null }) {
  const card = acceptHostRequest(revision.artifact.data)!;
  const [list, setList] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    let unlisten = () => {};
    void listen<unknown>('mac-sharing-request-changed', (payload) => {
      if (!gone) setList(payload);
    }).then((u) => (gone ? u() : (unlisten = u)), () => {});
    macSharingRequests().then((l) => !gone && setList((prev: unknown) => prev ?? l), () => !gone && setList([]));
    return () => {
      gone = true;
      unlisten();
    };
  }, []);
  const match = matchRequest(list, card, revision.sessionId, agentId);
  const act = async (a: OwnerAction) => {
    if (busy || !match) return;
    setBusy(true);
    setError(null);
    try {
      setList(await macSharingWrite(a.command, { handle: match.handle }));
    } catch {
      setError(REQUEST_TEXT.failed);
    } finally {
      setBusy(false);
    }
  };
  const notice = requestNotice(match, list !== null);
  return (
    <article className="card host-request" aria-label={operationTitle(card.operation, card.handle)}>
      <header><strong>{operationTitle(card.operation, card.handle)}</strong> <span className="pill" data-testid="card-status">{requestStatus(match)}</span></header>
      {match && <dl>{requestFacts(match, card, agentName, false).map(([k, v], i) => <div key={i}><dt>{k}</dt><dd>{v}</dd></div>)}</dl>}
      {notice && <p className="hint">{notice}</p>}
      <div className="card-actions">
        {requestActions(match).map((a) => <button key={a.command} disabled={busy} onClick={() => void act(a)}>{a.label}</button>)}
      </div>
      {error && <ErrorText role="alert" text={error} />}
    </article>
  );
}
