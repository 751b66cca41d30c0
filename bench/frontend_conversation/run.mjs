// By hand: node bench/frontend_conversation/run.mjs
// The conversation's data paths in V8 (node), bundled from the frontend's own modules:
// - the room history store: 10,000 live messages, then 250 overlapping catch-up pages of 40,
//   against a plain array sorted by `seq` at the end (time, and heap against the rows' JSON size);
// - read-aloud text: a 1 MiB Markdown reply fed in 40-character chunks with 100 prefix-keeping
//   rewrites, against one regex sentence split of the final text; and the delay from the chunk
//   that ends the first sentence to the first synthesis request.
import { rolldown } from '../../desktop/frontend/node_modules/rolldown/dist/index.mjs';
import { writeFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const src = join(here, '../../desktop/frontend/src');
const entry = join(mkdtempSync(join(tmpdir(), 'bench-')), 'entry.ts');
writeFileSync(entry, `export { RoomHistoryStore } from '${src}/rooms/history.ts';\nexport { SentenceSplitter } from '${src}/voice/sentences.ts';\nexport { Speaker } from '${src}/voice/speaker.ts';\n`);
const bundle = await rolldown({ input: entry, logLevel: 'silent' });
const out = join(dirname(entry), 'bundle.mjs');
await bundle.write({ file: out, format: 'esm' });
const { RoomHistoryStore, SentenceSplitter, Speaker } = await import(out);

const gc = globalThis.gc ?? (() => {});
const row = (seq) => ({ session_id: 's', seq, role: 'user', acp: { type: 'room_message', messageId: `m${seq}`, body: `message number ${seq} with some text`, sender: { id: 'u', name: 'Ann', kind: 'user' }, createdAt: '2026-01-01T00:00:00Z' } });

// Room store.
const LIVE = 10_000;
const pages = Array.from({ length: 250 }, (_, p) => {
  const top = LIVE - p * 20; // overlapping: each page shares half its rows with the next
  return { items: Array.from({ length: 40 }, (_, i) => row(top - i)).filter((r) => r.seq > 0), hasMore: true, nextCursor: String(top - 40) };
});
const live = Array.from({ length: LIVE }, (_, i) => row(i + 1));
function storeRun() {
  const store = new RoomHistoryStore({ page: async () => ({ items: [], hasMore: false, nextCursor: null }), now: () => 0, ownerId: null });
  for (const r of live) store.live(r);
  for (const p of pages) for (const r of p.items) store.merge(r);
  return store.snapshot().history.length;
}
function arrayRun() {
  const rows = [];
  for (const r of live) rows.push(r);
  for (const p of pages) rows.push(...p.items);
  const bySeq = new Map(rows.map((r) => [r.seq, r]));
  return [...bySeq.values()].sort((a, b) => a.seq - b.seq).length;
}
// The median of n timed runs after one warm-up: a shared, loaded machine makes means swing.
const time = (f, n = 5) => {
  f();
  const runs = [];
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    f();
    runs.push(performance.now() - t);
  }
  return runs.sort((a, b) => a - b)[n >> 1];
};
const storeMs = time(storeRun);
const arrayMs = time(arrayRun);
gc();
const before = process.memoryUsage().heapUsed;
const kept = new RoomHistoryStore({ page: async () => ({ items: [], hasMore: false, nextCursor: null }), now: () => 0, ownerId: null });
for (const r of live) kept.live(r);
gc();
const heap = process.memoryUsage().heapUsed - before;
const json = JSON.stringify(live).length;
console.log(`room store: ${storeMs.toFixed(1)} ms vs array ${arrayMs.toFixed(1)} ms (${(storeMs / arrayMs).toFixed(2)}x); heap ${(heap / 1e6).toFixed(1)} MB for ${(json / 1e6).toFixed(1)} MB of JSON (${(heap / json).toFixed(2)}x)`);

// Read-aloud text.
const para = 'This is a sentence with **bold** and `code`. Another one follows here! Does it ask? ';
let reply = '';
while (reply.length < 1024 * 1024) reply += para + (reply.length % 4000 < 90 ? '\n\n```js\nconst x = 1. y = 2.\n```\n' : '');
function splitRun() {
  const s = new SentenceSplitter();
  let count = 0;
  let rewrites = 0;
  const every = Math.floor(reply.length / 40 / 100);
  let at = 0;
  for (let n = 0; at < reply.length; n++) {
    if (n % every === 0 && rewrites < 100) {
      // A prefix-keeping rewrite: the whole text so far arrives again.
      rewrites++;
      count += s.rewrite(reply.slice(0, at)).length;
    }
    count += s.push(reply.slice(at, at + 40)).length;
    at += 40;
  }
  return count + s.flush().length;
}
const regexRun = () => reply.split(/(?<=[.!?…])\s+/).length;
const splitMs = time(splitRun, 7);
const regexMs = time(regexRun, 7);
console.log(`read-aloud split: ${splitMs.toFixed(1)} ms vs one regex split ${regexMs.toFixed(1)} ms (${(splitMs / regexMs).toFixed(2)}x)`);

let requestedAt = null;
const speaker = new Speaker({
  synthesize() {
    requestedAt ??= performance.now();
    return { chunks: (async function* () {})(), cancel() {} };
  },
  enqueue() {}, stopPlayback() {}, audible: () => false,
});
speaker.start(true, false);
const first = 'The first sentence ends here. ';
const pushedAt = performance.now();
speaker.push(first);
console.log(`first synthesis request: ${(requestedAt - pushedAt).toFixed(3)} ms after the chunk that ends sentence one`);
