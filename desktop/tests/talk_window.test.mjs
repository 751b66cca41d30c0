// Talk mode in the program's own window (tools/runner_window.cpp under with_display) on the real
// talk-audio plugin, over a private JACK server on the dummy backend: the plugin's microphone
// chunks reach the page's level meter (quiet, then a metronome patched into the microphone), the
// window's MediaRecorder records the turn in the first type it offers, and the turn comes back as
// a voice message. A reload ends the engine: its capture port closes and nothing reaches the
// new page's channels. Then the window's capture rule: WebKit's stand-in microphone is granted to the
// app's own page, a camera is not, and a page of another origin gets nothing.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { test } from 'node:test';

import { serveAcpAgent } from '../../tests/support/fake_acp_agent.mjs';
import { startFakeProductBackend } from '../../tests/support/fake_product_backend.mjs';
import { serveVoice } from '../../tests/support/fake_product/voice.mjs';
import { Window, WindowBox, corsFront } from './support/program_window.mjs';
import { ACCOUNT, until } from './support/runner_driver.mjs';

const RECORDER_TYPES = ['audio/webm;codecs=opus', 'audio/mp4', 'audio/webm'];
const TRANSCRIPT = 'hello from the window';

// ALSA's configuration without the block that loads its plugins (the `jack` and `pulse` devices a
// sound server installs), so that PortAudio finds JACK as its default devices, as on a machine
// whose ALSA has no devices.
function plainAlsaConfig(box) {
  const path = `${box.root}/alsa.conf`;
  writeFileSync(path, readFileSync('/usr/share/alsa/alsa.conf', 'utf8').replace(/^@hooks \[[\s\S]*?^\]\n/m, ''), { mode: 0o644 });
  return path;
}

// Commands as the window's user (JACK keeps one registry per user), with the server's name.
function jackEnv(box, server) {
  return { PATH: '/usr/local/bin:/usr/bin:/bin', HOME: `${box.root}/home`, LANG: 'C.UTF-8', JACK_DEFAULT_SERVER: server, JACK_NO_AUDIO_RESERVATION: '1' };
}
const asUser = (argv) => (ACCOUNT ? ['setpriv', '--reuid', String(ACCOUNT.uid), '--regid', String(ACCOUNT.gid), '--clear-groups', '--', ...argv] : argv);
const jackRun = (env, ...argv) => {
  const full = asUser(argv);
  return execFileSync(full[0], full.slice(1), { env, encoding: 'utf8', timeout: 30000, stdio: ['ignore', 'pipe', 'pipe'] });
};
function jackSpawn(env, ...argv) {
  const full = asUser(argv);
  const child = spawn(full[0], full.slice(1), { env, stdio: ['ignore', 'ignore', 'pipe'] });
  child.log = '';
  child.stderr.on('data', (d) => { child.log += d; });
  child.gone = new Promise((resolve) => child.on('exit', resolve));
  return child;
}
async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), 10000);
  await child.gone;
  clearTimeout(t);
}

// A private JACK server on the dummy backend, paced at 48 kHz like a sound card, after clearing
// what killed servers of earlier runs left in JACK's machine-wide registry; a server that loses
// its start to the registry is started again, as the C++ fixture does.
async function startJack(env) {
  execFileSync('sh', [new URL('./support/jack_clear_stale.sh', import.meta.url).pathname], { stdio: 'ignore', timeout: 30000 });
  let server = null;
  for (let attempt = 0; attempt < 3; attempt++) {
    server = jackSpawn(env, 'jackd', '--no-realtime', '-n', env.JACK_DEFAULT_SERVER, '-d', 'dummy', '-r', '48000', '-p', '480');
    await until('jackd', () => server.exitCode !== null || jackRun(env, 'jack_wait', '-c').trim() === 'running', 30000);
    if (server.exitCode === null) return server;
    await server.gone;
  }
  assert.fail(`jackd ended: ${server.log.slice(-2000)}`);
}

