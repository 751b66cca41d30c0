// The tool-call card of the conversation trace: header with status, command, output sections,
// diffs shown 400 lines at a time, raw details; plus the thinking and plan blocks of a reply.
import { useState } from 'react';
import type { ToolRow } from '../conversation/controller';
import {
  diffPage, diffStartsCollapsed, diffUnchanged, emptyText, planEntries, rawDetails, thinkingText, toolCommand, toolCwd, toolHeader, toolSections,
  type FileDiff,
} from './tool_output';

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
    <div className="tool-call" data-tool={call.id} data-status={call.status}>
      <button className="tool-header" aria-expanded={open} onClick={toggle}>
        <span className="tool-icon" aria-hidden>{call.status === 'completed' ? '✓' : call.status === 'failed' ? '✕' : '…'}</span>
        <span className="tool-title">{header.title}</span>
        {header.status && <span className="hint"> {header.status}</span>}
      </button>
      {open && (
        <div className="tool-body">
          {command !== null && <pre className="tool-command">$ {command}</pre>}
          {cwd && <p className="hint">{cwd}</p>}
          {sections.sections.map((s, i) => (
            <section key={i}>
              <h4>{s.caption.toUpperCase()}</h4>
              <pre>{s.text}</pre>
            </section>
          ))}
          {sections.diffs.map((d, i) => <DiffView key={i} diff={d} />)}
          {empty && <p className="hint" data-testid="tool-empty">{empty}</p>}
          {details.length > 0 && (
            <details>
              <summary>Raw details</summary>
              <dl>{details.map(([k, v], i) => <div key={i}><dt>{k}</dt><dd><pre>{v}</pre></dd></div>)}</dl>
            </details>
          )}
        </div>
      )}
    </div>
  );
}

export function DiffView({ diff }: { diff: FileDiff }) {
  const [collapsed, setCollapsed] = useState(() => diffStartsCollapsed(diff));
  const [pages, setPages] = useState(1);
  const page = diffPage(diff, pages);
  return (
    <div className="diff" data-file={diff.path} data-collapsed={collapsed ? '1' : '0'}>
      <button className="diff-header" aria-expanded={!collapsed} onClick={() => setCollapsed(!collapsed)}>
        <strong>{diff.name}</strong> <span className="hint">{diff.folder}</span>
        {diff.isNew && <span className="hint"> new file</span>}
        <span className="diff-add"> +{diff.added}</span> <span className="diff-del">−{diff.removed}</span>
      </button>
      {!collapsed && (diffUnchanged(diff) ? <p className="hint">No changes</p> : (
        <>
          <table className="diff-lines"><tbody>
            {page.shown.map((l, i) => (
              <tr key={i} data-kind={l.kind}>
                <td className="hint">{l.old ?? ''}</td><td className="hint">{l.new ?? ''}</td>
                <td>{l.kind === 'add' ? '+' : l.kind === 'del' ? '−' : ' '}</td><td><code>{l.text}</code></td>
              </tr>
            ))}
          </tbody></table>
          {page.more && <button onClick={() => setPages(pages + 1)}>{page.more}</button>}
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
    <div className="plan"><h4>Plan</h4>
      <ol>{list.map((e, i) => <li key={i} data-status={e.status}>{e.status === 'completed' ? '✓' : e.status === 'in_progress' ? '▸' : '○'} {e.content}</li>)}</ol>
    </div>
  );
}
