// The Help Center section of Settings: the docs and the tutorial dialog.
import { Modal } from '../kit/Modal';
import { Box, Button, Card, Flex, Heading, Text } from '@radix-ui/themes';
import { BookOpen, ExternalLink } from 'lucide-react';
import { useState } from 'react';
import { openExternal } from './section_shared';

export const DOCS_PAGE = 'https://docs.quellan.com';

export const TUTORIAL: Array<[string, string]> = [
  ['Agents', 'The left sidebar lists your agents. Green dot means running. Click an agent to open its chat. Use the play/stop buttons to control power — changes like desktop and routes apply on the next start.'],
  ['Chat', 'The center pane is the conversation. Tool calls, thinking, and replies stream in live. The header shows what the agent is doing right now.'],
  ['Sessions', 'Below the agents list, past sessions are grouped per agent. Click one to resume it, or start a new session with the + on the agent row.'],
  ['Activity', "The right pane's Activity tab shows the agent's live desktop preview (click it to interact), plus a feed of everything it does: tools, thinking, replies, token usage."],
  ['Files', "Browse the agent's workspace, preview files, and open them while the agent runs."],
  ['Shell & logs', "In the settings gear, the danger zone's Show reveals Logs and an interactive shell. Logs stream the runtime output; the shell is a full terminal inside the agent pod."],
  ['Desktop', 'Enable the desktop with the switch on the Activity tab, then stop and start the agent. A live preview appears — click it to take over mouse and keyboard.'],
];

export function HelpSection() {
  const [open, setOpen] = useState(false);
  return (
    <div className="kit-stack" data-testid="help">
      <Card size="2">
        <Flex align="center" gap="3" wrap="wrap">
          <BookOpen size={20} aria-hidden="true" />
          <Text as="div" size="2" weight="medium" style={{ flex: 1 }}>Quellan tutorial</Text>
          <Button variant="soft" onClick={() => setOpen(true)}>Open tutorial</Button>
        </Flex>
      </Card>
      <Card size="2">
        <Flex align="center" gap="3" wrap="wrap">
          <Box style={{ flex: '1 1 200px' }}>
            <Text as="div" size="2" weight="medium">Documentation</Text>
            <Text as="p" size="2" color="gray">Open the product documentation in your browser.</Text>
          </Box>
          <Button variant="soft" color="gray" onClick={() => openExternal(DOCS_PAGE)}>Quellan documentation <ExternalLink size={14} aria-hidden="true" /></Button>
        </Flex>
      </Card>
      {open && <TutorialDialog onClose={() => setOpen(false)} />}
    </div>
  );
}

/** The tutorial, "Getting around": opened from the Help Center and the account menu's Help. */
export function TutorialDialog({ onClose }: { onClose: () => void }) {
  return (
    <Modal label="Getting around" onClose={onClose} testId="tutorial">
      <Flex direction="column" gap="3" className="modal-body">
        <Heading as="h3" size="4">Getting around</Heading>
        <dl className="kit-kv">{TUTORIAL.map(([title, body]) => <div key={title} style={{ display: 'contents' }}><dt>{title}</dt><dd>{body}</dd></div>)}</dl>
        <div className="kit-dialog-actions"><Button variant="soft" color="gray" onClick={onClose}>Close</Button></div>
      </Flex>
    </Modal>
  );
}
