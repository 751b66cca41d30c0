// The Computer tab: the live desktop preview and its dialog, the log view and the terminal.
import { useEffect, useLayoutEffect, useReducer, useRef, useState } from 'react';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import './inspector.css';
import { Badge, Box, Button, Callout, Card, Flex, Heading, Skeleton, Text } from '@radix-ui/themes';
import { MonitorOff, MousePointer2, MousePointer2Off, TerminalSquare, X } from 'lucide-react';
import { ErrorText } from '../kit/ErrorText';
import { SectionCard } from '../kit/Form';
import { Modal } from '../kit/Modal';
import type { AgentSummary } from '../api/agents';
import { TRANSITIONAL_STATES, isRunnerOffline } from '../api/agents';
import type { BackendClient } from '../api/client';
import { messageOf } from '../api/errors';
import { FILE_TOKEN_REFRESH, desktopViewUrl, fileTokenMessage } from '../rules/views';
import type { FileAccess } from '../rules/files';
import { desktopToken, fileAccess } from './api';
import { LogStream, ShellSession, type ShellStatus } from './streams';
import { clipboardHint, desktopAspect, desktopEnabled, desktopRefreshDelay, desktopRoute, logPhaseLabel } from './rules';
import { readClipboard, writeClipboard } from '../desktop/clipboard';

const FOLLOW_PX = 40;

export function ComputerTab({ agent, client, onDesktopSettings }: { agent: AgentSummary; client: BackendClient; onDesktopSettings: () => void }) {
  return (
    <div className="inspector-computer kit-stack">
      <SectionCard aria-label="Desktop">
        <Flex align="center" justify="between" gap="2" mb="2">
          <Heading as="h3" size="3">Desktop</Heading>
          <Button variant="soft" color="gray" size="1" onClick={onDesktopSettings}>Desktop settings</Button>
        </Flex>
        <DesktopPreview agent={agent} client={client} />
      </SectionCard>
      <SectionCard aria-label="Logs"><Heading as="h3" size="3" mb="2">Logs</Heading><LogView agent={agent} client={client} /></SectionCard>
      <SectionCard aria-label="Terminal"><Heading as="h3" size="3" mb="2">Terminal</Heading><ShellView agent={agent} client={client} /></SectionCard>
    </div>
  );
}

// ---- Desktop ----

type DesktopLoad = { phase: 'loading' } | { phase: 'ready'; url: string; width: number; height: number } | { phase: 'failed'; error: string };

