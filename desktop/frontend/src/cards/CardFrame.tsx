// The frame every conversation card shares: a kit Card with a header (a kicker line, the title and
// a status badge), the body, and the action row under it.
import type { ReactNode } from 'react';
import { Badge, Box, Card, Flex, Spinner, Text } from '@radix-ui/themes';
import './cards.css';

type Tag = 'article' | 'div' | 'section';

export function CardFrame({ as: As = 'article', kicker, icon, title, status, statusColor = 'gray', busy = false, actions, children, className, ...rest }: {
  as?: Tag; kicker?: ReactNode; icon?: ReactNode; title?: ReactNode; status?: ReactNode; busy?: boolean;
  statusColor?: 'gray' | 'amber' | 'green' | 'red' | 'blue';
  actions?: ReactNode; children?: ReactNode; className?: string;
} & Record<`data-${string}`, string | number | undefined> & { role?: string; 'aria-label'?: string }) {
  return (
    <Card asChild size="2" variant="surface" className={`conv-card${className ? ` ${className}` : ''}`}>
      <As {...rest}>
        <Flex direction="column" gap="3" minWidth="0">
          {(kicker || title || status) && (
            <Flex className="conv-card-head" align="start" justify="between" gap="2">
              <Box minWidth="0">
                {kicker && <Text as="p" size="1" weight="medium" color="gray" className="conv-card-kicker">{icon}{kicker}</Text>}
                {title && <Text as="p" size="3" weight="bold" className="conv-card-title">{!kicker && icon}{title}</Text>}
              </Box>
              {status && (
                <Flex align="center" gap="2" className="conv-card-status">
                  {busy && <Spinner size="1" />}
                  <Badge size="1" variant="soft" color={statusColor} radius="full" data-testid="card-status">{status}</Badge>
                </Flex>
              )}
            </Flex>
          )}
          {children}
          {actions && <Flex className="conv-card-actions" gap="2" wrap="wrap" align="center">{actions}</Flex>}
        </Flex>
      </As>
    </Card>
  );
}

/** Facts of a card as a two-column list, label beside value (stacked on a phone). */
export function Facts({ rows }: { rows: Array<[ReactNode, ReactNode]> }) {
  if (!rows.length) return null;
  return (
    <dl className="conv-facts">
      {rows.map(([k, v], i) => <div key={i}><dt>{k}</dt><dd>{v}</dd></div>)}
    </dl>
  );
}
