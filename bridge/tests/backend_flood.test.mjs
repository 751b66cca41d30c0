// The built vrell-acp under a flood of invalid frames from the backend: every one is refused, and
// the identical warnings past a burst of five are written folded, a line a second with the count of
// those not written.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';

import { startBridge } from './mcp_support.mjs';

const warning = 'unsupported product or invalid ACP frame; frame rejected';

test('a flood of invalid backend frames is logged folded', async () => {
  const bridge = await startBridge({ listening: false });
  try {
    const frames = 5000;
    for (let i = 0; i < frames; i++) bridge.conn.send({ not: 'a frame' });
    // The link still answers once the flood is read.
    const init = await bridge.request('initialize', { protocolVersion: 1, clientCapabilities: {} });
    assert.ok(init.result, JSON.stringify(init));
    // A second later one more brings the count of those folded meanwhile.
    await sleep(1100);
    bridge.conn.send({ not: 'a frame' });
    await bridge.waitForOutput('folded=');
    const lines = bridge.output().split('\n').filter((line) => line.includes(warning));
    const total = lines.reduce((sum, line) => sum + 1 + Number(line.match(/ folded=(\d+)/)?.[1] ?? 0), 0);
    assert.equal(total, frames + 1, lines.join('\n'));
    assert.ok(lines.length <= 16, `${lines.length} lines`);
  } finally {
    await bridge.stop();
  }
});
