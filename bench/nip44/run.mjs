// Runs bench_nip44 and the same measures with nostr-tools' v2 in Node at 1 KiB, and prints both
// with the ratios the goals name (10x nostr-tools, 0.7x the raw OpenSSL pass at 65,408 bytes,
// flat resident memory).
import { spawnSync } from 'node:child_process';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';

const [binary, seals = '1000000'] = process.argv.slice(2);

function rate(fn, seconds = 1) {
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  do {
    for (let i = 0; i < 16; i++) fn();
    n += 16;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  } while (elapsed < seconds);
  return n / elapsed;
}

const a = generateSecretKey();
const b = generateSecretKey();
const key = nip44.v2.utils.getConversationKey(a, getPublicKey(b));
const text = 'm'.repeat(1024);
const payload = nip44.v2.encrypt(text, key);
const node = {
  seal_per_s: Math.round(rate(() => nip44.v2.encrypt(text, key))),
  open_per_s: Math.round(rate(() => nip44.v2.decrypt(payload, key))),
  conversation_keys_per_s: Math.round(rate(() => nip44.v2.utils.getConversationKey(a, getPublicKey(b)))),
};

const r = spawnSync(binary, [seals], { encoding: 'utf8' });
if (r.status !== 0) throw new Error(r.stderr);
const ours = JSON.parse(r.stdout);
const kib = ours.sizes[0];
const last = ours.sizes[ours.sizes.length - 1];
console.log(JSON.stringify({
  ours,
  nostr_tools_1kib: node,
  ratios: {
    seal_vs_nostr_tools: +(kib.seal_per_s / node.seal_per_s).toFixed(1),
    open_vs_nostr_tools: +(kib.open_per_s / node.open_per_s).toFixed(1),
    conversation_keys_vs_nostr_tools: +(ours.conversation_keys_per_s / node.conversation_keys_per_s).toFixed(1),
    seal_vs_raw_at_65408: last.seal_vs_raw,
  },
}, null, 2));