// Hooks installed in the page before talk mode starts: the plugin's chunks as the page schedules
// them, every level the meter reads, and every recorder with its type and the bytes it produced.
const HOOKS = `
  window.__chunks = { count: 0, peak: 0 };
  const copy = AudioBuffer.prototype.copyToChannel;
  AudioBuffer.prototype.copyToChannel = function (samples, ...rest) {
    window.__chunks.count += 1;
    for (const s of samples) window.__chunks.peak = Math.max(window.__chunks.peak, Math.abs(s));
    return copy.call(this, samples, ...rest);
  };
  window.__levels = [];
  const read = AnalyserNode.prototype.getFloatTimeDomainData;
  AnalyserNode.prototype.getFloatTimeDomainData = function (samples) {
    read.call(this, samples);
    let sum = 0;
    for (const s of samples) sum += s * s;
    window.__levels.push(Math.sqrt(sum / samples.length));
  };
  window.__recorders = [];
  const Recorder = window.MediaRecorder;
  window.MediaRecorder = class extends Recorder {
    constructor(stream, options) {
      super(stream, options);
      const entry = { asked: options?.mimeType ?? null, type: this.mimeType, bytes: 0 };
      window.__recorders.push(entry);
      this.addEventListener('dataavailable', (e) => { entry.bytes += e.data.size; });
    }
  };
`;
const peak = (from = 0) => `return Math.max(0, ...window.__levels.slice(${from}));`;

