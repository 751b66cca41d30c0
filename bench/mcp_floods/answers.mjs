// Legitimate initialize calls to vrell-acp's loopback MCP server while a local process without the
// bearer floods it with 520 connections, each replaced as soon as the server closes it: heads that
// declare a 60 MB body which then drips a byte every 100 ms, or complete requests (answered 401)
// whose connections stay until closed. Per flood and build: how many of 40 calls, one after another
// on fresh connections, were answered, with the median and slowest time. Builds interleaved, three
// rounds.
//
//   node bench/mcp_floods/answers.mjs path/to/vrell-acp [path/to/anchor/vrell-acp]
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { flood } from '../../bridge/tests/mcp_flood.mjs';

const builds = process.argv.slice(2).map((p) => path.resolve(p));
if (builds.length === 0) {
  console.error('usage: answers.mjs vrell-acp [anchor vrell-acp]');
  process.exit(2);
}
const support = await import('../../bridge/tests/mcp_support.mjs');

const initialize = JSON.stringify({
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
});
const floods = {
  'dripped 60 MB bodies': { head: 'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000000\r\n\r\n', drip: true },
  'complete requests, 401': {
    head: `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${initialize.length}\r\n\r\n${initialize}`,
  },
};

async function calls(bridge) {
  const headers = {
    authorization: `Bearer ${bridge.key}`,
    accept: 'application/json, text/event-stream',
    'content-type': 'application/json',
  };
  const times = [];
  let answered = 0;
  for (let i = 0; i < 40; i++) {
    const started = performance.now();
    try {
      const res = await support.raw(bridge.port, { headers, body: initialize });
      if (res.status === 200) answered++;
    } catch {
      // reset
    }
    times.push(performance.now() - started);
  }
  times.sort((a, b) => a - b);
  return { answered, median: times[20], max: times[39] };
}

const results = new Map();
for (let round = 0; round < 3; round++) {
  for (const [name, shape] of Object.entries(floods)) {
    for (const build of builds) {
      process.env.VRELL_BIN_DIR = path.dirname(build);
      // mcp_support reads the directory once: a fresh module instance per build.
      const { startBridge } = await import(`../../bridge/tests/mcp_support.mjs?${encodeURIComponent(build)}`);
      const bridge = await startBridge();
      const stop = flood(bridge.port, 520, shape);
      try {
        await sleep(1000);
        const r = await calls(bridge);
        const key = `${name} | ${build}`;
        if (!results.has(key)) results.set(key, []);
        results.get(key).push(r);
        console.log(`round ${round + 1} ${key}: ${r.answered}/40, median ${r.median.toFixed(1)} ms, slowest ${r.max.toFixed(1)} ms`);
      } finally {
        stop();
        await bridge.stop();
      }
    }
  }
}
const mid = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
for (const [key, rs] of results)
  console.log(
    `median of ${rs.length}: ${key}: ${mid(rs.map((r) => r.answered))}/40 answered, median ${mid(rs.map((r) => r.median)).toFixed(1)} ms, slowest ${mid(rs.map((r) => r.max)).toFixed(1)} ms`,
  );