export function DesktopPreview({ agent, client }: { agent: AgentSummary; client: BackendClient }) {
  const enabled = desktopEnabled(agent.launchConfig, agent.routes, agent.has_desktop);
  const route = desktopRoute(agent.routes);
  const live = enabled && agent.state === 'RUNNING' && route !== null;
  const [load, setLoad] = useState<DesktopLoad>({ phase: 'loading' });
  const [attempt, setAttempt] = useState(0);
  const [open, setOpen] = useState(false);
  const opener = useRef<HTMLButtonElement>(null);
  // Focus goes back to the opener once the dialog is gone: while it stands, its focus trap would
  // pull focus straight back in.
  const wasOpen = useRef(false);
  useEffect(() => {
    if (wasOpen.current && !open) opener.current?.focus();
    wasOpen.current = open;
  }, [open]);
  const previewFrame = useRef<HTMLIFrameElement>(null);
  // The frame's page has loaded this URL: until then the preview says it is connecting.
  const [shown, setShown] = useState<string | null>(null);
  useFileTokenBridge(previewFrame, load.phase === 'ready' ? load.url : 'about:blank', client, agent.id);

  useEffect(() => {
    if (!live) return;
    const abort = new AbortController();
    let timer: ReturnType<typeof setTimeout> | null = null;
    let files: FileAccess | null = null;
    setLoad({ phase: 'loading' });
    const fetchUrl = async (first: boolean) => {
      try {
        const answer = await desktopToken(client, agent.id, abort.signal);
        if (first) files = await fileAccess(client, agent.id, abort.signal).catch(() => null);
        const url = desktopViewUrl({ state: agent.state, route, desktopToken: answer, fileAccess: files });
        if (abort.signal.aborted) return;
        const { width, height } = desktopAspect(answer);
        // A refreshed URL replaces the frame only when it changed.
        setLoad((prev) => (prev.phase === 'ready' && prev.url === url ? prev : { phase: 'ready', url, width, height }));
        const delay = desktopRefreshDelay(answer.expires_at, Date.now());
        if (delay !== null) timer = setTimeout(() => void fetchUrl(false), delay);
      } catch (error) {
        if (abort.signal.aborted) return;
        if (first) setLoad({ phase: 'failed', error: messageOf(error) });
      }
    };
    void fetchUrl(true);
    return () => {
      abort.abort();
      if (timer) clearTimeout(timer);
    };
  }, [live, client, agent.id, agent.state, route, attempt]);

  if (!live) {
    const state = isRunnerOffline(agent) ? 'runner offline' : agent.state.toLowerCase();
    return (
      <Flex className="desktop-placeholder" direction="column" align="center" gap="1" data-testid="desktop-preview" data-phase="off">
        <MonitorOff size={20} aria-hidden="true" className="desktop-placeholder-icon" />
        <Text as="p" size="2" weight="medium">{agent.name} · {state}</Text>
        <Text as="p" size="1" color="gray" align="center">A live view of {agent.name}’s screen shows here while it works.</Text>
      </Flex>
    );
  }
  if (load.phase === 'loading') {
    return (
      <Box data-testid="desktop-preview" data-phase="loading" role="status" aria-label="Loading desktop...">
        <Skeleton width="100%" height="160px" />
        <Text as="p" size="1" color="gray" mt="1">Loading desktop...</Text>
      </Box>
    );
  }
  if (load.phase === 'failed') {
    return (
      <Callout.Root color="red" size="1" data-testid="desktop-preview" data-phase="failed">
        <Flex direction="column" gap="1" minWidth="0">
          <Text size="2" weight="medium">Desktop unavailable</Text>
          <ErrorText text={load.error} />
          <Box><Button size="1" variant="soft" color="gray" onClick={() => setAttempt((n) => n + 1)}>Retry</Button></Box>
        </Flex>
      </Callout.Root>
    );
  }
  return (
    <div data-testid="desktop-preview" data-phase="ready" data-url={load.url} className="desktop-preview-box">
      <Card asChild size="1" className="desktop-preview">
      <button type="button" ref={opener} aria-label={`Open ${agent.name} desktop`} onClick={() => setOpen(true)}
        style={{ aspectRatio: `${load.width} / ${load.height}` }}>
        <iframe ref={previewFrame} title={`${agent.name} desktop preview`} src={load.url} sandbox={DESKTOP_SANDBOX} tabIndex={-1} style={{ pointerEvents: 'none' }}
          onLoad={() => setShown(load.url)} />
      </button>
      </Card>
      {/* Over the preview, outside its button: the button is named by what it opens. */}
      <Badge className="desktop-status" variant="solid" highContrast color={shown === load.url ? 'green' : 'gray'} data-testid="desktop-status">{shown === load.url ? 'Connected' : 'Connecting desktop...'}</Badge>
      {open && <DesktopDialog agent={agent} client={client} url={load.url} aspect={load} onClose={() => setOpen(false)} />}
    </div>
  );
}

/**
 * Answers the embedded desktop page's request for a fresh file token. Only a message from that
 * frame, from the desktop's own origin, gets one, and only that origin receives it.
 */
