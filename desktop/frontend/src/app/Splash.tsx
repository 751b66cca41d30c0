// The splashes the app-session machine shows before a workspace: start-up, the saved-credential
// check, signing out, and the sign-in check that cannot reach the server (retrying by itself).
import { useState } from 'react';
import { Box, Button, Card, Flex, Heading, Spinner, Text } from '@radix-ui/themes';
import { RotateCw, Settings2 } from 'lucide-react';
import type { AppSession } from './session';
import type { Issue } from '../api/classify';
import { desktopNotMobile } from '../ipc/ipc';
import { BrandMark } from '../kit/BrandMark';
import { deferred } from '../kit/deferred';
import { ErrorText } from '../kit/ErrorText';
import { LoadingState } from '../kit/states';

// Settings is its own chunk, asked for only when the advanced settings open.
const NetworkSection = deferred(() => import('./Settings'), 'NetworkSection', () => <LoadingState rows={2} label="Loading settings…" />);

export function BootingSplash() {
  return <div className="splash" data-screen="booting" />;
}

/** A short wait with its words: the saved-credential check (desktop only) and signing out. */
export function WaitSplash({ screen, text }: { screen: 'resolving' | 'signing-out'; text: string | null }) {
  return (
    <Flex className="splash" data-screen={screen} direction="column" align="center" justify="center" gap="3">
      {text && (
        <Flex align="center" gap="2" role="status">
          <Spinner size="2" />
          <Text as="p" size="2" color="gray">{text}</Text>
        </Flex>
      )}
    </Flex>
  );
}

export function ResolvingSplash() {
  return <WaitSplash screen="resolving" text={desktopNotMobile() ? 'Checking saved credentials…' : null} />;
}

/** The catch-all kind carries the failure's own text: plain words, the raw text behind "Details". */
function IssueDetail({ issue }: { issue: Issue }) {
  if (issue.kind === 'unknown') return <ErrorText text={issue.detail} data-testid="splash-detail" />;
  return <Text as="p" size="2" data-testid="splash-detail">{issue.detail}</Text>;
}

/** The sign-in check failed without a session: what happened in plain words (the raw failure
 *  behind "Details"), and the ways on while the machine retries. */
export function DegradedSplash({ issue, session, onKeySaved }: { issue: Issue; session: AppSession; onKeySaved: () => void }) {
  const [advanced, setAdvanced] = useState(false);
  return (
    <Flex className="splash splash-degraded" data-screen="degraded" direction="column" align="center" justify="center" p={{ initial: '4', sm: '6' }}>
      <Card size={{ initial: '3', sm: '4' }} className="splash-card">
        <Flex direction="column" gap="3">
          <Flex direction="column" align="center" gap="2">
            <BrandMark size={40} />
            <Heading as="h1" size="5" align="center">{issue.title}</Heading>
          </Flex>
          <IssueDetail issue={issue} />
          {issue.hint && <Text as="p" size="2" className="hint">{issue.hint}</Text>}
          <Text as="p" size="2" color="gray">Retrying automatically.</Text>
          <Flex gap="2" wrap="wrap">
            <Button onClick={() => session.send({ type: 'RETRY' })}><RotateCw size={15} aria-hidden="true" />Retry now</Button>
            <Button variant="soft" color="gray" onClick={() => session.send({ type: 'SIGN_OUT' })}>Sign in with a different key</Button>
          </Flex>
          <Box>
            <Button variant="ghost" color="gray" onClick={() => setAdvanced((v) => !v)} aria-expanded={advanced}>
              <Settings2 size={15} aria-hidden="true" />Advanced settings
            </Button>
          </Box>
          {advanced && (
            <Box className="signin-advanced">
              <NetworkSection onBaseSaved={onKeySaved} />
            </Box>
          )}
        </Flex>
      </Card>
    </Flex>
  );
}
