// The home without a selected agent: the roster's Tavrik when there is one, and the
// describe-an-agent page that creates and starts a first agent in one step.
import { useRef, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { lifecycleBackend } from '../agent/backend';
import { creationBody } from '../rules/creation';
import { randomAgentName, suggestDisplayName } from '../create/rules';
import { firstRunKey } from './first_run';
import { DESCRIBE_LIMIT, DESCRIBE_SUGGESTIONS, FirstAgentFlows, FLOW_TEXT, rosterTavrik } from './tavrik';

export const flows = new FirstAgentFlows();

export function Home({ client, roster, onOpen }: { client: BackendClient; roster: AgentSummary[]; onOpen(agent: AgentSummary): void }) {
  const tavrik = rosterTavrik(roster);
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);
  const describe = async () => {
    const prompt = text.trim();
    if (!prompt) return;
    setError(null);
    setRunning(true);
    try {
      await flows.launch(false, prompt, async (flow) => {
        const built = creationBody({
          runtime: 'opencode', name: randomAgentName(), description: prompt,
          handle: suggestDisplayName(roster.map((a) => a.handle), Math.floor(Math.random() * 30)),
        });
        if ('error' in built) throw new Error(built.error);
        const created = await client.createAgent(built.body);
        const id = String(created.id ?? '');
        flow.agentId = id;
        sessionStorage.setItem(firstRunKey(id), prompt);
        await lifecycleBackend(client).start(id, new AbortController().signal);
        onOpen({ ...(created as unknown as AgentSummary), id });
      });
    } catch (e) {
      setError((e as Error).message || FLOW_TEXT.createFailed);
    } finally {
      setRunning(false);
    }
  };
  return (
    <section className="home" aria-label="Home">
      {tavrik && (
        <button onClick={() => onOpen(tavrik)}>Open {tavrik.name} <span className="hint">Your chief of staff</span></button>
      )}
      <h2>What do you want your agent to do?</h2>
      <p className="hint">Describe the outcome. Your agent starts with safe defaults and refines the same run in chat. Hosting is automatic unless you choose otherwise.</p>
      <textarea ref={box} aria-label="Describe your agent" placeholder="I want an agent that…" maxLength={DESCRIBE_LIMIT} value={text}
        style={{ maxHeight: 108 }} onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            void describe();
          }
        }} />
      <div className="chips">
        {DESCRIBE_SUGGESTIONS.map(([label, fill]) => <button key={label} onClick={() => { setText(fill); box.current?.focus(); }}>{label}</button>)}
      </div>
      {running && <p className="hint">Setting up your first agent…</p>}
      {error && <p className="error" role="alert">{error}</p>}
    </section>
  );
}
