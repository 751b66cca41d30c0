// The Feedback section of Settings: the message, the open conversation and attached files.
import { ErrorText } from '../kit/ErrorText';
import { Field, FilePick } from '../kit/Form';
import { Box, Button, Card, Flex, Heading, IconButton, Text, TextArea } from '@radix-ui/themes';
import { Paperclip, X } from 'lucide-react';
import { useState } from 'react';
import { readStorage } from '../api/credentials';
import { checkFeedback, FEEDBACK_MAX_FILES } from '../rules/uploads';
import { appVersion } from '../desktop/pool';
import { detailOf, useClient, s, type Raw } from './section_shared';

/** The open conversation: the last place's agent and its stored session. */
function currentConversation(): { agentId: string | null; sessionId: string | null } {
  try {
    const place = JSON.parse(readStorage('desktop-ng-last-place') ?? 'null') as { agentId?: unknown; view?: unknown } | null;
    const agentId = place && place.view === 'chat' && typeof place.agentId === 'string' ? place.agentId : null;
    return { agentId, sessionId: agentId ? readStorage(`acp-session:${agentId}`) : null };
  } catch {
    return { agentId: null, sessionId: null };
  }
}

export function FeedbackSection() {
  const { client } = useClient();
  const [text, setText] = useState('');
  const [files, setFiles] = useState<File[]>([]);
  const [refused, setRefused] = useState<string[]>([]);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState<{ id: string; count: number } | null>(null);
  const [picker, setPicker] = useState(0);
  const conversation = currentConversation();
  const pick = (picked: File[]) => {
    const notes: string[] = [];
    const ok: File[] = [];
    for (const f of picked) {
      const reason = checkFeedback('x', [f]);
      if (reason) notes.push(`${f.name}: ${reason}`);
      else ok.push(f);
    }
    setRefused(notes);
    setFiles((list) => [...list, ...ok].slice(0, FEEDBACK_MAX_FILES));
    setPicker((n) => n + 1);
  };
  const send = async () => {
    if (!client || !text.trim() || sending) return;
    setSending(true);
    setError(null);
    try {
      const form = new FormData();
      form.append('text', text);
      form.append('app_version', await appVersion());
      if (conversation.agentId) form.append('agent_id', conversation.agentId);
      if (conversation.sessionId) form.append('session_id', conversation.sessionId);
      for (const f of files) form.append('attachments', f, f.name);
      const r = await client.agents.request<Raw>({ method: 'POST', path: '/feedback', body: form, attempts: 1 });
      setSent({ id: s(r?.id), count: typeof r?.attachment_count === 'number' ? r.attachment_count : files.length });
    } catch (e) {
      setError(detailOf(e) || 'Bug report could not be sent.');
    } finally {
      setSending(false);
    }
  };
  if (sent) {
    return (
      <Card size="2" data-testid="feedback">
        <Heading as="h3" size="3" mb="2">Feedback sent</Heading>
        <Text as="p" size="2" mb="3">Thanks — report {sent.id} was received with {sent.count} attachment(s).</Text>
        <Button onClick={() => {
          setSent(null);
          setText('');
          setFiles([]);
        }}>Done</Button>
      </Card>
    );
  }
  return (
    <Card size="2" data-testid="feedback">
      <Heading as="h3" size="3">Send Feedback</Heading>
      <Text as="p" size="2" color="gray" mb="3">We value all feedback, whether it’s a bug, an idea, or a question.</Text>
      <Flex direction="column" gap="3">
        <Field label="Your feedback"><TextArea rows={6} placeholder="What happened? What did you expect?" value={text} onChange={(e) => setText(e.target.value)} /></Field>
        <Box>
          <FilePick key={picker} label="Attachments (optional, up to 5)" multiple accept="image/png,image/jpeg,image/webp,image/gif,video/mp4,video/webm,video/quicktime"
            onChange={(e) => pick([...(e.target.files ?? [])])} />
        </Box>
        {refused.map((n) => <ErrorText key={n} text={n} />)}
        <ul className="kit-rows" aria-label="Attachments">
          {files.map((f, i) => (
            <li key={`${f.name}-${i}`}><Paperclip size={14} aria-hidden="true" /><span className="kit-row-main">{f.name}</span> <IconButton size="1" variant="ghost" color="gray" aria-label={`Remove ${f.name}`} onClick={() => setFiles((l) => l.filter((_, j) => j !== i))}><X size={14} aria-hidden="true" /></IconButton></li>
          ))}
        </ul>
        {conversation.agentId && <Text as="p" size="1" color="gray">Attached to your current agent and session so we can find the conversation.</Text>}
        {error && <ErrorText role="alert" text={error} />}
        <Box><Button disabled={!text.trim() || sending} onClick={() => void send()}>{sending ? 'Sending…' : 'Send Feedback'}</Button></Box>
      </Flex>
    </Card>
  );
}
