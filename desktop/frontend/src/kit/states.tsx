// Empty, loading and error states, and the "Details" disclosure that keeps technical text out of the way.
import type { ReactNode } from 'react';
import { Box, Callout, Flex, Skeleton, Text } from '@radix-ui/themes';
import { CircleAlert, Inbox } from 'lucide-react';

/** Technical detail (an error's raw text, a status code) folded away under "Details". */
export function Details({ children, label = 'Details' }: { children: ReactNode; label?: string }) {
  return (
    <details className="details">
      <summary>{label}</summary>
      <pre className="details-text">{children}</pre>
    </details>
  );
}

export function EmptyState({ title, children, icon, action }: { title: string; children?: ReactNode; icon?: ReactNode; action?: ReactNode }) {
  return (
    <Flex className="state empty-state" direction="column" align="center" gap="2" py="6" px="4">
      <span className="state-icon" aria-hidden="true">{icon ?? <Inbox size={22} />}</span>
      <Text as="p" size="3" weight="medium">{title}</Text>
      {children && <Text as="div" size="2" color="gray" align="center">{children}</Text>}
      {action}
    </Flex>
  );
}

/** Skeleton rows standing in for a list that is loading; `label` is read to screen readers. */
export function LoadingState({ rows = 3, label = 'Loading…' }: { rows?: number; label?: string }) {
  return (
    <Flex className="state loading-state" direction="column" gap="3" py="3" role="status" aria-label={label}>
      {Array.from({ length: rows }, (_, i) => (
        <Flex key={i} gap="3" align="center">
          <Skeleton width="28px" height="28px" style={{ borderRadius: 999 }} />
          <Box flexGrow="1"><Skeleton height="12px" width={`${70 - i * 12}%`} /></Box>
        </Flex>
      ))}
    </Flex>
  );
}

/** A failure in plain words, what to do about it, and the technical text behind "Details". */
export function ErrorState({ title, children, detail, action, role = 'alert' }: {
  title: ReactNode; children?: ReactNode; detail?: string | null; action?: ReactNode; role?: 'alert' | 'status';
}) {
  return (
    <Callout.Root className="state error-state" color="red" variant="surface" role={role}>
      <Callout.Icon><CircleAlert size={16} /></Callout.Icon>
      <Flex direction="column" gap="1" minWidth="0">
        <Text as="p" size="2" weight="medium">{title}</Text>
        {children && <Text as="div" size="2">{children}</Text>}
        {detail && <Details>{detail}</Details>}
        {action && <Flex gap="2" wrap="wrap" mt="1">{action}</Flex>}
      </Flex>
    </Callout.Root>
  );
}
