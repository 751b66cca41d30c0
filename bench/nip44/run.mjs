// Runs bench_nip44 (ours, a full OpenSSL pipeline with the same steps, and a raw ChaCha20 + HMAC
// pass) and, in Node, the same seal and open twice: written on Node's built-in crypto (OpenSSL
// underneath, the same steps as the pipeline) and with nostr-tools' v2 (pure JavaScript). Prints
// both with the ratios: medians of three interleaved rounds (Node, then the binary), the memory run
// in the last. See README.md for which anchor is the fair one.
//
//   node bench/nip44/run.mjs <bench_nip44> [seals for the memory run, default 1000000] [rounds=3]
import { spawnSync } from 'node:child_process';
import { createCipheriv, createHmac, randomBytes, timingSafeEqual } from 'node:crypto';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';

const [binary, seals = '1000000', roundsArg = '3'] = process.argv.slice(2);
const rounds = Number(roundsArg);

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

function paddedLength(n) {
  if (n <= 32) return 32;
  const next = 1 << (32 - Math.clz32(n - 1));
  const chunk = next <= 256 ? 32 : next / 8;
  return chunk * (Math.floor((n - 1) / chunk) + 1);
}

// NIP-44 v2 on node:crypto: HKDF-expand of the message keys (three HMAC blocks), padding,
// ChaCha20, HMAC-SHA256 and base64; open checks the MAC in constant time and the padding.
function messageKeys(conversationKey, nonce) {
  const t1 = createHmac('sha256', conversationKey).update(nonce).update(Buffer.of(1)).digest();
  const t2 = createHmac('sha256', conversationKey).update(t1).update(nonce).update(Buffer.of(2)).digest();
  const t3 = createHmac('sha256', conversationKey).update(t2).update(nonce).update(Buffer.of(3)).digest();
  const okm = Buffer.concat([t1, t2, t3]);
  const iv = Buffer.alloc(16);
  okm.copy(iv, 4, 32, 44);
  return { chacha: okm.subarray(0, 32), iv, hmac: okm.subarray(44, 76) };
}
function nodeSeal(text, conversationKey) {
  const plain = Buffer.from(text, 'utf8');
  const nonce = randomBytes(32);
  const k = messageKeys(conversationKey, nonce);
  const padded = Buffer.alloc(2 + paddedLength(plain.length));
  padded.writeUInt16BE(plain.length, 0);
  plain.copy(padded, 2);
  const cipher = createCipheriv('chacha20', k.chacha, k.iv).update(padded);
  const mac = createHmac('sha256', k.hmac).update(nonce).update(cipher).digest();
  return Buffer.concat([Buffer.of(2), nonce, cipher, mac]).toString('base64');
}
function nodeOpen(payload, conversationKey) {
  const data = Buffer.from(payload, 'base64');
  if (data.length < 99 || data.length > 65603 || data[0] !== 2) throw new Error('invalid payload');
  const nonce = data.subarray(1, 33);
  const cipher = data.subarray(33, data.length - 32);
  const k = messageKeys(conversationKey, nonce);
  const mac = createHmac('sha256', k.hmac).update(nonce).update(cipher).digest();
  if (!timingSafeEqual(mac, data.subarray(data.length - 32))) throw new Error('invalid MAC');
  const padded = createCipheriv('chacha20', k.chacha, k.iv).update(cipher);
  const length = padded.readUInt16BE(0);
  if (length === 0 || padded.length !== 2 + paddedLength(length)) throw new Error('invalid padding');
  return padded.subarray(2, 2 + length).toString('utf8');
}

const a = generateSecretKey();
const b = generateSecretKey();
const key = nip44.v2.utils.getConversationKey(a, getPublicKey(b));
const keyBuffer = Buffer.from(key);

function nodePass() {
  const nodeCrypto = [];
  let nostrTools = null;
  for (const bytes of [1024, 16384, 65408]) {
    const text = 'm'.repeat(bytes);
    const payload = nip44.v2.encrypt(text, key);
    // The same steps, not a shortcut: each reads the other's payloads.
    if (nodeOpen(payload, keyBuffer) !== text || nip44.v2.decrypt(nodeSeal(text, keyBuffer), key) !== text)
      throw new Error('node:crypto and nostr-tools disagree');
    const own = nodeSeal(text, keyBuffer);
    nodeCrypto.push({
      bytes,
      seal_per_s: Math.round(rate(() => nodeSeal(text, keyBuffer))),
      open_per_s: Math.round(rate(() => nodeOpen(own, keyBuffer))),
    });
    if (bytes === 1024) {
      nostrTools = {
        seal_per_s: Math.round(rate(() => nip44.v2.encrypt(text, key))),
        open_per_s: Math.round(rate(() => nip44.v2.decrypt(payload, key))),
        conversation_keys_per_s: Math.round(rate(() => nip44.v2.utils.getConversationKey(a, getPublicKey(b)))),
      };
    }
  }
  return { nodeCrypto, nostrTools };
}

// The element-wise median of equally shaped results (numbers at the leaves).
function median(items) {
  const first = items[0];
  if (typeof first === 'number') return [...items].sort((x, y) => x - y)[Math.floor(items.length / 2)];
  if (Array.isArray(first)) return first.map((_, i) => median(items.map((x) => x[i])));
  if (first && typeof first === 'object') return Object.fromEntries(Object.keys(first).map((k) => [k, median(items.map((x) => x[k]))]));
  return first;
}

const nodeRuns = [];
const ourRuns = [];
for (let round = 0; round < rounds; round++) {
  nodeRuns.push(nodePass());
  const r = spawnSync(binary, [round === rounds - 1 ? seals : '1000'], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
  ourRuns.push(JSON.parse(r.stdout));
}
const { nodeCrypto, nostrTools } = median(nodeRuns);
const ours = { ...median(ourRuns), seals: ourRuns.at(-1).seals, rss_kib: ourRuns.at(-1).rss_kib };
const kib = ours.sizes[0];
const last = ours.sizes[ours.sizes.length - 1];
const ratio = (x, y) => +(x / y).toFixed(2);
console.log(JSON.stringify({
  ours,
  node_crypto: nodeCrypto,
  nostr_tools_1kib: nostrTools,
  rounds,
  ratios: {
    vs_openssl_pipeline: ours.sizes.map((s) => ({ bytes: s.bytes, seal: ratio(s.seal_per_s, s.openssl_pipeline_seal_per_s), open: ratio(s.open_per_s, s.openssl_pipeline_open_per_s) })),
    vs_node_crypto: ours.sizes.map((s, i) => ({ bytes: s.bytes, seal: ratio(s.seal_per_s, nodeCrypto[i].seal_per_s), open: ratio(s.open_per_s, nodeCrypto[i].open_per_s) })),
    vs_nostr_tools_1kib: { seal: ratio(kib.seal_per_s, nostrTools.seal_per_s), open: ratio(kib.open_per_s, nostrTools.open_per_s),
      conversation_keys: ratio(ours.conversation_keys_per_s, nostrTools.conversation_keys_per_s) },
    seal_vs_raw_at_65408: last.seal_vs_raw,
  },
}, null, 2));
