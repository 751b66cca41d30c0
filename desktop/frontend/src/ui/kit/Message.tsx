// The shape of one message: avatar, name, time, body and status, with its actions below.
import type { ReactNode } from 'react';
import { Flex, Text } from '@radix-ui/themes';

/** "14:05", or "Mar 3, 14:05" when not today. */
export function messageTime(ts: number | undefined, now = Date.now()): string {
  if (!ts || !Number.isFinite(ts)) return '';
  const d = new Date(ts);
  const today = new Date(now);
  const time = d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  if (d.toDateString() === today.toDateString()) return time;
  return `${d.toLocaleDateString([], { month: 'short', day: 'numeric' })}, ${time}`;
}

export function MessageLayout({ avatar, name, ts, status, actions, children, tone }: {
  avatar: ReactNode; name: ReactNode; ts?: number; status?: ReactNode; actions?: ReactNode; children: ReactNode; tone?: 'error' | 'note';
}) {
  const time = messageTime(ts);
  return (
    <div className="msg" data-tone={tone}>
      <div className="msg-avatar">{avatar}</div>
      <div className="msg-main">
        <Flex className="msg-head" align="baseline" gap="2" wrap="wrap">
          <Text size="2" weight="bold" className="msg-name"><bdi>{name}</bdi></Text>
          {time && <Text size="1" color="gray" asChild><time dateTime={ts ? new Date(ts).toISOString() : undefined}>{time}</time></Text>}
          {status}
        </Flex>
        <div className="msg-body">{children}</div>
        {actions && <Flex className="msg-actions" align="center" gap="2" wrap="wrap">{actions}</Flex>}
      </div>
    </div>
  );
}
