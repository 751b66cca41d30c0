// The fake backend's voice sockets: `/ws/voice/transcribe` (ready, audio frames recorded, and on
// `commit` the next scripted transcript) and `/ws/voice` (each `speak` answered with one chunk of
// s16le PCM at 24000 Hz, the n-th request's samples all 1000 × n; `cancel` frames recorded). `refuseUpgrades(true)` answers transcription
// upgrades with 403 until it is called with false. With `holdSpeech` every `speak` stays open, unanswered.
export function serveVoice(fake, { transcripts = [], pcmSamples = 4800, holdSpeech = false } = {}) {
  const state = { sessions: [], speaks: [], cancels: [], transcripts };
  const transcribe = (ws, record) => {
    const session = { query: record.query, frames: [], log: [] };
    state.sessions.push(session);
    ws.send(JSON.stringify({ type: 'ready' }));
    ws.on('message', (data, binary) => {
      if (binary) {
        session.frames.push(Buffer.from(data));
        session.log.push('audio');
        return;
      }
      const m = JSON.parse(data.toString());
      session.log.push(m.event ?? m.type);
      if (m.event === 'commit') ws.send(JSON.stringify({ type: 'transcript.final', text: state.transcripts.shift() ?? '' }));
    });
  };
  fake.socket('/ws/voice/transcribe', transcribe);
  state.refuseUpgrades = (on) => fake.socket('/ws/voice/transcribe', on ? { status: 403 } : transcribe);
  fake.socket('/ws/voice', (ws) => {
    ws.on('message', (data, binary) => {
      if (binary) return;
      const m = JSON.parse(data.toString());
      if (m.type === 'cancel') {
        state.cancels.push(m.request_id);
        ws.send(JSON.stringify({ type: 'error', request_id: m.request_id, code: 'cancelled', detail: 'cancelled' }));
        return;
      }
      if (m.type !== 'speak') return;
      state.speaks.push(m);
      if (holdSpeech) return;
      // The n-th request's samples all read 1000 × n, so a test can tell the streams apart.
      const pcm = Buffer.alloc(pcmSamples * 2);
      for (let i = 0; i < pcmSamples; i++) pcm.writeInt16LE(1000 * state.speaks.length, i * 2);
      const id = m.request_id;
      ws.send(JSON.stringify({ type: 'start', request_id: id, format: 'pcm', sample_rate: 24000, channels: 1, sample_format: 's16le', bytes_per_sample: 2, stream_mode: 'incremental_pcm' }));
      ws.send(JSON.stringify({ type: 'audio', request_id: id, seq: 0, bytes: pcm.length, total: null, final: true }));
      ws.send(pcm);
      ws.send(JSON.stringify({ type: 'done', request_id: id, total_chunks: 1 }));
    });
  });
  return state;
}