test('talk mode in the window on the plugin over JACK: the meter hears the microphone, the recorder type, the voice message', async (t) => {
  const product = await startFakeProductBackend();
  product.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Ada', state: 'RUNNING', runtime: 'codex' }] });
  product.answer('/agents/deployments/events/token', { body: { ws_url: `${product.wsOrigin}/ws/events`, token: 'evt' } });
  product.socket('/ws/events', (ws) => ws.send(JSON.stringify({ type: 'ready' })));
  const agent = serveAcpAgent(product);
  const voice = serveVoice(product, { transcripts: [TRANSCRIPT] });
  const front = await corsFront(product.port);
  const box = new WindowBox(front.apiBase);
  const env = jackEnv(box, `quellan-talk-${process.pid}`);
  let jack = null;
  let metro = null;
  let win = null;
  try {
    jack = await startJack(env);
    win = new Window(box, { env: { JACK_DEFAULT_SERVER: env.JACK_DEFAULT_SERVER, JACK_NO_AUDIO_RESERVATION: '1', QUELLAN_TEST_MOCK_CAPTURE: '1', ALSA_CONFIG_PATH: plainAlsaConfig(box) } });
    await win.ready();
    await win.until('the roster', `return !!document.querySelector('[data-testid=roster] button');`);
    await win.js(`[...document.querySelectorAll('[data-testid=roster] button')].find((b) => b.textContent.includes('Ada')).click();`);

    // The engine's recorder types decide whether the composer offers voice at all.
    const offered = await win.js(`return ${JSON.stringify(RECORDER_TYPES)}.filter((type) => MediaRecorder.isTypeSupported(type));`);
    t.diagnostic(`recorder types the window offers: ${JSON.stringify(offered)}`);
    assert.ok(offered.length > 0, 'This webview has no supported audio recorder format (GStreamer lacks the transcode bin or an encoder)');
    await win.until('the Talk button', `return !!document.querySelector('[aria-label="Talk mode"]');`);
    assert.equal(await win.js(`return (await window.__QUELLAN_IPC__.invoke('plugin:talk-audio|status')) !== undefined;`), true);

    await win.js(HOOKS);
    // A click from the page itself, not a person's: the window lets its page start audio unasked,
    // so talk mode's audio context and its meter's run all the same.
    await win.js(`document.querySelector('[aria-label="Talk mode"]').click();`);
    await win.until('talk mode on', `return document.querySelector('[aria-label="Talk mode"]')?.dataset.state === 'on';`);
    const clients = jackRun(env, 'jack_lsp');
    const input = clients.split('\n').find((p) => /^PortAudio[^:]*:in_0$/.test(p.trim()))?.trim();
    assert.ok(input, `no plugin input port among:\n${clients}`);

    // Quiet: JACK's dummy capture is silence, and the meter reads it.
    await win.until('the meter reading the plugin', `return window.__levels.length >= 20;`, 60000);
    const quiet = await win.js(peak());
    assert.ok(quiet < 0.005, `level ${quiet} on a silent microphone`);

    // A metronome patched into the microphone moves the meter past the turn threshold.
    const before = await win.js('return window.__levels.length;');
    metro = jackSpawn(env, 'jack_metro', '-n', 'metro', '-b', '75', '-f', '440', '-A', '0.5', '-D', '600');
    await until('the metronome port', () => jackRun(env, 'jack_lsp').includes('metro:75_bpm'), 30000);
    jackRun(env, 'jack_connect', 'metro:75_bpm', input);
    const loud = await win.until('the meter moving', `const p = Math.max(0, ...window.__levels.slice(${before})); return p > 0.05 && p;`, 60000);
    t.diagnostic(`meter: quiet peak ${quiet.toFixed(5)}, metronome peak ${loud.toFixed(3)}`);
    const chunks = await win.js('return window.__chunks;');
    assert.ok(chunks.count > 50 && chunks.peak > 0.05, JSON.stringify(chunks));

    // The turn ends when the metronome stops: recorded in the first type offered, committed, and
    // the scripted transcript goes to the agent as a voice message.
    await stop(metro);
    metro = null;
    await until('the voice message', () => agent.log.some((l) => l.method === 'session/prompt'), 90000);
    const prompt = agent.log.find((l) => l.method === 'session/prompt').prompt.map((b) => b.text).join('');
    assert.equal(prompt, TRANSCRIPT);
    const recorders = await win.js('return window.__recorders;');
    t.diagnostic(`recorder chosen: ${JSON.stringify(recorders[0])}`);
    assert.equal(recorders[0].asked, offered[0]);
    assert.ok(recorders[0].type.startsWith(offered[0].split(';')[0]), recorders[0].type);
    const session = voice.sessions[0];
    assert.ok(session.frames.length > 0 && session.log.includes('commit'), JSON.stringify(session.log));
    const head = Buffer.concat(session.frames).subarray(0, 12);
    if (offered[0] === 'audio/mp4') assert.equal(head.subarray(4, 8).toString('latin1'), 'ftyp');
    else assert.equal(head.subarray(0, 4).toString('hex'), '1a45dfa3');

    await win.js(`document.querySelector('[aria-label="Talk mode"]').click();`);
    await win.until('talk mode off', `return document.querySelector('[aria-label="Talk mode"]')?.dataset.state === 'off';`);
    await until('the plugin stream closed', () => !jackRun(env, 'jack_lsp').includes(input), 30000);

    // The capture rule on WebKit's stand-in devices: the app's page gets a microphone, no camera.
    const capture = (constraints) => `try {
        const stream = await navigator.mediaDevices.getUserMedia(${JSON.stringify(constraints)});
        const kinds = stream.getTracks().map((track) => track.kind);
        for (const track of stream.getTracks()) track.stop();
        return kinds;
      } catch (e) { return e.name; }`;
    assert.deepEqual(await win.js(capture({ audio: true })), ['audio']);
    assert.equal(await win.js(capture({ video: true })), 'NotAllowedError');
    assert.equal(await win.js(capture({ audio: true, video: true })), 'NotAllowedError');
    // Another origin in the same view asks in vain.
    await win.js(`location.href = ${JSON.stringify(`${front.apiBase.replace(/\/api$/, '')}/elsewhere`)};`);
    await win.until('the other page', `return location.origin.startsWith('http://127.0.0.1') && document.readyState === 'complete';`);
    assert.equal(await win.js(`return !!navigator.mediaDevices?.getUserMedia;`), true);
    assert.equal(await win.js(capture({ audio: true })), 'NotAllowedError');
  } finally {
    await stop(metro);
    await win?.end();
    await stop(jack);
    await front.close();
    await product.close();
    box.remove();
  }
});

