// The Usage section of Settings: totals, the daily bars and the rows per agent and per key over a range.
import { ErrorState, LoadingState } from '../kit/states';
import { SectionCard } from '../kit/Form';
import { Box, Button, Card, Code, Flex, Grid, Heading, Skeleton, Text } from '@radix-ui/themes';
import { ExternalLink, RefreshCw } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { consolePage } from '../api/endpoints';
import { compactCount } from '../rules/text';
import { agentRows, bar, clampDays, dayLabel, dayTooltip, isPartial, keyRows, keysUsed, PARTIAL, RANGES, totals, type Range, type UsageReport } from './usage';
import { openExternal, useClient, asObj, asList } from './section_shared';

export function UsageSection({ roster = [] }: { roster?: Array<{ id: string; name: string }> }) {
  const { client } = useClient();
  const [range, setRange] = useState<Range>('7d');
  const [report, setReport] = useState<UsageReport | null>(null);
  const [loading, setLoading] = useState(true);
  const [failed, setFailed] = useState(false);
  const attempt = useRef(0);
  const load = (r: Range) => {
    if (!client) return;
    const mine = ++attempt.current;
    const days = clampDays(RANGES.find((x) => x.id === r)!.days);
    setLoading(true);
    setFailed(false);
    const get = (path: string) => client.agents.request<unknown>({ path, query: { days } }).then((v) => v, () => undefined);
    Promise.all([get('/usage/history'), get('/usage/keys'), get('/usage/agents')]).then(([h, k, a]) => {
      if (mine !== attempt.current) return;
      setLoading(false);
      if (h === undefined && k === undefined && a === undefined) {
        setFailed(true);
        setReport(null);
        return;
      }
      const agentsBody = asObj(a);
      setReport({
        history: h === undefined ? undefined : (asList(h, 'history', 'items', 'days') as never),
        keys: k === undefined ? undefined : (asList(k, 'keys', 'items') as never),
        agents: a === undefined ? undefined : (asList(a, 'agents', 'items') as never),
        unattributed: a === undefined ? undefined : (asObj(agentsBody.unattributed) as never),
      });
    });
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => load(range), [client, range]);
  const period = RANGES.find((x) => x.id === range)!.period;
  const now = new Date();
  const section = (present: unknown) => (loading ? 'Loading usage…' : present === undefined ? 'Usage unavailable' : null);
  const hist = report?.history;
  const sum = hist ? totals(hist) : null;
  const max = hist ? Math.max(0, ...hist.map((d) => Number(d.total_tokens) || 0)) : 0;
  const keys = report?.keys ? keyRows(report.keys) : null;
  const agents = report?.agents ? agentRows(report.agents, report.unattributed, roster) : null;
  return (
    <div className="kit-stack" data-testid="usage">
      <Box>
        <Heading as="h3" size="3">Account usage</Heading>
        <Text as="p" size="2" color="gray">Token activity across this account, grouped by UTC day.</Text>
      </Box>
      <Flex gap="2" wrap="wrap" align="center" role="group" aria-label="Usage range">
        <Flex gap="1" className="kit-toggle-group">
          {RANGES.map((r) => <Button key={r.id} variant="soft" color={r.id === range ? undefined : 'gray'} aria-pressed={r.id === range} onClick={() => (r.id === range ? load(r.id) : setRange(r.id))}>{r.label}</Button>)}
        </Flex>
        <span style={{ flex: 1 }} />
        <Button variant="soft" color="gray" onClick={() => load(range)}><RefreshCw size={14} aria-hidden="true" />Refresh usage</Button>
        <Button variant="soft" color="gray" onClick={() => client && openExternal(consolePage(client.credentials.api_base, '/keys'))}>Manage API keys <ExternalLink size={14} aria-hidden="true" /></Button>
      </Flex>
      {failed ? (
        <ErrorState title="Usage unavailable" action={<Button size="1" variant="soft" color="gray" onClick={() => load(range)}>Retry</Button>}>We couldn't load usage right now. Try again later.</ErrorState>
      ) : (
        <>
          {report && isPartial(report) && !loading && <Text as="p" size="2" color="gray" role="status">{PARTIAL}</Text>}
          <Grid columns={{ initial: '1', xs: '3' }} gap="3" data-testid="usage-cards">
            <Card className="stat-card"><Text as="span" size="2" color="gray">Tokens</Text> <Skeleton loading={loading}><strong>{loading ? 'Loading' : sum ? compactCount(sum.tokens) : 'Unavailable'}</strong></Skeleton> <span className="hint">{period}</span></Card>
            <Card className="stat-card"><Text as="span" size="2" color="gray">Requests</Text> <Skeleton loading={loading}><strong>{loading ? 'Loading' : sum ? sum.requests.toLocaleString() : 'Unavailable'}</strong></Skeleton> <span className="hint">{period}</span></Card>
            <Card className="stat-card"><Text as="span" size="2" color="gray">API keys used</Text> <Skeleton loading={loading}><strong>{loading ? 'Loading' : report?.keys ? keysUsed(report.keys) : 'Unavailable'}</strong></Skeleton> <span className="hint">{period}</span></Card>
          </Grid>
          <SectionCard title="Token usage">
          {section(hist) ? <UsagePending text={section(hist)!} /> : hist && (max === 0 ? <Text as="p" size="2" color="gray">No token usage in this period</Text> : (
            <div>
              <div className="usage-chart" style={{ display: 'flex', gap: 2, alignItems: 'flex-end', height: 120 }} data-testid="usage-chart">
                {hist.map((d) => {
                  const b = bar(d, max);
                  return (
                    <div key={d.date} title={dayTooltip(d, now)} data-height={b.height.toFixed(2)} style={{ flex: 1, height: `${b.height}%`, display: 'flex', flexDirection: 'column' }}>
                      <div style={{ height: `${b.height ? (b.completion / b.height) * 100 : 0}%`, background: 'var(--accent-6)', borderRadius: '2px 2px 0 0' }} />
                      <div style={{ height: `${b.height ? (b.prompt / b.height) * 100 : 0}%`, background: 'var(--accent-9)' }} />
                    </div>
                  );
                })}
              </div>
              <Flex className="hint" mt="1" style={{ fontSize: 'var(--font-size-1)' }}><span style={{ flex: 1 }}>{dayLabel(hist[0].date, now)}</span><span>{dayLabel(hist[hist.length - 1].date, now)}</span></Flex>
              <Text as="p" size="1" color="gray" mt="1">Prompt · Completion</Text>
            </div>
          ))}
          </SectionCard>
          <SectionCard title="Usage by API key">
          {section(report?.keys) ? <UsagePending text={section(report?.keys)!} /> : keys && (keys.rows.length === 0 ? <Text as="p" size="2" color="gray">No API key usage in this period</Text> : (
            <ul className="kit-rows" data-testid="usage-keys">
              {keys.rows.map((r) => (
                <li key={r.key.key_hash} style={{ display: 'block' }}>
                  <strong>{r.name}</strong> {r.reference && <Code>{r.reference}</Code>} {compactCount(Number(r.key.total_tokens) || 0)} tokens · {(Number(r.key.requests) || 0).toLocaleString()} requests
                  <div style={{ width: `${r.width}%`, height: 4, marginTop: 6, borderRadius: 2, background: 'var(--accent-9)' }} />
                </li>
              ))}
              {keys.more && <li className="hint">{keys.more}</li>}
            </ul>
          ))}
          </SectionCard>
          <SectionCard title="Usage by agent">
          {section(report?.agents) ? <UsagePending text={section(report?.agents)!} /> : agents && (agents.length === 0 ? <Text as="p" size="2" color="gray">No agent usage in this period</Text> : (
            <div className="table-scroll" tabIndex={0} role="region" aria-label="Usage by agent table"><table data-testid="usage-agents">
              <thead><tr><th>Agent</th><th>Prompt</th><th>Completion</th><th>Requests</th><th>Total tokens</th></tr></thead>
              <tbody>
                {agents.map((a) => (
                  <tr key={a.id}>
                    <td>{a.name}{a.notAgent && <span className="hint"> Not an agent</span>}</td>
                    <td>{compactCount(Number(a.counts.prompt_tokens) || 0)}</td>
                    <td>{compactCount(Number(a.counts.completion_tokens) || 0)}</td>
                    <td>{(Number(a.counts.requests) || 0).toLocaleString()}</td>
                    <td>{compactCount(Number(a.counts.total_tokens) || 0)}</td>
                  </tr>
                ))}
              </tbody>
            </table></div>
          ))}
          </SectionCard>
        </>
      )}
    </div>
  );
}

/** A usage block that is loading (skeleton rows) or unavailable (its plain line). */
function UsagePending({ text }: { text: string }) {
  return text === 'Loading usage…' ? <LoadingState rows={2} label={text} /> : <Text as="p" size="2" color="gray">{text}</Text>;
}
