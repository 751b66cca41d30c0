// Voice in chromium with a fake microphone playing a WAV (espeak-ng speech, a cough, speech) in
// real time: talk mode sends two voice messages and shows "Didn't catch that" for the cough, the
// agent's replies are synthesised in its voice, the voice-replies switch is restored afterwards;
// dictation streams WebM chunks then `commit` and inserts the text; a refused upgrade offers Retry,
// a denied microphone says so, and no microphone track is left running. On the desktop source (a
// stand-in IPC object) replies are played through the talk-audio plugin as raw f32, and speaking
// over a streaming reply cancels the agent's turn and every open speech request.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { serveAcpAgent } from '../../../../tests/support/fake_acp_agent.mjs';
import { serveVoice } from '../../../../tests/support/fake_product/voice.mjs';
import { openPage, serveEvents, signedIn } from './support.mjs';

const artifacts = `${process.env.VRELL_BINARY_DIR ?? '/tmp'}/test-artifacts`;
mkdirSync(artifacts, { recursive: true });

/** Half a second of quiet, speech, 2.5 s quiet, a 150 ms cough (RMS 0.018), 2.5 s quiet, speech, 2.5 s quiet. */
function talkWav() {
  const dir = mkdtempSync(join(tmpdir(), 'voice-'));
  const at = (name) => join(dir, name);
  execFileSync('espeak-ng', ['-w', at('speech.wav'), 'hello there, how are you today']);
  const sox = (...args) => execFileSync('sox', args);
  sox(at('speech.wav'), '-r', '48000', '-b', '16', at('speech48.wav'));
  sox('-n', '-r', '48000', '-b', '16', '-c', '1', at('lead.wav'), 'trim', '0', '0.5');
  sox('-n', '-r', '48000', '-b', '16', '-c', '1', at('quiet.wav'), 'trim', '0', '2.5');
  sox('-n', '-r', '48000', '-b', '16', '-c', '1', at('cough.wav'), 'synth', '0.15', 'whitenoise', 'vol', '0.044');
  sox(at('lead.wav'), at('speech48.wav'), at('quiet.wav'), at('cough.wav'), at('quiet.wav'), at('speech48.wav'), at('quiet.wav'), at('talk.wav'));
  return at('talk.wav');
}

