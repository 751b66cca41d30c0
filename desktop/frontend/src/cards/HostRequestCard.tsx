// The Mac access request card: follows the desktop's request list (its command and the
// "mac-sharing-request-changed" event) and offers the owner's answers for the matching request.
import { ErrorText } from '../kit/ErrorText';
import { useEffect, useState } from 'react';
import { Button, Text } from '@radix-ui/themes';
import { Laptop } from 'lucide-react';
import { CardFrame, Facts } from './CardFrame';
import type { Revision } from './artifact';
import { listen, macSharingRequests, macSharingWrite } from '../desktop/commands';
import {
  acceptHostRequest, matchRequest, operationTitle, requestActions, requestFacts, requestNotice, requestStatus, REQUEST_TEXT, type OwnerAction,
} from '../mac/requests';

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
  const status = requestStatus(match);
  const actions = requestActions(match);
  return (
    <CardFrame className="host-request" aria-label={operationTitle(card.operation, card.handle)} icon={<Laptop size={16} aria-hidden="true" />}
      title={operationTitle(card.operation, card.handle)} status={status} busy={busy || list === null}
      statusColor={match?.status === 'pending' ? 'amber' : match?.status === 'ready' ? 'green' : 'gray'}
      actions={actions.length ? actions.map((a, i) => (
        <Button key={a.command} variant={i === 0 && actions.length > 1 ? 'solid' : 'soft'} color={a.command === 'mac_sharing_stop' ? 'red' : i === 0 ? undefined : 'gray'}
          disabled={busy} onClick={() => void act(a)}>{a.label}</Button>
      )) : undefined}>
      {match && <Facts rows={requestFacts(match, card, agentName, false)} />}
      {notice && <Text as="p" size="2" color="gray">{notice}</Text>}
      {error && <ErrorText role="alert" text={error} />}
    </CardFrame>
  );
}