// The talk channel's number, as the page hands it to the plugin.
const CHANNEL_HOOK = `
  const stringify = JSON.stringify;
  JSON.stringify = function (value, ...rest) {
    const text = stringify.call(this, value, ...rest);
    const m = typeof text === 'string' && /"__channel__":(\\d+)/.exec(text);
    if (m) window.__talkChannel = Number(m[1]);
    return text;
  };
`;

test('a reload ends the talk engine: the capture port closes and no audio reaches the new page', async (t) => {
  const product = await startFakeProductBackend();
  product.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Ada', state: 'RUNNING', runtime: 'codex' }] });
  product.answer('/agents/deployments/events/token', { body: { ws_url: `${product.wsOrigin}/ws/events`, token: 'evt' } });
  product.socket('/ws/events', (ws) => ws.send(JSON.stringify({ type: 'ready' })));
  serveAcpAgent(product);
  serveVoice(product, { transcripts: [TRANSCRIPT] });
  const front = await corsFront(product.port);
  const box = new WindowBox(front.apiBase);
  const env = jackEnv(box, `quellan-reload-${process.pid}`);
  let jack = null;
  let win = null;
  try {
    jack = await startJack(env);
    win = new Window(box, { env: { JACK_DEFAULT_SERVER: env.JACK_DEFAULT_SERVER, JACK_NO_AUDIO_RESERVATION: '1', ALSA_CONFIG_PATH: plainAlsaConfig(box) } });
    await win.ready();
    await win.until('the roster', `return !!document.querySelector('[data-testid=roster] button');`);
    await win.js(`[...document.querySelectorAll('[data-testid=roster] button')].find((b) => b.textContent.includes('Ada')).click();`);
    await win.until('the Talk button', `return !!document.querySelector('[aria-label="Talk mode"]');`);
    await win.js(HOOKS + CHANNEL_HOOK);
    await win.js(`document.querySelector('[aria-label="Talk mode"]').click();`);
    await win.until('talk mode on', `return document.querySelector('[aria-label="Talk mode"]')?.dataset.state === 'on';`);
    const input = jackRun(env, 'jack_lsp').split('\n').find((p) => /^PortAudio[^:]*:in_0$/.test(p.trim()))?.trim();
    assert.ok(input, 'no plugin input port');
    await win.until('audio from the plugin', `return window.__chunks.count >= 5;`, 60000);
    const talkChannel = await win.js('return window.__talkChannel;');
    assert.ok(Number.isInteger(talkChannel), `talk channel ${talkChannel}`);

    // Reloaded as View ▸ Reload does; the new page numbers its channels from 1 again, and channels
    // up to the talk channel's number stand ready to count anything meant for the old one.
    const start = Date.now();
    await win.js(`setTimeout(() => location.reload(), 0);`);
    const first = await win.until('the new page with channels up to the old number', `
      if (!window.__QUELLAN_IPC__ || window.__chunks) return false;
      window.__stale = 0;
      let c = new window.__QUELLAN_IPC__.Channel(() => { window.__stale += 1; });
      const first = c.id;
      while (c.id < ${talkChannel}) c = new window.__QUELLAN_IPC__.Channel(() => { window.__stale += 1; });
      return { first };`);
    // The old page is gone once the new one answers: the capture ends within a second of that.
    const seen = Date.now();
    assert.ok(first.first <= talkChannel, `the new page had passed channel ${talkChannel} already (${first.first})`);
    await until('the capture port closed', () => !jackRun(env, 'jack_lsp').includes(input), 30000);
    const closedAfter = Date.now() - seen;
    t.diagnostic(`capture closed ${Date.now() - start} ms after the reload, ${closedAfter} ms after the new page answered`);
    assert.ok(closedAfter < 1000, `capture still open ${closedAfter} ms after the old page was gone`);
    // A round trip through the page, then nothing reached the new page's channels.
    assert.equal(await win.js(`return (await window.__QUELLAN_IPC__.invoke('plugin:talk-audio|status')) === true;`), true);
    assert.equal(await win.js('return window.__stale;'), 0);
  } finally {
    await win?.end();
    await stop(jack);
    await front.close();
    await product.close();
    box.remove();
  }
});