let browser;
const fakes = [];
before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests',
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-audio-capture=${talkWav()}%noloop`,
      '--autoplay-policy=no-user-gesture-required'],
  });
});
after(async () => {
  await browser?.close();
  for (const fake of fakes) await fake.close();
});

// A fake backend with one running agent, Ada, whose voice is `reference`, and her ACP agent.
async function adaWithAVoice(reference) {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/voice/ref.wav', { body: reference, headers: { 'content-type': 'audio/wav' } });
  fake.answer('/agents/deployments', {
    body: [{ id: 'a1', name: 'Ada', state: 'RUNNING', runtime: 'codex', avatar_audio_url: `${fake.origin}/agents/voice/ref.wav` }],
  });
  serveEvents(fake);
  return { fake, agent: serveAcpAgent(fake) };
}

test('talk mode, read-aloud and dictation on the fake microphone', async () => {
  const reference = 'RIFF-reference-recording';
  const { fake, agent } = await adaWithAVoice(reference);
  const voice = serveVoice(fake, { transcripts: ['hello one', 'hello two', 'hello dictated'] });
  const { page } = await openPage(browser, fake.origin, { storage: { ...signedIn(fake), 'desktop-ng-voice-replies:a1': '0' } });
  // Every microphone track the page gets, to check none is left running.
  await page.evaluate(() => {
    window.__tracks = [];
    const open = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    navigator.mediaDevices.getUserMedia = async (c) => {
      const s = await open(c);
      window.__tracks.push(...s.getTracks());
      return s;
    };
  });
  const liveTracks = () => page.evaluate(() => window.__tracks.filter((t) => t.readyState !== 'ended').length);
  const voiceReplies = () => page.evaluate(() => localStorage.getItem('desktop-ng-voice-replies:a1'));
  await page.getByTestId('roster').getByRole('button', { name: 'Ada' }).click();
  const talk = page.getByRole('button', { name: 'Talk mode' });
  assert.equal(await talk.getAttribute('title'), 'Talk mode (hands-free voice chat)');

  // Talk mode: speech, a cough, speech.
  const droppedShown = page.getByText("Didn't catch that").waitFor({ timeout: 60_000 });
  await talk.click();
  await page.locator('[aria-label="Talk mode"][data-state="on"]').waitFor();
  assert.equal(await talk.getAttribute('title'), 'Talk mode on: speak freely, pause to send (click to stop)');
  assert.equal(await voiceReplies(), '1');
  await droppedShown;
  const prompts = () => agent.log.filter((l) => l.method === 'session/prompt').map((l) => l.prompt.map((b) => b.text).join(''));
  for (const deadline = Date.now() + 60_000; prompts().length < 2;) {
    assert.ok(Date.now() < deadline, `voice messages: ${JSON.stringify(prompts())}`);
    await page.waitForTimeout(100);
  }
  assert.deepEqual(prompts(), ['hello one', 'hello two']);
  await page.getByText("Didn't catch that").waitFor({ state: 'hidden' });
  const talkSessions = voice.sessions.filter((s) => s.log.includes('commit'));
  assert.ok(talkSessions.every((s) => s.query.language === 'en'));
  // The replies, spoken in the agent's voice.
  for (const deadline = Date.now() + 30_000; voice.speaks.length < 2;) {
    assert.ok(Date.now() < deadline, 'replies were not synthesised');
    await page.waitForTimeout(100);
  }
  assert.deepEqual(voice.speaks.map((s) => [s.text, s.ref_audio_base64]), [['Hello there', Buffer.from(reference).toString('base64')], ['Hello there', Buffer.from(reference).toString('base64')]]);
  await talk.click();
  await page.locator('[aria-label="Talk mode"][data-state="off"]').waitFor();
  assert.equal(await voiceReplies(), '0');
  assert.equal(await liveTracks(), 0);

  // Dictation: chunks, then commit; the text goes in at the caret.
  const box = page.getByLabel('Message');
  await box.fill('Say');
  const dictate = page.getByRole('button', { name: 'Dictate', exact: true });
  const before = voice.sessions.length;
  await dictate.click();
  await page.locator('[aria-label="Dictate"][data-state="recording"]').waitFor();
  assert.equal(await dictate.getAttribute('title'), 'Stop and transcribe (Esc to discard)');
  for (const deadline = Date.now() + 20_000; (voice.sessions[before]?.frames.length ?? 0) < 2;) {
    assert.ok(Date.now() < deadline, 'no audio chunks');
    await page.waitForTimeout(50);
  }
  await dictate.click();
  await page.waitForFunction(() => document.querySelector('textarea[aria-label="Message"]').value === 'Say hello dictated');
  const session = voice.sessions[before];
  assert.equal(session.query.language, undefined);
  assert.deepEqual(session.frames[0].subarray(0, 4), Buffer.from([0x1a, 0x45, 0xdf, 0xa3]));
  assert.equal(session.log.at(-1), 'commit');
  assert.ok(session.log.slice(0, -1).every((e) => e === 'audio'));
  assert.equal(await liveTracks(), 0);

  // A refused socket: the issue with Retry; Retry records again and Escape discards.
  voice.refuseUpgrades(true);
  await dictate.click();
  const refused = page.locator('.banner[data-issue-id="dictation:ws-open"]');
  await refused.getByText("Voice dictation couldn't connect").waitFor();
  assert.equal(await liveTracks(), 0);
  voice.refuseUpgrades(false);
  await refused.getByRole('button', { name: 'Retry' }).click();
  await page.locator('[aria-label="Dictate"][data-state="recording"]').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('[aria-label="Dictate"][data-state="idle"]').waitFor();
  assert.equal(await liveTracks(), 0);

  // A denied microphone.
  await page.evaluate(() => {
    navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
  });
  await dictate.click();
  await page.locator('.banner[data-issue-id="dictation:mic-permission"]').getByText('Microphone access is off').waitFor();
  assert.equal(await liveTracks(), 0);
  await page.screenshot({ path: `${artifacts}/frontend_voice.png`, fullPage: true });
});

/**
 * The desktop's IPC object, installed once the page runs: the talk-audio plugin feeds 20 ms chunks
 * of 48 kHz f32 (quiet, 1.2 s of loud noise, quiet; loud again while `window.__loud` is set) and
 * records in `window.__calls` what it is asked to play.
 */
async function installTalkAudio(page) {
  await page.evaluate(() => {
    const calls = [];
    window.__calls = calls;
    class Channel {
      constructor(onmessage) { this.onmessage = onmessage; }
    }
    let timer = null;
    window.__QUELLAN_IPC__ = {
      Channel,
      async invoke(cmd, args = {}, options = {}) {
        if (cmd === 'plugin:talk-audio|status') {
          calls.push({ cmd });
          if (window.__statusFails) throw 'plugin not found';
          return true;
        }
        if (cmd === 'plugin:talk-audio|start') {
          calls.push({ cmd });
          let sent = 0;
          timer = setInterval(() => {
            const chunk = new Float32Array(960);
            const loud = (sent >= 25 && sent < 85) || window.__loud;
            for (let i = 0; i < chunk.length; i++) chunk[i] = loud ? (Math.random() * 2 - 1) * 0.3 : 0;
            sent++;
            args.channel.onmessage(chunk.buffer);
          }, 20);
          return 7;
        }
        if (cmd === 'plugin:talk-audio|play') {
          calls.push({ cmd, raw: args instanceof ArrayBuffer, bytes: args.byteLength, first: new Float32Array(args)[0], rate: options.headers?.['x-sample-rate'] });
          return 0.05;
        }
        if (cmd === 'plugin:talk-audio|stop') {
          clearInterval(timer);
          calls.push({ cmd, id: args.id });
          return null;
        }
        if (cmd === 'plugin:talk-audio|stop_playback') {
          calls.push({ cmd });
          return null;
        }
        throw `${cmd} is not in the test table`;
      },
      async listen() { return () => {}; },
    };
  });
}

test('talk mode on the desktop source: the plugin channel is the microphone and replies play through it; a failing status falls back to the browser', async () => {
  const { fake, agent } = await adaWithAVoice('RIFF');
  agent.scripts.desk = async ({ say }) => {
    await say('First sentence here. ');
    await say('Second one follows.');
  };
  const voice = serveVoice(fake, { transcripts: ['desk please'] });
  const { page } = await openPage(browser, fake.origin, { storage: signedIn(fake) });
  await page.getByTestId('roster').getByRole('button', { name: 'Ada' }).click();
  await page.getByRole('button', { name: 'Talk mode' }).waitFor();
  await installTalkAudio(page);
  const calls = () => page.evaluate(() => window.__calls);
  const talk = page.getByRole('button', { name: 'Talk mode' });
  await talk.click();
  await page.locator('[aria-label="Talk mode"][data-state="on"]').waitFor();
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'plugin:talk-audio|play').length >= 2, null, { timeout: 60_000 });
  const prompts = agent.log.filter((l) => l.method === 'session/prompt').map((l) => l.prompt.map((b) => b.text).join(''));
  assert.deepEqual(prompts, ['desk please']);
  assert.deepEqual(voice.speaks.map((s) => s.text), ['First sentence here.', 'Second one follows.']);
  const plays = (await calls()).filter((c) => c.cmd === 'plugin:talk-audio|play');
  assert.deepEqual(plays.map((p) => [p.raw, p.bytes, p.rate, Math.round(p.first * 32768)]), [[true, 19200, '24000', 1000], [true, 19200, '24000', 2000]]);
  await talk.click();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'plugin:talk-audio|stop'));
  assert.deepEqual((await calls()).find((c) => c.cmd === 'plugin:talk-audio|stop'), { cmd: 'plugin:talk-audio|stop', id: 7 });

  // A failing status: the browser's microphone, and no plugin session.
  await page.evaluate(() => {
    window.__statusFails = true;
    window.__calls.length = 0;
  });
  await talk.click();
  await page.locator('[aria-label="Talk mode"][data-state="on"]').waitFor();
  assert.deepEqual((await calls()).map((c) => c.cmd), ['plugin:talk-audio|status']);
  await talk.click();
  await page.locator('[aria-label="Talk mode"][data-state="off"]').waitFor();
});

test('a barge-in while the reply streams cancels the agent\'s turn and every open speech request', async () => {
  const { fake, agent } = await adaWithAVoice('RIFF');
  // Six sentences, then the turn runs until it is cancelled.
  agent.scripts.barge = async ({ say, state }) => {
    await say('One is here. Two is here. Three is here. Four is here. Five is here. Six is here. ');
    await new Promise((resolve) => (state.cancelled ? resolve() : (state.onCancel = resolve)));
    return 'cancelled';
  };
  const voice = serveVoice(fake, { transcripts: ['barge please', 'stop there'], holdSpeech: true });
  const { page } = await openPage(browser, fake.origin, { storage: signedIn(fake) });
  await page.getByTestId('roster').getByRole('button', { name: 'Ada' }).click();
  const talk = page.getByRole('button', { name: 'Talk mode' });
  await talk.waitFor();
  await installTalkAudio(page);
  await talk.click();
  await page.locator('[aria-label="Talk mode"][data-state="on"]').waitFor();
  // The reply's first five sentences are being synthesised (held open); the sixth waits its turn.
  for (const deadline = Date.now() + 60_000; voice.speaks.length < 5;) {
    assert.ok(Date.now() < deadline, `speech requests: ${voice.speaks.length}`);
    await page.waitForTimeout(100);
  }
  assert.equal(voice.speaks.length, 5);
  assert.equal(agent.log.filter((l) => l.method === 'session/cancel').length, 0);
  // The user speaks over it.
  await page.evaluate(() => { window.__loud = true; });
  for (const deadline = Date.now() + 30_000; !agent.log.some((l) => l.method === 'session/cancel') || voice.cancels.length < 5;) {
    assert.ok(Date.now() < deadline, `cancel: ${JSON.stringify(agent.log.map((l) => l.method))}, speech cancels ${voice.cancels.length}`);
    await page.waitForTimeout(100);
  }
  assert.deepEqual([...voice.cancels].sort(), voice.speaks.map((s) => s.request_id).sort());
  await page.evaluate(() => { window.__loud = false; });
  await talk.click();
  await page.locator('[aria-label="Talk mode"][data-state="off"]').waitFor();
});
