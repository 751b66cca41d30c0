// The tool-call card of the conversation trace: header with status, command, output sections,
// diffs shown 400 lines at a time, raw details; plus the thinking and plan blocks of a reply.
import { useState } from 'react';
import { Button, Card, Text } from '@radix-ui/themes';
import { ChevronRight, Circle, CircleCheck, CircleX, ListChecks, LoaderCircle, PlayCircle } from 'lucide-react';
import type { ToolRow } from '../conversation/controller';
import {
  diffPage, diffStartsCollapsed, diffUnchanged, emptyText, planEntries, rawDetails, thinkingText, toolCommand, toolCwd, toolHeader, toolSections,
  type FileDiff,
} from './tool_output';
import './cards.css';

// Expanded state per tool row while the page lives; a new row opens as the last one toggled.
const expanded = new Map<string, boolean>();
let lastToggled = false;

export function ToolCallCard({ call }: { call: ToolRow }) {
  const [open, setOpen] = useState(() => expanded.get(call.id) ?? lastToggled);
  const header = toolHeader(call);
  const sections = toolSections(call);
  const empty = emptyText(call, sections);
  const command = toolCommand(call);
  const cwd = toolCwd(call);
  const details = rawDetails(call, sections);
  const toggle = () => {
    expanded.set(call.id, !open);
    lastToggled = !open;
    setOpen(!open);
  };
  return (
    <Card size="1" className="tool-call" data-tool={call.id} data-status={call.status}>
      <Button variant="ghost" color="gray" highContrast className="tool-header" aria-expanded={open} onClick={toggle}>
        <span className="tool-icon" aria-hidden="true">
          {call.status === 'completed' ? <CircleCheck size={15} /> : call.status === 'failed' ? <CircleX size={15} /> : <LoaderCircle size={15} />}
        </span>
        <span className="tool-title">{header.title}</span>
        {header.status && <Text size="1" color="gray"> {header.status}</Text>}
        <ChevronRight size={15} aria-hidden="true" className="tool-chevron" />
      </Button>
      {open && (
        <div className="tool-body">
          {command !== null && <pre className="tool-command">$ {command}</pre>}
          {cwd && <Text as="p" size="1" color="gray">{cwd}</Text>}
          {sections.sections.map((s, i) => (
            <section key={i}>
              <h4>{s.caption.toUpperCase()}</h4>
              <pre>{s.text}</pre>
            </section>
          ))}
          {sections.diffs.map((d, i) => <DiffView key={i} diff={d} />)}
          {empty && <Text as="p" size="2" color="gray" data-testid="tool-empty">{empty}</Text>}
          {details.length > 0 && (
            <details>
              <summary>Raw details</summary>
              <dl>{details.map(([k, v], i) => <div key={i}><dt>{k}</dt><dd><pre>{v}</pre></dd></div>)}</dl>
            </details>
          )}
        </div>
      )}
    </Card>
  );
}

export function DiffView({ diff }: { diff: FileDiff }) {
  const [collapsed, setCollapsed] = useState(() => diffStartsCollapsed(diff));
  const [pages, setPages] = useState(1);
  const page = diffPage(diff, pages);
  return (
    <div className="diff" data-file={diff.path} data-collapsed={collapsed ? '1' : '0'}>
      <Button variant="ghost" color="gray" highContrast className="diff-header" aria-expanded={!collapsed} onClick={() => setCollapsed(!collapsed)}>
        <strong>{diff.name}</strong> <Text size="1" color="gray">{diff.folder}</Text>
        {diff.isNew && <Text size="1" color="gray"> new file</Text>}
        <span className="diff-add"> +{diff.added}</span> <span className="diff-del">−{diff.removed}</span>
      </Button>
      {!collapsed && (diffUnchanged(diff) ? <Text as="p" size="2" color="gray" className="diff-more">No changes</Text> : (
        <>
          <table className="diff-lines"><tbody>
            {page.shown.map((l, i) => (
              <tr key={i} data-kind={l.kind}>
                <td className="diff-no">{l.old ?? ''}</td><td className="diff-no">{l.new ?? ''}</td>
                <td className="diff-sign">{l.kind === 'add' ? '+' : l.kind === 'del' ? '−' : ' '}</td><td><code>{l.text}</code></td>
              </tr>
            ))}
          </tbody></table>
          {page.more && <div className="diff-more"><Button size="1" variant="soft" color="gray" onClick={() => setPages(pages + 1)}>{page.more}</Button></div>}
        </>
      ))}
    </div>
  );
}

export function Thinking({ chunks }: { chunks: string[] }) {
  const text = thinkingText(chunks);
  if (!text) return null;
  return <details className="thinking"><summary>Thinking</summary><p>{text}</p></details>;
}

export function Plan({ entries }: { entries: unknown }) {
  const list = planEntries(entries);
  if (!list.length) return null;
  return (
    <div className="plan"><Text as="div" size="2" weight="medium" className="plan-title"><ListChecks size={14} aria-hidden="true" /> Plan</Text>
      <ol>{list.map((e, i) => (
        <li key={i} data-status={e.status}>
          {e.status === 'completed' ? <CircleCheck size={13} aria-hidden="true" /> : e.status === 'in_progress' ? <PlayCircle size={13} aria-hidden="true" /> : <Circle size={13} aria-hidden="true" />}
          <span>{e.content}</span>
        </li>
      ))}</ol>
    </div>
  );
}