function useFileTokenBridge(frame: React.RefObject<HTMLIFrameElement | null>, url: string, client: BackendClient, agentId: string) {
  useEffect(() => {
    const origin = new URL(url).origin;
    const onMessage = (event: MessageEvent) => {
      const source = frame.current?.contentWindow;
      if (!source || event.source !== source || event.origin !== origin) return;
      if ((event.data as { type?: unknown } | null)?.type !== FILE_TOKEN_REFRESH) return;
      fileAccess(client, agentId).then((access) => {
        if (access.transport === 'url') source.postMessage(fileTokenMessage(access.token, access.expiresAt), origin);
      }, () => {});
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, [frame, url, client, agentId]);
}

/**
 * The agent's desktop page runs its own scripts on its own origin (its socket, and the file-token
 * messages answered above by origin); it may not navigate the app, open windows or submit forms.
 */
const DESKTOP_SANDBOX = 'allow-scripts allow-same-origin';

function DesktopDialog({ agent, client, url, aspect, onClose }: {
  agent: AgentSummary; client: BackendClient; url: string; aspect: { width: number; height: number }; onClose: () => void;
}) {
  const [control, setControl] = useState(false);
  const frame = useRef<HTMLIFrameElement>(null);
  useFileTokenBridge(frame, url, client, agent.id);
  // The page behind is inert while the desktop is up (the modal keeps focus; inert also keeps
  // the preview's frame from taking input); it leaves that state before the opener takes focus back.
  useLayoutEffect(() => {
    const root = document.getElementById('root');
    const wasInert = root?.inert ?? false;
    if (root) root.inert = true;
    return () => {
      if (root) root.inert = wasInert;
    };
  }, []);
  return (
    <Modal label={`${agent.name} · Desktop`} onClose={onClose} width="1100px" testId="desktop-dialog" className="desktop-dialog">
      <Flex align="center" gap="2" wrap="wrap" mb="3">
        <Heading as="h2" size="3">{agent.name} · Desktop</Heading>
        <Text size="1" color="gray">Managed desktop</Text>
        <Badge color="green" highContrast>Connected</Badge>
        <Box flexGrow="1" />
        <Button onClick={() => setControl((v) => !v)}>{control ? <MousePointer2Off size={14} aria-hidden="true" /> : <MousePointer2 size={14} aria-hidden="true" />}{control ? 'Release control' : 'Take control'}</Button>
        <Button variant="soft" color="gray" onClick={onClose}><X size={14} aria-hidden="true" />Close desktop</Button>
      </Flex>
      <iframe ref={frame} title={`${agent.name} desktop`} src={url} sandbox={DESKTOP_SANDBOX} tabIndex={control ? 0 : -1}
        style={{ pointerEvents: control ? 'auto' : 'none', aspectRatio: `${aspect.width} / ${aspect.height}`, width: '100%', border: 0, display: 'block' }} />
      <Text as="p" size="1" color="gray" mt="2">
        {control ? 'You are controlling this desktop. Release control to stop.' : 'Watching. Take control to use the keyboard and mouse.'}
      </Text>
    </Modal>
  );
}

// ---- Logs ----

export function LogView({ agent, client }: { agent: AgentSummary; client: BackendClient }) {
  const transitional = TRANSITIONAL_STATES.includes(agent.state);
  const active = !transitional;
  const [, render] = useReducer((n: number) => n + 1, 0);
  const [copy, setCopy] = useState<string | null>(null);
  const pre = useRef<HTMLPreElement>(null);
  const stream = useRef<LogStream | null>(null);
  const dom = useRef<{ nodes: Array<{ node: Text; count: number }>; lines: number; shown: number }>({ nodes: [], lines: 0, shown: 0 });

  useEffect(() => {
    if (!active) return;
    const s = LogStream.forAgent(client, agent.id, () => {
      paint(s);
      render();
    });
    stream.current = s;
    dom.current = { nodes: [], lines: 0, shown: 0 };
    if (pre.current) pre.current.textContent = '';
    s.start();
    return () => {
      s.stop();
      stream.current = null;
    };
  }, [active, client, agent.id]);

  // New lines go in as one text node per batch; lines cut from the head leave the DOM the same way.
  const paint = (s: LogStream) => {
    const el = pre.current;
    if (!el) return;
    const d = dom.current;
    const lines = s.lines;
    if (lines.count === 0 && d.lines > 0) {
      el.textContent = '';
      d.nodes = [];
      d.lines = 0;
    }
    const fresh = Math.min(lines.appended - d.shown, lines.count);
    d.shown = lines.appended;
    if (fresh <= 0) return;
    const follow = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_PX;
    const view = lines.view();
    const text = `${view.slice(view.length - fresh).join('\n')}\n`;
    const node = document.createTextNode(text);
    el.appendChild(node);
    d.nodes.push({ node, count: fresh });
    d.lines += fresh;
    let excess = d.lines - lines.count;
    while (excess > 0 && d.nodes.length) {
      const first = d.nodes[0];
      if (first.count <= excess) {
        first.node.remove();
        d.nodes.shift();
        d.lines -= first.count;
        excess -= first.count;
      } else {
        let cut = 0;
        for (let k = 0; k < excess; k++) cut = first.node.data.indexOf('\n', cut) + 1;
        first.node.deleteData(0, cut);
        first.count -= excess;
        d.lines -= excess;
        excess = 0;
      }
    }
    if (follow) el.scrollTop = el.scrollHeight;
  };

  const s = stream.current;
  const phase = active ? s?.phase ?? 'connecting' : 'idle';
  const count = s?.lines.count ?? 0;
  return (
    <div className="log-view" data-testid="log-view" data-phase={phase}>
      <Flex align="center" gap="2" wrap="wrap" mb="2">
        <Badge color={phase === 'connected' ? 'green' : phase === 'error' ? 'red' : 'gray'} data-testid="log-phase">{logPhaseLabel(phase, transitional)}</Badge>
        <span style={{ flex: 1 }} />
        <Button size="1" variant="ghost" color="gray" disabled={!active} onClick={() => s?.start()}>Retry</Button>
        <Button size="1" variant="ghost" color="gray" onClick={() => s?.clear()}>Clear</Button>
        <Button size="1" variant="ghost" color="gray" onClick={() => {
          const text = s?.lines.view().join('\n') ?? '';
          writeClipboard(text).then(() => setCopy('Copied'), () => setCopy('Copy failed'));
        }}>Copy all</Button>
        {copy && <Text size="1" color="gray" data-testid="log-copy">{copy}</Text>}
      </Flex>
      {s?.error && <ErrorText text={s.error} data-testid="log-error" />}
      {count === 0 && (
        !active ? <Text as="div" size="2" color="gray" mb="2"><Text weight="medium">No live logs</Text> <span>Start the agent to stream logs.</span></Text>
          : <Text as="div" size="2" color="gray" mb="2"><Text weight="medium">Waiting for logs</Text> <span>{phase === 'connecting'
            ? 'Loading retained logs and attaching live output.' : 'This runtime has not published retained log lines yet.'}</span></Text>
      )}
      <pre ref={pre} className="log-lines" data-testid="log-lines" data-count={count} data-appended={s?.lines.appended ?? 0} />
    </div>
  );
}

// ---- Shell ----

const TERMINAL_THEME = { background: '#05070a', foreground: '#d8fbd8', cursor: '#d8fbd8', selectionBackground: '#2d5f3a' };
const isMac = () => /Mac|iPhone|iPad/.test(navigator.platform);

export function ShellView({ agent, client }: { agent: AgentSummary; client: BackendClient }) {
  const running = agent.state === 'RUNNING';
  const box = useRef<HTMLDivElement>(null);
  const session = useRef<ShellSession | null>(null);
  const [status, setStatus] = useState<{ status: ShellStatus; notice: string | null }>({ status: 'connecting', notice: null });
  const [clip, setClip] = useState<string | null>(null);

  useEffect(() => {
    if (!running || !box.current) return;
    const term = new Terminal({
      cursorBlink: true, convertEol: true, fontSize: 12,
      fontFamily: '"SFMono-Regular", Consolas, "Liberation Mono", monospace', theme: TERMINAL_THEME,
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(box.current);
    const shell = ShellSession.forAgent(client, agent.id, {
      data: (text) => term.write(text),
      status: (st, notice) => setStatus({ status: st, notice }),
    });
    session.current = shell;
    const refit = () => {
      const el = box.current;
      if (!el || el.clientWidth === 0 || el.clientHeight === 0) return;
      fit.fit();
      shell.resize(term.rows, term.cols);
    };
    refit();
    const mac = isMac();
    const paste = () => readClipboard().then((t) => shell.send(t), (e) => setClip(`Clipboard read failed: ${messageOf(e)}`));
    term.attachCustomKeyEventHandler((e) => {
      if (e.type !== 'keydown') return true;
      const mod = mac ? e.metaKey : e.ctrlKey && e.shiftKey;
      const key = e.key.toLowerCase();
      if (mod && key === 'c' && term.hasSelection()) {
        writeClipboard(term.getSelection()).catch((err) => setClip(`Clipboard write failed: ${messageOf(err)}`));
        return false;
      }
      if (mod && key === 'v') {
        void paste();
        return false;
      }
      return true;
    });
    const onContext = (e: MouseEvent) => {
      e.preventDefault();
      void paste();
    };
    box.current.addEventListener('contextmenu', onContext);
    const input = term.onData((d) => shell.send(d));
    let frame = 0;
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(refit);
    });
    observer.observe(box.current);
    shell.connect();
    const el = box.current;
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame);
      el.removeEventListener('contextmenu', onContext);
      input.dispose();
      shell.close();
      session.current = null;
      term.dispose();
    };
  }, [running, client, agent.id]);

  if (!running) {
    return (
      <Flex className="hint" direction="column" align="center" gap="1" py="3" data-testid="shell" data-status="off">
        <TerminalSquare size={20} aria-hidden="true" />
        <Text size="2" weight="medium">Start the agent to open a shell</Text> <Text size="1" color="gray">Shell unavailable while powered off.</Text>
      </Flex>
    );
  }
  return (
    <div data-testid="shell" data-status={status.status}>
      <Flex align="center" gap="2" wrap="wrap" mb="2">
        <Badge color={status.status === 'connected' ? 'green' : 'gray'}>{status.status === 'connected' ? 'Interactive shell connected' : status.status === 'ended' ? 'Shell ended' : 'Connecting interactive shell'}</Badge>
        <span style={{ flex: 1 }} />
        <Button size="1" variant="ghost" color="gray" onClick={() => session.current?.connect()}>Reconnect</Button>
      </Flex>
      {status.notice && <ErrorText text={status.notice} data-testid="shell-notice" />}
      <div ref={box} className="terminal-box" data-testid="terminal" />
      <Text as="p" size="1" color="gray" mt="1">{clipboardHint(isMac())}</Text>
      {clip && <ErrorText text={clip} />}
    </div>
  );
}
