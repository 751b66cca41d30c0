// Benchmark of the local-runner commands (run by hand: `cmake --build <dir> --target
// bench_desktop_runner`). The commands go through the desktop's command table in
// desktop_runner_driver, as an unprivileged user, against the fake runner backend; each figure has
// its anchor measured in the same run with the same runner, fake and state directory.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { startFakeRunnerBackend } from '../../tests/support/fake_runner_backend.mjs';
import { ACCOUNT, Driver, Sandbox, USER, chownTree, sleep, until } from '../../desktop/tests/support/runner_driver.mjs';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const now = () => Number(process.hrtime.bigint()) / 1e6;

function procStat(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { cpuTicks: Number(fields[11]) + Number(fields[12]), threads: Number(fields[17]) };
}
const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const fdCount = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

// The same runner spawned directly with the driver's launch environment, until `registered`.
async function directEnable(box, environ) {
  const env = Object.fromEntries(environ.map((e) => [e.slice(0, e.indexOf('=')), e.slice(e.indexOf('=') + 1)]));
  const args = ['--exit-on-stdin-eof', '--stop-assignments-on-shutdown'];
  const [program, argv] = ACCOUNT
    ? ['setpriv', ['--reuid', String(ACCOUNT.uid), '--regid', String(ACCOUNT.gid), '--clear-groups', '--', box.runner, ...args]]
    : [box.runner, args];
  const started = now();
  const child = spawn(program, argv, { env, stdio: ['pipe', 'ignore', 'pipe'] });
  let buffered = '';
  const took = await new Promise((resolve) => {
    child.stderr.on('data', (d) => {
      buffered += d;
      if (buffered.includes('"event":"registered"')) resolve(now() - started);
    });
  });
  child.stdin.end();
  await new Promise((r) => child.on('exit', r));
  return took;
}

async function main() {
  const backend = await startFakeRunnerBackend();
  const box = new Sandbox('real');
  box.useBackend(backend);
  const driver = new Driver(box);
  await driver.ready();
  const url = backend.controlUrl();
  const report = {};

  // Warm-up: one cycle, and the environment the runner gets.
  await driver.ok('runner_enable', { controlUrl: url });
  await driver.waitStatus((s) => s.state === 'running', 'running');
  const environ = fs.readFileSync(`/proc/${driver.runnerPid()}/environ`, 'utf8').split('\0').filter(Boolean);
  await driver.ok('runner_disable');

  // Enable: runner_enable, then runner_status back to back until "running".
  const viaDesktop = [];
  const direct = [];
  for (let i = 0; i < 20; ++i) {
    const started = now();
    await driver.ok('runner_enable', { controlUrl: url });
    for (;;) {
      const s = await driver.status();
      if (s.state === 'running') break;
    }
    viaDesktop.push(now() - started);
    await driver.ok('runner_disable');
    direct.push(await directEnable(box, environ));
  }
  report.enable = { desktop_ms: median(viaDesktop), direct_ms: median(direct), ratio: median(viaDesktop) / median(direct) };

  // Status against the lightest command of the table.
  const timed = async (cmd, n) => {
    const xs = [];
    for (let i = 0; i < n; ++i) {
      const t = now();
      await driver.ok(cmd);
      xs.push(now() - t);
    }
    return median(xs);
  };
  const statusP50 = await timed('runner_status', 500);
  const trivialP50 = await timed('is_auto_update_supported', 500);
  report.status = { status_p50_ms: statusP50, trivial_p50_ms: trivialP50, ratio: statusP50 / trivialP50 };

  // Polling every 250 ms for 60 s with the runner on: the driver's CPU time.
  await driver.ok('runner_enable', { controlUrl: url });
  await driver.waitStatus((s) => s.state === 'running', 'running');
  const ticks = 100;  // USER_HZ
  const before = procStat(driver.pid).cpuTicks;
  const pollStart = now();
  while (now() - pollStart < 60000) {
    await driver.status();
    await sleep(250);
  }
  const cpu = (procStat(driver.pid).cpuTicks - before) / ticks;
  report.polling = { cpu_percent_of_a_core: (100 * cpu) / ((now() - pollStart) / 1000) };
  await driver.ok('runner_disable');

  // Preview against the same --print-connect run directly.
  const previews = [];
  const directPreviews = [];
  const previewEnv = Object.fromEntries(environ.filter((e) => !/^(VRELL_ACP_RUNNER_CONTROL_URL|[a-zA-Z_]*proxy)=/i.test(e))
    .map((e) => [e.slice(0, e.indexOf('=')), e.slice(e.indexOf('=') + 1)]));
  for (let i = 0; i < 10; ++i) {
    let t = now();
    await driver.ok('runner_prepare', {});
    previews.push(now() - t);
    t = now();
    const [program, argv] = ACCOUNT
      ? ['setpriv', ['--reuid', String(ACCOUNT.uid), '--regid', String(ACCOUNT.gid), '--clear-groups', '--', box.runner, '--print-connect']]
      : [box.runner, ['--print-connect']];
    await new Promise((resolve) => spawn(program, argv, { env: previewEnv, stdio: ['ignore', 'pipe', 'ignore'] }).on('exit', resolve));
    directPreviews.push(now() - t);
  }
  report.preview = { desktop_ms: median(previews), direct_ms: median(directPreviews), extra_ms: median(previews) - median(directPreviews) };

  // Log view on a 64 KiB and a 1 MiB log.
  const log = path.join(box.state, 'lifecycle.log');
  const record = (i) => `${JSON.stringify({ at: '2026-01-02T03:04:05Z', event: 'reconnect_wait', runner_id: 'r', attempt: i, backoff_ms: 250 })}\n`;
  const fill = (bytes) => {
    let text = '';
    for (let i = 0; text.length < bytes; ++i) text += record(i);
    fs.writeFileSync(log, text, { mode: 0o600 });
    fs.chmodSync(log, 0o600);
    chownTree(box.state);
  };
  fill(64 * 1024);
  const small = await timed('runner_logs', 200);
  fill(1024 * 1024);
  const large = await timed('runner_logs', 200);
  report.logs = { small_ms: small, large_ms: large, ratio: large / small };

  // Memory, descriptors and threads over 200 enable/disable cycles.
  const start = { rss: rssKiB(driver.pid), fds: fdCount(driver.pid), threads: procStat(driver.pid).threads };
  for (let i = 0; i < 200; ++i) {
    await driver.ok('runner_enable', { controlUrl: url });
    await driver.waitStatus((s) => s.state === 'running', 'running');
    await driver.ok('runner_disable');
  }
  await until('reader threads to end', async () => procStat(driver.pid).threads <= start.threads, 10000).catch(() => {});
  report.cycles = {
    rss_growth_kib: rssKiB(driver.pid) - start.rss,
    fds: [start.fds, fdCount(driver.pid)],
    threads: [start.threads, procStat(driver.pid).threads],
  };

  await driver.end();
  await backend.close();
  box.remove();
  console.log(JSON.stringify({ user: ACCOUNT ? USER : 'self', ...report }, null, 2));
}

await main();
